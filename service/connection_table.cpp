#include "service/connection_table.h"

#include <algorithm>

namespace quorvel::http {

std::size_t connection_bound(std::optional<std::size_t> descriptor_limit) {
    if (!descriptor_limit) return CONNECTION_CEILING;
    const std::size_t limit = *descriptor_limit;
    // A limit too small for the floor (a test's) still gives connections half.
    const std::size_t reserve = std::min(std::max(RESERVE_FLOOR, limit / RESERVE_SHARE), limit / 2);
    return std::clamp<std::size_t>(limit - reserve, 1, CONNECTION_CEILING);
}

std::vector<std::string> yielding_addresses(std::vector<AddressShare> others, std::size_t newcomer_holds) {
    const std::size_t at_least = newcomer_holds == 0 ? 1 : newcomer_holds + 2;
    std::erase_if(others, [&](const AddressShare& a) { return a.connections < at_least; });
    std::sort(others.begin(), others.end(), [](const AddressShare& a, const AddressShare& b) {
        return a.connections != b.connections ? a.connections > b.connections : a.address < b.address;
    });
    std::vector<std::string> out;
    out.reserve(others.size());
    for (auto& a : others) out.push_back(std::move(a.address));
    return out;
}

ConnectionTable::Joined ConnectionTable::join(const std::shared_ptr<SessionBase>& session,
                                              const std::string& address) {
    Joined joined;
    std::shared_ptr<SessionBase> evicted;
    {
        std::lock_guard lock(mutex_);
        if (counted_ >= bound_) {
            joined.at_bound = true;
            evicted = take_idle_from_others(address);
            if (!evicted) return joined;
        }
        joined.id = ++next_;
        sessions_.emplace(joined.id, Entry{session, address, true});
        by_address_[address].emplace(joined.id, session.get());
        ++counted_;
    }
    // Outside the lock: the last owner of `evicted` may be this call, and a
    // session leaves the table as it ends.
    if (evicted) evicted->evict();
    return joined;
}

std::shared_ptr<SessionBase> ConnectionTable::take_idle_from_others(const std::string& address) {
    const auto own = by_address_.find(address);
    const std::size_t holds = own == by_address_.end() ? 0 : own->second.size();
    std::vector<AddressShare> others;
    others.reserve(by_address_.size());
    for (const auto& [other, connections] : by_address_)
        if (other != address) others.push_back({other, connections.size()});
    // The oldest idle one: a connection kept open longest without use is the
    // one least likely to carry the next request.
    for (const auto& other : yielding_addresses(std::move(others), holds)) {
        auto& connections = by_address_.at(other);
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (!it->second->idle()) continue;
            auto& entry = sessions_.at(it->first);
            auto session = entry.session.lock();
            if (!session) continue;  // ending already
            entry.counted = false;
            --counted_;
            connections.erase(it);
            if (connections.empty()) by_address_.erase(other);
            return session;
        }
    }
    return nullptr;
}

void ConnectionTable::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto entry = sessions_.find(id);
    if (entry == sessions_.end()) return;
    if (entry->second.counted) {
        --counted_;
        const auto connections = by_address_.find(entry->second.address);
        connections->second.erase(id);
        if (connections->second.empty()) by_address_.erase(connections);
    }
    sessions_.erase(entry);
}

std::vector<std::shared_ptr<SessionBase>> ConnectionTable::all() const {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(mutex_);
    out.reserve(sessions_.size());
    for (const auto& [id, entry] : sessions_)
        if (auto s = entry.session.lock()) out.push_back(std::move(s));
    return out;
}

std::size_t ConnectionTable::counted() const {
    std::lock_guard lock(mutex_);
    return counted_;
}

std::size_t ConnectionTable::counted_from(const std::string& address) const {
    std::lock_guard lock(mutex_);
    const auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second.size();
}

}  // namespace quorvel::http
