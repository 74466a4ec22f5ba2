#include "service/delivery_turns.h"

#include <algorithm>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/errors.h"

namespace quorvel {

namespace net = boost::asio;

// A job waiting for its turn. The timer lives in the waiting coroutine and
// is touched only on that coroutine's executor; `timer` is cleared when the
// coroutine stops waiting, so a late wake-up finds nothing to cancel.
struct DeliveryTurns::Waiter {
    std::string printer;
    std::string client;
    net::any_io_executor executor;
    net::steady_timer* timer = nullptr;
    enum class State {
        waiting,  // in its printer's queue
        granted,  // the turn is counted and belongs to this job
        claimed,  // the job holds it in a Turn
        gone,     // out of the queue without a turn
    } state = State::waiting;
};

DeliveryTurns::DeliveryTurns(std::size_t per_printer, std::size_t per_client, std::chrono::milliseconds wait)
    : per_printer_(std::max<std::size_t>(per_printer, 1)),
      per_client_(std::max<std::size_t>(per_client, 1)),
      wait_(wait) {}

DeliveryTurns::~DeliveryTurns() = default;

DeliveryTurns::Turn::Turn(DeliveryTurns* turns, std::string printer, std::string client)
    : turns_(turns), printer_(std::move(printer)), client_(std::move(client)) {}

DeliveryTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)),
      printer_(std::move(other.printer_)),
      client_(std::move(other.client_)) {}

DeliveryTurns::Turn& DeliveryTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        end();
        turns_ = std::exchange(other.turns_, nullptr);
        printer_ = std::move(other.printer_);
        client_ = std::move(other.client_);
    }
    return *this;
}

DeliveryTurns::Turn::~Turn() { end(); }

void DeliveryTurns::Turn::end() {
    if (!turns_) return;
    std::lock_guard lock(turns_->mutex_);
    turns_->finish(printer_, client_);
    turns_ = nullptr;
}

namespace {

// Held by a waiting job for as long as it waits: whatever ends the wait
// (the deadline, an exception, the coroutine destroyed with its loop) takes
// the job out of the queue, and gives back a turn granted but never taken.
template <class Forget>
struct WaitScope {
    Forget forget;
    ~WaitScope() { forget(); }
};
template <class Forget>
WaitScope(Forget) -> WaitScope<Forget>;

}  // namespace

net::awaitable<DeliveryTurns::Turn> DeliveryTurns::take(std::string printer, std::string client) {
    bool now = false;
    {
        std::lock_guard lock(mutex_);
        if (can_start(printer, client)) {
            start(printer, client);
            now = true;
        }
    }
    if (now) co_return Turn(this, std::move(printer), std::move(client));

    net::steady_timer timer(co_await net::this_coro::executor, wait_);
    auto waiter = std::make_shared<Waiter>(Waiter{printer, client, timer.get_executor(), &timer});
    {
        std::lock_guard lock(mutex_);
        // A turn may have ended since the first look.
        if (can_start(printer, client)) {
            start(printer, client);
            now = true;
        } else {
            printers_[printer].waiting.push_back(waiter);
            ++clients_[client].waiting;
        }
    }
    if (now) co_return Turn(this, std::move(printer), std::move(client));

    WaitScope scope{[this, &waiter] {
        std::lock_guard lock(mutex_);
        forget(waiter);
    }};
    boost::system::error_code ignored;  // cancelled on a grant, expired at the deadline
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
    {
        std::lock_guard lock(mutex_);
        if (waiter->state != Waiter::State::granted) {
            forget(waiter);
            throw BusyError("Printer " + printer + " is busy with other jobs; try again in a few seconds");
        }
        waiter->state = Waiter::State::claimed;
    }
    co_return Turn(this, std::move(printer), std::move(client));
}

std::optional<DeliveryTurns::Turn> DeliveryTurns::try_take(const std::string& printer,
                                                           const std::string& client) {
    {
        std::lock_guard lock(mutex_);
        if (!can_start(printer, client)) return std::nullopt;
        start(printer, client);
    }
    return Turn(this, printer, client);
}

// The helpers below run under the lock.

void DeliveryTurns::forget(const std::shared_ptr<Waiter>& waiter) {
    waiter->timer = nullptr;
    if (waiter->state == Waiter::State::granted) finish(waiter->printer, waiter->client);
    if (waiter->state == Waiter::State::waiting) {
        auto& queue = printers_[waiter->printer].waiting;
        queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
        --clients_[waiter->client].waiting;
        erase_if_idle(waiter->printer, waiter->client);
    }
    if (waiter->state != Waiter::State::claimed) waiter->state = Waiter::State::gone;
}

bool DeliveryTurns::can_start(const std::string& printer, const std::string& client) const {
    // A waiter that could start would have been given its turn already, so a
    // newcomer that fits takes a turn no one else in the queue could.
    auto p = printers_.find(printer);
    auto c = clients_.find(client);
    return (p == printers_.end() || p->second.in_flight < per_printer_) &&
           (c == clients_.end() || c->second.in_flight < per_client_);
}

void DeliveryTurns::start(const std::string& printer, const std::string& client) {
    ++printers_[printer].in_flight;
    Client& c = clients_[client];
    ++c.in_flight;
    c.last_turn = ++turns_given_;
}

void DeliveryTurns::finish(const std::string& printer, const std::string& client) {
    Client& c = clients_[client];
    const bool client_was_full = c.in_flight-- >= per_client_;
    --printers_[printer].in_flight;
    grant_turns(printer);
    // The client's jobs for other printers may have waited on its own bound.
    if (client_was_full && c.waiting > 0)
        for (auto& [name, entry] : printers_)
            if (!entry.waiting.empty() && name != printer) grant_turns(name);
    erase_if_idle(printer, client);
}

void DeliveryTurns::grant_turns(const std::string& printer) {
    auto found = printers_.find(printer);
    if (found == printers_.end()) return;
    Printer& p = found->second;
    while (p.in_flight < per_printer_ && !p.waiting.empty()) {
        // The address with the fewest deliveries in flight, then the one
        // served longest ago; the queue is in order of arrival, so the first
        // waiter found of that address is its oldest job.
        auto best = p.waiting.end();
        const Client* chosen = nullptr;
        for (auto it = p.waiting.begin(); it != p.waiting.end(); ++it) {
            const Client& c = clients_[(*it)->client];
            if (c.in_flight >= per_client_) continue;
            if (!chosen || c.in_flight < chosen->in_flight ||
                (c.in_flight == chosen->in_flight && c.last_turn < chosen->last_turn)) {
                chosen = &c;
                best = it;
                if (c.in_flight == 0 && c.last_turn == 0) break;  // none can come before it
            }
        }
        if (best == p.waiting.end()) return;  // every waiting address is at its own bound
        std::shared_ptr<Waiter> waiter = std::move(*best);
        p.waiting.erase(best);
        --clients_[waiter->client].waiting;
        start(printer, waiter->client);
        waiter->state = Waiter::State::granted;
        // The timer belongs to the waiter's executor: cancel it there.
        net::post(waiter->executor, [this, waiter] {
            std::lock_guard lock(mutex_);
            if (waiter->timer) waiter->timer->cancel();
        });
    }
}

void DeliveryTurns::erase_if_idle(const std::string& printer, const std::string& client) {
    auto p = printers_.find(printer);
    if (p != printers_.end() && p->second.in_flight == 0 && p->second.waiting.empty()) printers_.erase(p);
    auto c = clients_.find(client);
    if (c != clients_.end() && c->second.in_flight == 0 && c->second.waiting == 0) clients_.erase(c);
}

std::size_t DeliveryTurns::in_flight_to(const std::string& printer) const {
    std::lock_guard lock(mutex_);
    auto p = printers_.find(printer);
    return p == printers_.end() ? 0 : p->second.in_flight;
}

std::size_t DeliveryTurns::in_flight_from(const std::string& client) const {
    std::lock_guard lock(mutex_);
    auto c = clients_.find(client);
    return c == clients_.end() ? 0 : c->second.in_flight;
}

std::size_t DeliveryTurns::waiting() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [name, entry] : printers_) n += entry.waiting.size();
    return n;
}

std::size_t DeliveryTurns::entries() const {
    std::lock_guard lock(mutex_);
    return printers_.size() + clients_.size();
}

DeliveryTurns& delivery_turns() {
    // Never destroyed: a job left running at a forced quit may end its turn
    // while the process exits.
    static DeliveryTurns& turns =
        *new DeliveryTurns(MAX_IN_FLIGHT_PER_PRINTER, MAX_IN_FLIGHT_PER_CLIENT, DELIVERY_WAIT);
    return turns;
}

}  // namespace quorvel
