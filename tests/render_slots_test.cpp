// Render slots: a job waits for one only so long, then is refused as busy.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "epos/render_slots.h"

namespace quorvel::epos {
namespace {

using namespace std::chrono_literals;

TEST(RenderSlots, AJobThatGetsNoSlotWithinTheWaitIsBusy) {
    RenderSlots slots(2, 20ms);
    std::optional<RenderSlots::Held> first(std::in_place, slots);
    const RenderSlots::Held second(slots);
    EXPECT_THROW(RenderSlots::Held third(slots), BusyError);
    // A refused job took nothing: the slot given back is there for the next.
    first.reset();
    EXPECT_NO_THROW(RenderSlots::Held third(slots));
}

TEST(RenderSlots, ASlotFreedDuringTheWaitIsTaken) {
    RenderSlots slots(1, 60s);  // far beyond the release below
    std::optional<RenderSlots::Held> held(std::in_place, slots);
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        held.reset();
    });
    EXPECT_NO_THROW(RenderSlots::Held waiting(slots));
    release.join();
}

}  // namespace
}  // namespace quorvel::epos
