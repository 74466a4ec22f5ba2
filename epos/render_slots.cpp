#include "epos/render_slots.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace quorvel::epos {

RenderSlots::Held::Held(RenderSlots& slots, const std::string& client)
    : slots_(slots), client_(client), slot_(slots.take(client)) {}

Quota::Lease RenderSlots::take(const std::string& client) {
    auto lease = quota_.take(1, client, wait_);
    if (!lease) throw BusyError("Too many documents rendering at once; try again in a few seconds");
    return std::move(*lease);
}

RenderSlots& render_slots() {
    static RenderSlots slots(std::clamp(std::thread::hardware_concurrency(), 4u, 16u), RENDER_SLOT_WAIT);
    return slots;
}

}  // namespace quorvel::epos
