// The server's worker threads for blocking work (print jobs, test prints),
// and `run_blocking`, which lets a request handler wait for such work without
// holding up the event loop.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

// A pool that grows a thread whenever a job finds every worker busy, so jobs
// stuck on an unreachable printer (up to 10 s each) never make other jobs
// wait; idle threads beyond the first few retire after a minute.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads = 512);
    ~WorkerPool();  // waits for the jobs already given, unless abandoned
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job` for a free worker. When jobs queue, the shares (client
    // addresses) take turns at the workers that come free, each share's jobs
    // in order: a client with hundreds of jobs queued does not put a till's
    // one job behind them all.
    void submit(std::function<void()> job, const std::string& share = {});

    // Leaves running jobs behind without waiting for them (a forced quit).
    void abandon();

    std::size_t thread_count() const;

    struct State;  // shared with the worker threads

private:
    std::shared_ptr<State> state_;
    bool abandoned_ = false;
};

// Runs `fn` on `pool`, queued in `share` (WorkerPool::submit), and resumes
// the awaiting coroutine on its own executor with the result, or with the
// exception `fn` threw. The coroutine's executor counts the job as
// outstanding work, so the loop does not end before the job has come back.
template <class Fn>
auto run_blocking(WorkerPool& pool, Fn fn, std::string share = {})
    -> boost::asio::awaitable<std::invoke_result_t<Fn&>> {
    namespace net = boost::asio;
    using Result = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<Result>) {
        co_await net::async_initiate<const decltype(net::use_awaitable)&, void(std::exception_ptr)>(
            [&pool, &fn, &share](auto handler) {
                // The pool takes copyable jobs; the handler is move-only.
                auto waiting = std::make_shared<std::pair<decltype(handler), decltype(net::make_work_guard(handler))>>(
                    std::move(handler), net::make_work_guard(handler));
                pool.submit([fn = std::move(fn), waiting]() mutable {
                    std::exception_ptr error;
                    try {
                        fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    // The loop stays open until post has returned here: were the
                    // guard let go on the loop, the loop could end and be destroyed
                    // while this thread is still inside post.
                    auto guard = std::move(waiting->second);
                    net::post(guard.get_executor(), [waiting, error]() mutable {
                        auto done = std::move(waiting->first);
                        done(error);
                    });
                    guard.reset();
                }, share);
            },
            net::use_awaitable);
    } else {
        co_return co_await net::async_initiate<const decltype(net::use_awaitable)&,
                                               void(std::exception_ptr, Result)>(
            [&pool, &fn, &share](auto handler) {
                auto waiting = std::make_shared<std::pair<decltype(handler), decltype(net::make_work_guard(handler))>>(
                    std::move(handler), net::make_work_guard(handler));
                pool.submit([fn = std::move(fn), waiting]() mutable {
                    std::exception_ptr error;
                    auto result = std::make_shared<Result>();
                    try {
                        *result = fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    auto guard = std::move(waiting->second);  // as above
                    net::post(guard.get_executor(), [waiting, error, result]() mutable {
                        auto done = std::move(waiting->first);
                        done(error, std::move(*result));
                    });
                    guard.reset();
                }, share);
            },
            net::use_awaitable);
    }
}

}  // namespace quorvel
