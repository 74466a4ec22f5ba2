#include "epos/render_slots.h"

#include <algorithm>
#include <string>
#include <thread>

#include "base/errors.h"

namespace quorvel::epos {

RenderSlots::Held::Held(RenderSlots& slots) : slots_(slots) {
    std::unique_lock lock(slots_.mutex_);
    if (!slots_.freed_.wait_for(lock, slots_.wait_, [this] { return slots_.free_ > 0; }))
        throw BusyError("Too many documents rendering at once; try again in a few seconds");
    --slots_.free_;
}

RenderSlots::Held::~Held() {
    {
        std::lock_guard lock(slots_.mutex_);
        ++slots_.free_;
    }
    slots_.freed_.notify_one();
}

RenderSlots& render_slots() {
    static RenderSlots slots(std::clamp(std::thread::hardware_concurrency(), 4u, 16u), RENDER_SLOT_WAIT);
    return slots;
}

}  // namespace quorvel::epos
