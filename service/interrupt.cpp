#include "service/interrupt.h"

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "service/quorvel_core.h"

namespace quorvel::interrupt {

namespace {

std::mutex g_mutex;
std::vector<std::pair<std::uint64_t, Handler>> g_handlers;  // the last one takes interrupts
std::uint64_t g_next_id = 0;

// Outside the server an interrupt ends the run like an uncaught error.
[[noreturn]] void end_run() {
    std::fputs("KeyboardInterrupt\n", stderr);
    std::fflush(stderr);
    run_exit_hook();
    // Not fflush(nullptr): the main thread may be blocked reading standard
    // input (the crash guard's wait for Enter) while holding its lock.
    std::fflush(stdout);
    std::_Exit(1);
}

void watch() {
    for (;;) {
        platform::wait_for_interrupt();
        Handler handler;
        {
            std::lock_guard lock(g_mutex);
            if (!g_handlers.empty()) handler = g_handlers.back().second;
        }
        if (!handler) end_run();
        try {
            handler();
        } catch (...) {
            // A failing handler must not take the watcher down with it.
        }
    }
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::block_interrupts();
        std::thread(watch).detach();
    });
}

std::shared_ptr<void> on_interrupt(Handler handler) {
    std::lock_guard lock(g_mutex);
    std::uint64_t id = ++g_next_id;
    g_handlers.emplace_back(id, std::move(handler));
    return std::shared_ptr<void>(nullptr, [id](void*) {
        std::lock_guard lock(g_mutex);
        std::erase_if(g_handlers, [id](const auto& entry) { return entry.first == id; });
    });
}

}  // namespace quorvel::interrupt
