#include "service/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/host.h"

namespace quorvel {

namespace {
// Threads kept warm between bursts; more are made on demand.
constexpr std::size_t KEEP_THREADS = 8;
constexpr auto IDLE_RETIREMENT = std::chrono::seconds(60);
}  // namespace

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable all_done;
    // Queued jobs by share, and the shares with jobs queued in the order
    // they take their turns.
    std::unordered_map<std::string, std::deque<std::function<void()>>> jobs;
    std::deque<std::string> turns;
    std::size_t queued = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t max_threads = 0;
    bool closing = false;
};

namespace {

void worker_loop(std::shared_ptr<WorkerPool::State> state);

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads) : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
    // A burst that grows the pool to a hundred workers must not leave a
    // hundred per-thread heaps behind.
    static const bool shared_heaps = (platform::limit_thread_heaps(8), true);
    (void)shared_heaps;
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->work_ready.notify_all();
    if (abandoned_) return;
    state_->all_done.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::abandon() { abandoned_ = true; }

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

void WorkerPool::submit(std::function<void()> job, const std::string& share) {
    std::unique_lock lock(state_->mutex);
    auto& queue = state_->jobs[share];
    if (queue.empty()) state_->turns.push_back(share);
    queue.push_back(std::move(job));
    ++state_->queued;
    // Each queued job needs a free worker of its own; make one if none is idle.
    if (state_->idle < state_->queued && state_->threads < state_->max_threads) {
        ++state_->threads;
        lock.unlock();
        try {
            std::thread(worker_loop, state_).detach();
        } catch (...) {
            // Out of threads: the job waits for a busy worker instead.
            std::lock_guard relock(state_->mutex);
            --state_->threads;
            if (state_->threads == 0) throw;
        }
        return;
    }
    lock.unlock();
    state_->work_ready.notify_one();
}

namespace {

void worker_loop(std::shared_ptr<WorkerPool::State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->queued == 0) {
            if (state->closing) break;
            ++state->idle;
            bool woken = state->work_ready.wait_for(lock, IDLE_RETIREMENT, [&] {
                return state->queued != 0 || state->closing;
            });
            --state->idle;
            if (!woken && state->threads > KEEP_THREADS) break;
            continue;
        }
        // The share whose turn it is gives its oldest job, then goes to the
        // back if it has more; a share with none queued has no entry.
        std::string share = std::move(state->turns.front());
        state->turns.pop_front();
        auto queue = state->jobs.find(share);
        auto job = std::move(queue->second.front());
        queue->second.pop_front();
        --state->queued;
        if (queue->second.empty()) {
            state->jobs.erase(queue);
        } else {
            state->turns.push_back(std::move(share));
        }
        lock.unlock();
        try {
            job();
        } catch (...) {
            // run_blocking hands every failure back to its caller; a stray one
            // must not end the process.
        }
        job = nullptr;
        lock.lock();
    }
    --state->threads;
    state->all_done.notify_all();
}

}  // namespace

}  // namespace quorvel
