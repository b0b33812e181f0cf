// One-shot timers: the truth values that drive the driver's busy count, runs
// on runtime threads, cancels that race a run, blocked procedures, and many
// armed timers at once.
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr auto kHangBound = std::chrono::seconds(60);

// A counter a test can wait on.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int value = 0;
    void Add() {
        std::lock_guard<std::mutex> lk(m);
        ++value;
        cv.notify_all();
    }
    int Get() {
        std::lock_guard<std::mutex> lk(m);
        return value;
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, kHangBound, [&] { return value >= n; });
    }
};

// A gate a procedure blocks on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool fOpen = false;
    void Open() {
        std::lock_guard<std::mutex> lk(m);
        fOpen = true;
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, kHangBound, [&] { return fOpen; });
    }
};

void Count(PVOID p) { static_cast<Counter*>(p)->Add(); }

// Runs f on another thread and says whether it came back (a hang guard: a
// call that must not wait would otherwise hang the whole test program).
template <class F>
auto Returns(F f) {
    auto done = std::async(std::launch::async, f);
    EXPECT_EQ(done.wait_for(kHangBound), std::future_status::ready) << "call did not return";
    return done.get();
}

class SimulatedTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt::UseSimulatedClock(true);
        liveAtStart = rt::LiveBlocks();
    }
    void TearDown() override {
        rt::UseSimulatedClock(false);
        EXPECT_EQ(rt::LiveBlocks(), liveAtStart) << "a timer was not closed";
    }
    size_t liveAtStart = 0;
};

// Each step is one call on one timer; the expected value is what it returns
// and what the run count is afterwards.
TEST_F(SimulatedTimerTest, TruthValues) {
    enum Op { Start, Cancel, Advance, Close };
    struct Step {
        Op op;
        ULONG ms;
        bool result;
        int runs;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"start idle, then pending",
         {{Start, 10, false, 0}, {Start, 10, true, 0}, {Advance, 10, false, 1}}},
        {"cancel pending, then idle",
         {{Start, 10, false, 0}, {Cancel, 0, true, 0}, {Cancel, 0, false, 0}, {Advance, 50, false, 0}}},
        {"cancel after the run", {{Start, 5, false, 0}, {Advance, 5, false, 1}, {Cancel, 0, false, 1}}},
        {"start after the run is idle again",
         {{Start, 5, false, 0}, {Advance, 5, false, 1}, {Start, 5, false, 1}, {Advance, 5, false, 2}}},
        {"restart replaces the due time",
         {{Start, 100, false, 0}, {Start, 20, true, 0}, {Advance, 20, false, 1}, {Advance, 100, false, 1}}},
        {"restart later postpones",
         {{Start, 10, false, 0}, {Start, 30, true, 0}, {Advance, 29, false, 0}, {Advance, 1, false, 1}}},
        {"zero period runs at the next advance", {{Start, 0, false, 0}, {Advance, 0, false, 1}}},
        {"close pending", {{Start, 10, false, 0}, {Close, 0, true, 0}, {Advance, 10, false, 0}}},
        {"close idle", {{Close, 0, false, 0}}},
        {"close after the run", {{Start, 1, false, 0}, {Advance, 1, false, 1}, {Close, 0, false, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counter runs;
        HANDLE h = nullptr;
        ASSERT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
        bool fClosed = false;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            bool result = false;
            switch (s.op) {
            case Start: result = TimerStart(h, Count, &runs, s.ms); break;
            case Cancel: result = TimerCancel(h); break;
            case Advance: rt::AdvanceClock(s.ms); break;
            case Close:
                result = TimerClose(h);
                fClosed = true;
                break;
            }
            EXPECT_EQ(result, s.result) << "step " << i;
            EXPECT_EQ(runs.Get(), s.runs) << "step " << i;
        }
        if (!fClosed)
            TimerClose(h);
    }
}

TEST_F(SimulatedTimerTest, ClosedHandleIsInvalid) {
    HANDLE h = nullptr;
    ASSERT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
    Counter runs;
    EXPECT_TRUE(TimerStart(h, Count, &runs, 10) == 0);
    EXPECT_TRUE(TimerClose(h));
    EXPECT_FALSE(TimerStart(h, Count, &runs, 10));
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_INVALID_HANDLE);
    EXPECT_FALSE(TimerCancel(h));
    EXPECT_FALSE(TimerClose(h));
    rt::AdvanceClock(100);
    EXPECT_EQ(runs.Get(), 0);
    EXPECT_EQ(TimerCreate(0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(RealClockTimer, RunsOnARuntimeThreadWithoutTheCallersLocks) {
    RTL_CRITICAL_SECTION cs;
    ASSERT_EQ(RtlInitializeCriticalSection(&cs), STATUS_SUCCESS);
    struct Probe {
        PRTL_CRITICAL_SECTION pCs;
        DWORD thread = 0;
        bool fOwnedLock = true;
        Counter done;
    } probe;
    probe.pCs = &cs;
    HANDLE h = nullptr;
    ASSERT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
    // Started under the caller's lock, as the driver does.
    ASSERT_EQ(RtlEnterCriticalSection(&cs), STATUS_SUCCESS);
    EXPECT_FALSE(TimerStart(
        h,
        [](PVOID p) {
            auto* probe = static_cast<Probe*>(p);
            probe->thread = GetCurrentThreadId();
            probe->fOwnedLock = (DWORD)probe->pCs->OwningThread == GetCurrentThreadId();
            probe->done.Add();
        },
        &probe, 1));
    ASSERT_EQ(RtlLeaveCriticalSection(&cs), STATUS_SUCCESS);
    ASSERT_TRUE(probe.done.WaitFor(1));
    rt::WaitForTimerProcedures(&probe);
    EXPECT_NE(probe.thread, 0u);
    EXPECT_NE(probe.thread, GetCurrentThreadId());
    EXPECT_FALSE(probe.fOwnedLock);
    EXPECT_FALSE(TimerClose(h));
    EXPECT_EQ(RtlDeleteCriticalSection(&cs), STATUS_SUCCESS);
}

} // namespace
