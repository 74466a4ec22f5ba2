// A quantity shared by the jobs of the process (render slots, bytes of decode
// memory), taken for the life of a lease with a bounded wait: a job that
// cannot get its share in time is told so instead of waiting without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace quorvel::epos {

class Quota {
public:
    explicit Quota(std::size_t capacity) : capacity_(capacity) {}
    Quota(const Quota&) = delete;
    Quota& operator=(const Quota&) = delete;

    // Units held from the quota until the lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        std::size_t units() const { return units_; }

    private:
        friend class Quota;
        Lease(Quota* quota, std::size_t units) : quota_(quota), units_(units) {}
        void end();

        Quota* quota_ = nullptr;
        std::size_t units_ = 0;
    };

    // Takes `units`, waiting up to `patience` for others to give theirs back;
    // nothing when they did not in time. `units` must be at most capacity().
    std::optional<Lease> take(std::size_t units, std::chrono::milliseconds patience);

    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const;

private:
    void give_back(std::size_t units);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t in_use_ = 0;
};

}  // namespace quorvel::epos
