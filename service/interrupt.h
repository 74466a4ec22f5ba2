// Console interrupts (Ctrl+C, and SIGTERM likewise). They are taken on a
// watcher thread of their own; whoever needs them installs a handler for a
// while (the server: a graceful stop). Without one, the default handler ends
// the process with status 1 after an error report and the exit hook's line.
#pragma once

#include <functional>
#include <memory>

namespace quorvel::interrupt {

using Handler = std::function<void()>;

// Starts watching for interrupts; called once by `entry`, before `main`.
void install();

// Makes `handler` take every interrupt while the returned object lives; the
// handler runs on the watcher thread. The earlier handler comes back after.
[[nodiscard]] std::shared_ptr<void> on_interrupt(Handler handler);

}  // namespace quorvel::interrupt
