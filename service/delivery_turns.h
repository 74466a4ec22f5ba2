// Turns to deliver a job to a printer. A printer that does not answer, or
// does not read, holds each job sent to it for up to twice the printer
// time-out: bounding the deliveries in flight per printer and per client
// address keeps such jobs from taking the worker threads, so jobs for other
// printers never queue behind them. A job waits for its turn in its request's
// coroutine, holding no thread.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange unincluded

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvel {

// Deliveries in flight to one printer. A receipt printer takes one
// connection at a time and queues the rest in its backlog, so a few at once
// already keep it busy; but the load run's 128 connections from one address
// to one fast printer need 32 to keep their pace (16 measured a fifth slower
// on raster receipts, 32 as fast as no bound). It is also all of the worker
// pool a dead printer can hold.
inline constexpr std::size_t MAX_IN_FLIGHT_PER_PRINTER = 32;

// Deliveries in flight from one client address, to all printers together:
// the per-printer route lets a client name any printer, and 600 dead ones
// would otherwise take 600 workers. Twice a printer's share, so that a dead
// printer takes at most half of a till's, and its other printer still prints.
inline constexpr std::size_t MAX_IN_FLIGHT_PER_CLIENT = 64;

// How long a job waits for its turn before it is refused as busy (503 with
// Retry-After). Turns that stay taken one printer time-out (5 s) are held by
// a printer that does not answer; and with the render slot's 3 s before it,
// a job for a printer that answers is still answered within the browser's
// 15 s request time-out.
inline constexpr std::chrono::seconds DELIVERY_WAIT{5};

class DeliveryTurns {
public:
    DeliveryTurns(std::size_t per_printer, std::size_t per_client, std::chrono::milliseconds wait);
    ~DeliveryTurns();
    DeliveryTurns(const DeliveryTurns&) = delete;
    DeliveryTurns& operator=(const DeliveryTurns&) = delete;

    // One delivery in flight from `client` to `printer`, until the object ends.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn();

    private:
        friend class DeliveryTurns;
        Turn(DeliveryTurns* turns, std::string printer, std::string client);
        void end();

        DeliveryTurns* turns_ = nullptr;
        std::string printer_;
        std::string client_;
    };

    // Waits on the calling coroutine's executor for a turn. When several
    // client addresses wait for one printer, the one with the fewest
    // deliveries in flight goes first, among those the one served longest
    // ago, each address's jobs in their order of arrival: addresses take
    // turns even at a printer that takes one job at a time. Throws BusyError
    // when no turn came within the wait.
    boost::asio::awaitable<Turn> take(std::string printer, std::string client);

    // A turn now if one is free, without waiting; never ahead of a waiting
    // job that could take it.
    std::optional<Turn> try_take(const std::string& printer, const std::string& client);

    // Counts, for tests and checks.
    std::size_t in_flight_to(const std::string& printer) const;
    std::size_t in_flight_from(const std::string& client) const;
    std::size_t waiting() const;
    // Printers and clients with an entry: none once all is done.
    std::size_t entries() const;

private:
    struct Waiter;
    struct Printer {
        std::size_t in_flight = 0;
        std::vector<std::shared_ptr<Waiter>> waiting;  // in order of arrival
    };
    struct Client {
        std::size_t in_flight = 0;
        std::size_t waiting = 0;
        std::uint64_t last_turn = 0;  // when it was last given a turn; 0: not since it came
    };

    bool can_start(const std::string& printer, const std::string& client) const;
    void start(const std::string& printer, const std::string& client);
    void finish(const std::string& printer, const std::string& client);
    void grant_turns(const std::string& printer);
    void forget(const std::shared_ptr<Waiter>& waiter);
    void erase_if_idle(const std::string& printer, const std::string& client);

    const std::size_t per_printer_;
    const std::size_t per_client_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Printer> printers_;
    std::unordered_map<std::string, Client> clients_;
    std::uint64_t turns_given_ = 0;
};

// The process's turns: MAX_IN_FLIGHT_PER_PRINTER, MAX_IN_FLIGHT_PER_CLIENT,
// each waited for up to DELIVERY_WAIT.
DeliveryTurns& delivery_turns();

}  // namespace quorvel
