// Rendering is processor work holding a few times the document in memory:
// more renders at once than processors gain nothing, and under a burst of
// large pictures they would only pile up memory. Delivery is not bounded by
// this: a job waiting on a printer never holds up another's rendering.
//
// The slots are shared fairly between client addresses (see quota.h): one
// till alone may render on all of them, but once others wait, a slot coming
// free goes to the waiting address rendering the least, so a flood from one
// address cannot keep other tills' receipts from their turn.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/errors.h"
#include "epos/quota.h"

namespace quorvel::epos {

// How long a job waits for a render slot before it is refused as busy: a
// receipt normally renders in milliseconds, so slots that stay taken this
// long are held by work the client is better told to retry.
inline constexpr std::chrono::seconds RENDER_SLOT_WAIT{3};

class RenderSlots {
public:
    RenderSlots(unsigned count, std::chrono::milliseconds wait) : quota_(count), wait_(wait) {}

    std::size_t in_use() const { return quota_.in_use(); }

    // One slot for the job of `client` (its address), for the life of the
    // object; throws BusyError when none came its way within the wait.
    class Held {
    public:
        Held(RenderSlots& slots, const std::string& client);
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        const std::string& client() const { return client_; }

        // The one way rendering waits for anything else the process shares
        // (decode memory, job memory): a slot held by a job that only waits
        // would keep another's work from the processor. `take(patience)`
        // returns what it took, or throws BusyError when it got nothing
        // within `patience`. It is tried first without waiting, the slot kept;
        // failing that, the slot is given back, `take` waits with `patience`,
        // and a slot is taken again in turn, within the slots' wait. Throws
        // what `take` throws, and BusyError when no slot came back (what was
        // taken is then released as the exception leaves).
        template <class Take>
        auto wait_without_slot(std::chrono::milliseconds patience, Take&& take) -> decltype(take(patience)) {
            try {
                return take(std::chrono::milliseconds{0});
            } catch (const BusyError&) {
            }
            slot_ = {};
            auto taken = take(patience);
            slot_ = slots_.take(client_);
            return taken;
        }

    private:
        RenderSlots& slots_;
        std::string client_;
        Quota::Lease slot_;
    };

private:
    Quota::Lease take(const std::string& client);

    Quota quota_;
    std::chrono::milliseconds wait_;
};

// Held::wait_without_slot for a render that may hold no slot (the core called
// directly, by tests and benchmarks): without one, `take` just waits.
template <class Take>
auto wait_without_slot(RenderSlots::Held* held, std::chrono::milliseconds patience, Take&& take)
    -> decltype(take(patience)) {
    if (held) return held->wait_without_slot(patience, std::forward<Take>(take));
    return take(patience);
}

// The process's slots: one per processor, 4 to 16, each waited for up to
// RENDER_SLOT_WAIT. No address is capped below all of them: alone, a till's
// burst may use the whole box.
RenderSlots& render_slots();

}  // namespace quorvel::epos
