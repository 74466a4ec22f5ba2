// Rendering of ePOS-Print documents to ESC/POS and delivery to the printer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "epos/capabilities.h"
#include "epos/job_memory.h"
#include "epos/render_slots.h"

namespace quorvel::epos {

// Print width in dots on which narrower pictures are centred: QUORVEL_PRINT_WIDTH,
// 512 when the variable is not set.
inline constexpr std::int64_t DEFAULT_PRINT_WIDTH = 512;

// Reads QUORVEL_PRINT_WIDTH into the print width used by parse_and_print_epos
// and returns it. Called once at server start; throws ValueError when the
// variable is set but not a whole number (an empty value included).
std::int64_t load_print_width();

// The print width in use (DEFAULT_PRINT_WIDTH until load_print_width runs).
std::int64_t print_width();

// The pure core: one ePOS-Print document (the request body, any encoding XML
// allows) to the ESC/POS bytes of the job. `profile` defaults to the printer
// capability profile "default". Throws XmlError for a document that is not
// well-formed or goes past the markup bounds (document_limits.h, and at most
// 256 references to declared entities, 1 MiB of their text, none expanding
// to markup), ValueError when it has no <epos-print>, an image size is not a
// whole number, its image files declare more than MAX_DOCUMENT_PIXELS or the
// job would pass 64 MiB, BusyError when the process's decode memory stays
// taken by other jobs, and the profile's and the style step's errors; a
// picture that cannot be printed is skipped with a line on standard output.
// With `charge`, the job's bytes grow only as far as the charge has (see
// job_memory.h), and BusyError comes too when the job got no memory in time.
// `slot`, when the render holds one, is given back while the render waits
// for memory (RenderSlots::Held::wait_without_slot) and names its client.
std::string render_epos(std::string_view xml_data, std::int64_t print_width,
                        const capabilities::ProfilePtr& profile = nullptr, JobCharge* charge = nullptr,
                        RenderSlots::Held* slot = nullptr);

// A rendered print job, ready for delivery. Its memory stays charged for as
// long as it is kept; the bytes, declared last, are freed before the charge
// is given back.
struct RenderedJob {
    JobCharge memory;
    std::string bytes;  // the ESC/POS bytes sent to the printer
};

// Renders the document with the configured print width under a render slot,
// for the client at address `client` (the requests' shares are per client
// address), its bytes charged to the process's job memory. Throws what
// render_epos throws, and BusyError when no render slot came free within
// RENDER_SLOT_WAIT or no job memory within JOB_MEMORY_WAIT.
RenderedJob render_job(std::string_view xml_data, const std::string& client);

// render_job, then the job's delivery to the printer at `printer_ip`, port
// 9100. Throws on any failure of the job.
void parse_and_print_epos(const std::string& printer_ip, std::string_view xml_data, const std::string& client);

// Sends the fixed test receipt to the printer.
void send_test_receipt(const std::string& printer_ip);

}  // namespace quorvel::epos
