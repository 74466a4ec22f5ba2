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
    std::optional<RenderSlots::Held> first(std::in_place, slots, "a");
    const RenderSlots::Held second(slots, "a");
    EXPECT_THROW(RenderSlots::Held third(slots, "a"), BusyError);
    // A refused job took nothing: the slot given back is there for the next.
    first.reset();
    EXPECT_NO_THROW(RenderSlots::Held third(slots, "a"));
}

TEST(RenderSlots, ASlotFreedDuringTheWaitIsTaken) {
    RenderSlots slots(1, 60s);  // far beyond the release below
    std::optional<RenderSlots::Held> held(std::in_place, slots, "a");
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        held.reset();
    });
    EXPECT_NO_THROW(RenderSlots::Held waiting(slots, "a"));
    release.join();
}

}  // namespace
}  // namespace quorvel::epos
