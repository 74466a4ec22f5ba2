// Diagnostic lines of the rendering on standard output (skipped images, a
// raster that could not be read, a media width that is not set). They are
// for the person watching the console, not for the application log.
#pragma once

#include <string_view>

namespace quorvel::epos {

// Queues `line` and a line break as one piece for standard output, so that
// the lines of jobs on different threads never interleave and a console or
// pipe that stops taking them never holds up a job.
void print_line(std::string_view line);

}  // namespace quorvel::epos
