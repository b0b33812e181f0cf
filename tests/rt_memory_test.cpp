// Memory blocks, the allocation fault injector and the live-block count.
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Switches the injector off at both ends, so a test that stops halfway cannot make allocations of
// the next one fail. Leaks are measured against a count taken at the start, because blocks from
// elsewhere in the process may still be alive.
class MemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rt::FailAllocationAfter(0);
        rt::FailAllAllocations(false);
        liveAtStart = rt::LiveBlocks();
    }
    void TearDown() override {
        rt::FailAllocationAfter(0);
        rt::FailAllAllocations(false);
        EXPECT_EQ(rt::LiveBlocks(), liveAtStart) << "the test leaked blocks";
    }
    size_t liveAtStart = 0;
};

TEST_F(MemoryTest, BlocksAreCountedUntilFreed) {
    PVOID a = nullptr, b = nullptr;
    ASSERT_EQ(MemoryAllocate(16, &a), STATUS_SUCCESS);
    // The zero-sized block counts as live and has to be freed like any other; its address must
    // differ from that of the first block.
    ASSERT_EQ(MemoryAllocate(0, &b), STATUS_SUCCESS) << "a zero-sized request still gets a block";
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(rt::LiveBlocks(), liveAtStart + 2);
    MemoryFree(a);
    EXPECT_EQ(rt::LiveBlocks(), liveAtStart + 1);
    MemoryFree(b);
    MemoryFree(nullptr); // freeing nothing is harmless and counts nothing
    EXPECT_EQ(rt::LiveBlocks(), liveAtStart);
}

TEST_F(MemoryTest, NewBlocksAreNotZeroFilled) {
    // Code that forgets to clear a record must not pass by luck.
    PVOID p = nullptr;
    ASSERT_EQ(MemoryAllocate(64, &p), STATUS_SUCCESS);
    const auto* bytes = static_cast<const unsigned char*>(p);
    size_t zeros = 0;
    for (size_t i = 0; i < 64; ++i)
        zeros += bytes[i] == 0;
    // Not a single zero byte is allowed, so the fill must avoid 0 in every position and not merely
    // be non-zero as a whole.
    EXPECT_EQ(zeros, 0u);
    MemoryFree(p);
}

TEST_F(MemoryTest, NullResultPointerIsRefused) {
    EXPECT_EQ(MemoryAllocate(8, nullptr), STATUS_INVALID_PARAMETER);
}

// Allocations 1..5 from now with the injector set to fail the Nth: exactly
// that one fails, leaves the caller's pointer alone, and the injector is then
// spent.
TEST_F(MemoryTest, NthAllocationFailsOnce) {
    for (unsigned nth : {1u, 2u, 5u}) {
        SCOPED_TRACE("fail allocation " + std::to_string(nth));
        rt::FailAllocationAfter(nth);
        size_t callsBefore = rt::AllocationCalls();
        std::vector<PVOID> blocks;
        // Seven calls leave at least two after the failing one even for nth = 5, which shows that
        // the injector is spent. For nth = 2, call 1 succeeds, call 2 fails and calls 3 to 7
        // succeed: six live blocks from seven counted calls.
        for (unsigned i = 1; i <= 7; ++i) {
            // A marker that is neither null nor a real block, so an overwritten pointer is noticed
            // whichever value the failing call might store.
            PVOID p = reinterpret_cast<PVOID>(0x1234);
            NTSTATUS status = MemoryAllocate(32, &p);
            if (i == nth) {
                EXPECT_EQ(status, STATUS_NO_MEMORY) << "allocation " << i;
                EXPECT_EQ(p, reinterpret_cast<PVOID>(0x1234)) << "failure must not touch *ppBlock";
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS) << "allocation " << i;
                blocks.push_back(p);
            }
        }
        EXPECT_EQ(rt::AllocationCalls(), callsBefore + 7) << "failed calls count too";
        EXPECT_EQ(rt::LiveBlocks(), liveAtStart + 6);
        // The blocks must go before the next round, which again expects six above the starting
        // count.
        for (PVOID p : blocks)
            MemoryFree(p);
    }
}

TEST_F(MemoryTest, InjectorOffAgainAtZero) {
    rt::FailAllocationAfter(1);
    // Takes back the order for the next allocation before it was used; without this line the
    // allocation below would fail.
    rt::FailAllocationAfter(0);
    PVOID p = nullptr;
    EXPECT_EQ(MemoryAllocate(8, &p), STATUS_SUCCESS);
    MemoryFree(p);
}

TEST_F(MemoryTest, AllAllocationsFailUntilTurnedOff) {
    rt::FailAllAllocations(true);
    for (int i = 0; i < 3; ++i) {
        PVOID p = nullptr;
        EXPECT_EQ(MemoryAllocate(8, &p), STATUS_NO_MEMORY);
    }
    EXPECT_EQ(rt::LiveBlocks(), liveAtStart);
    rt::FailAllAllocations(false);
    PVOID p = nullptr;
    EXPECT_EQ(MemoryAllocate(8, &p), STATUS_SUCCESS);
    MemoryFree(p);
}

TEST_F(MemoryTest, TimersComeFromTheSameAllocator) {
    // A forgotten TimerClose shows up in leak checks, and the injector can
    // fail a timer creation.
    HANDLE h = nullptr;
    // A timer costs one block for its whole life, so the live count moves by one on creation and
    // back on close.
    ASSERT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
    EXPECT_EQ(rt::LiveBlocks(), liveAtStart + 1);
    EXPECT_FALSE(TimerClose(h));
    EXPECT_EQ(rt::LiveBlocks(), liveAtStart);

    rt::FailAllocationAfter(1);
    // The failing creation must leave this marker in place, the same rule as for a plain
    // allocation.
    HANDLE failed = reinterpret_cast<HANDLE>(0x77);
    EXPECT_EQ(TimerCreate(0, &failed), STATUS_NO_MEMORY);
    EXPECT_EQ(failed, reinterpret_cast<HANDLE>(0x77));
    EXPECT_EQ(rt::LiveBlocks(), liveAtStart);
}

TEST_F(MemoryTest, CountsStayExactUnderConcurrentUse) {
    // Eight threads with 2000 rounds make 16000 pairs of allocate and free. If the counter were
    // not updated atomically, lost updates would leave it off the starting value.
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kRounds; ++i) {
                PVOID p = nullptr;
                if (MemoryAllocate(24, &p) == STATUS_SUCCESS)
                    MemoryFree(p);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(rt::LiveBlocks(), liveAtStart);
}

} // namespace
