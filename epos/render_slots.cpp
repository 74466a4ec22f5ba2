#include "epos/render_slots.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/errors.h"

namespace quorvel::epos {

RenderSlots::Held::Held(RenderSlots& slots) {
    auto lease = slots.quota_.take(1, slots.wait_);
    if (!lease) throw BusyError("Too many documents rendering at once; try again in a few seconds");
    slot_ = std::move(*lease);
}

RenderSlots& render_slots() {
    static RenderSlots slots(std::clamp(std::thread::hardware_concurrency(), 4u, 16u), RENDER_SLOT_WAIT);
    return slots;
}

}  // namespace quorvel::epos
