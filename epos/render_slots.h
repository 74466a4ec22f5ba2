// Rendering is processor work holding a few times the document in memory:
// more renders at once than processors gain nothing, and under a burst of
// large pictures they would only pile up memory. Delivery is not bounded by
// this: a job waiting on a printer never holds up another's rendering.
#pragma once

#include <chrono>

#include "epos/quota.h"

namespace quorvel::epos {

// How long a job waits for a render slot before it is refused as busy: a
// receipt normally renders in milliseconds, so slots that stay taken this
// long are held by work the client is better told to retry.
inline constexpr std::chrono::seconds RENDER_SLOT_WAIT{3};

class RenderSlots {
public:
    RenderSlots(unsigned count, std::chrono::milliseconds wait) : quota_(count), wait_(wait) {}

    // One slot, for the life of the object; throws BusyError when none came
    // free within the wait.
    class Held {
    public:
        explicit Held(RenderSlots& slots);

    private:
        Quota::Lease slot_;
    };

private:
    Quota quota_;
    std::chrono::milliseconds wait_;
};

// The process's slots: one per processor, 4 to 16, each waited for up to
// RENDER_SLOT_WAIT.
RenderSlots& render_slots();

}  // namespace quorvel::epos
