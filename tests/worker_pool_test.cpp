// The worker pool: jobs queued from several shares (client addresses) take
// turns at the workers, each share's jobs in order.
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/worker_pool.h"

namespace quorvel {
namespace {

TEST(WorkerPool, QueuedSharesTakeTurnsEachInItsOwnOrder) {
    std::vector<std::string> order;
    std::mutex mutex;
    std::promise<void> go, started;
    std::future<void> go_signal = go.get_future();
    {
        WorkerPool pool(1);
        pool.submit([&] {
            started.set_value();
            go_signal.wait();
        });
        started.get_future().wait();  // the one worker is busy: everything below queues
        for (const char* name : {"a1", "a2", "a3", "b1", "c1", "b2"}) {
            const std::string job = name;
            pool.submit(
                [&, job] {
                    std::lock_guard lock(mutex);
                    order.push_back(job);
                },
                std::string(1, job[0]));
        }
        go.set_value();
    }  // the pool waits for its jobs
    const std::vector<std::string> expected = {"a1", "b1", "c1", "a2", "b2", "a3"};
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace quorvel
