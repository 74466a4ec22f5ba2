// Render slots: a job waits for one only so long, then is refused as busy,
// and never holds one while it waits for memory.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "epos/capabilities.h"
#include "epos/decode_budget.h"
#include "epos/epos_print.h"
#include "epos/render_slots.h"
#include "support/captured_stdout.h"
#include "support/epos_fixtures.h"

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

// The take of wait_without_slot: `units` from `memory`, or BusyError.
auto take_from(Quota& memory, std::size_t units) {
    return [&memory, units](std::chrono::milliseconds patience) {
        auto lease = memory.take(units, "a", patience);
        if (!lease) throw BusyError("no memory");
        return std::move(*lease);
    };
}

TEST(RenderSlots, AJobWaitingForMemoryHoldsNoSlot) {
    RenderSlots slots(1, 5s);  // far beyond the give-back below
    Quota memory(1);
    RenderSlots::Held held(slots, "a");

    // Memory free: taken at once, the slot kept throughout.
    {
        const auto lease = held.wait_without_slot(60s, take_from(memory, 1));
        EXPECT_EQ(slots.in_use(), 1u);
    }

    // Memory taken by another: the slot is free for other clients while
    // the job waits, and the job has it back once its memory came.
    std::optional<Quota::Lease> other = memory.take(1, "b", 0ms);
    std::thread release([&] {
        EXPECT_NO_THROW(RenderSlots::Held b(slots, "b")) << "the waiting job kept the only slot";
        other.reset();
    });
    const auto lease = held.wait_without_slot(60s, take_from(memory, 1));
    release.join();
    EXPECT_EQ(slots.in_use(), 1u);
    EXPECT_EQ(memory.in_use(), 1u);
}

TEST(RenderSlots, NoSlotBackAfterTheWaitIsBusyAndGivesTheMemoryBack) {
    RenderSlots slots(1, 50ms);
    Quota memory(1);
    std::optional<Quota::Lease> other = memory.take(1, "b", 0ms);
    std::optional<RenderSlots::Held> taker;
    RenderSlots::Held held(slots, "a");
    EXPECT_THROW(held.wait_without_slot(60s,
                                        [&](std::chrono::milliseconds patience) {
                                            if (patience.count() == 0) throw BusyError("no memory yet");
                                            taker.emplace(slots, "b");  // the slot goes to another job
                                            other.reset();
                                            return take_from(memory, 1)(patience);
                                        }),
                 BusyError);
    EXPECT_EQ(memory.in_use(), 0u) << "memory kept by a job refused as busy";
    taker.reset();
    EXPECT_EQ(slots.in_use(), 0u);
}

// The process's render: a picture waiting for decode memory leaves its slot
// to other jobs, then prints once the memory comes, or is refused as busy
// when it does not come in time.
TEST(RenderSlots, ARenderWaitingForDecodeMemoryLeavesItsSlot) {
    capabilities::load_from(QUORVEL_SOURCE_DIR "/resources");
    const std::string document = testing::epos_document(
        "<image width=\"0\" height=\"0\">" +
        testing::base64(testing::make_png(2, 2, std::vector<testing::Rgba>(4, testing::Rgba{0, 0, 0, 255}))) +
        "</image><cut/>");
    for (const bool memory_comes : {true, false}) {
        SCOPED_TRACE(memory_comes ? "memory comes" : "memory stays taken");
        std::optional<DecodeBudget::Lease> all(decode_budget().take(decode_budget().capacity(), "flood", 0ms));
        auto job = std::async(std::launch::async, [&] { return render_job(document, "till"); });
        // The job's first try, without waiting, queues it for a moment while
        // it still holds its slot: looked at until it waits without one.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while ((decode_budget().waiting() == 0 || render_slots().in_use() != 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(decode_budget().waiting(), 1u);
        EXPECT_EQ(render_slots().in_use(), 0u) << "a render slot held by a job that only waits";
        if (memory_comes) {
            all.reset();
            EXPECT_NE(job.get().bytes.find("\x1dv0"), std::string::npos);
        } else {
            EXPECT_THROW(job.get(), BusyError);
        }
        all.reset();
        EXPECT_EQ(render_slots().in_use(), 0u);
        EXPECT_EQ(decode_budget().in_use(), 0u);
    }
}

}  // namespace
}  // namespace quorvel::epos
