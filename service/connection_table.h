// The client connections the server holds, counted per client address
// against one bound that the open-descriptor limit sets. Below the bound
// every connection is taken, so that one client alone may use the whole box;
// at the bound a newcomer is served only when an address holding more than
// its own gives up an idle connection for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::http {

// Descriptors kept back from client connections for everything else the
// process opens: each event loop's own three (96 on 32 cores), the log
// files, certificate files as they are read, and a printer connection for
// each delivery in flight. A quarter of the limit, at least 256: at
// systemd's default of 1024 that leaves 768 connections, a hundred tills at
// a browser's six each with room to spare, and 256 for the rest.
inline constexpr std::size_t RESERVE_FLOOR = 256;
inline constexpr std::size_t RESERVE_SHARE = 4;
// Where descriptors are plenty (the hard limit of 524,288) or not counted
// (Windows), memory bounds connections instead: one waiting for a request
// holds its buffers and, over TLS, OpenSSL's state, about 92 KiB measured,
// so 4096 of them hold some 370 MiB, beside a 4 GB till PC's other work.
inline constexpr std::size_t CONNECTION_CEILING = 4096;

// The connections the server takes at once under `descriptor_limit` (none:
// the system does not count them).
std::size_t connection_bound(std::optional<std::size_t> descriptor_limit);

struct AddressShare {
    std::string address;
    std::size_t connections = 0;
};

// The addresses that may give up an idle connection to a newcomer from an
// address holding `newcomer_holds`, the one holding most first (ties by
// address). An address holding none is served by any that holds one, so
// that a till can always connect; otherwise only an address left still
// holding more than the newcomer's would, with it, gives way.
std::vector<std::string> yielding_addresses(std::vector<AddressShare> others, std::size_t newcomer_holds);

// What the table knows of a connection.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    // From any thread: closes the connection, on its own thread, if it is
    // waiting for a request.
    virtual void close_if_idle() = 0;
    // The same at once, without a goodbye: its descriptor is wanted.
    virtual void evict() = 0;
    // Waiting for a request (or in its TLS handshake); read from any thread.
    bool idle() const { return idle_.load(std::memory_order_relaxed); }

protected:
    std::atomic<bool> idle_{false};
};

class ConnectionTable {
public:
    explicit ConnectionTable(std::size_t bound) : bound_(bound) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    struct Joined {
        std::uint64_t id = 0;  // 0: refused, the connection is to be closed at once
        bool at_bound = false;  // the bound was reached: a connection was evicted or this one refused
    };
    // Takes `session` from `address`, evicting an idle connection of another
    // address at the bound. The caller holds `session` until it has the answer.
    Joined join(const std::shared_ptr<SessionBase>& session, const std::string& address);
    // From the session's destructor.
    void leave(std::uint64_t id);

    // Every connection open now, for a stop.
    std::vector<std::shared_ptr<SessionBase>> all() const;
    std::size_t bound() const { return bound_; }
    // Connections counted against the bound, in all and from `address`.
    std::size_t counted() const;
    std::size_t counted_from(const std::string& address) const;

private:
    struct Entry {
        std::weak_ptr<SessionBase> session;
        std::string address;
        bool counted = true;  // false once evicted: it no longer holds a place
    };
    // Called with the lock held: the oldest idle connection of the addresses
    // that may give way, taken off the count.
    std::shared_ptr<SessionBase> take_idle_from_others(const std::string& address);

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::size_t counted_ = 0;
    std::unordered_map<std::uint64_t, Entry> sessions_;
    // Counted connections per address, oldest first; an address leaves at zero.
    // The raw pointer is safe under the lock: a session leaves before its
    // SessionBase part is gone.
    std::unordered_map<std::string, std::map<std::uint64_t, const SessionBase*>> by_address_;
};

}  // namespace quorvel::http
