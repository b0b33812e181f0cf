// Events: reset modes, wait results, time-outs on both clocks, closing under
// a waiter and injected creation failures.
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace {

// An upper limit for a hang, in real time even when the clock is simulated. A passing test does
// not wait this long, because the futures become ready as soon as their threads return.
constexpr auto kHangBound = std::chrono::seconds(60);

// Describes one event from creation to two polls. Two results are needed to tell the reset modes
// apart: a signalled auto-reset event gives success and then a time-out, a manual-reset one gives
// success twice.
struct WaitCase {
    const char* name;
    bool fManual;
    bool fInitial;
    enum { None, Set, SetTwice, SetReset, Reset } action;
    DWORD first;  // result of WaitForSingleObject(h, 0)
    DWORD second; // and of the one after it
};

class EventWaitResults : public ::testing::TestWithParam<WaitCase> {};

TEST_P(EventWaitResults, PollTwice) {
    const WaitCase& c = GetParam();
    HANDLE h = CreateEventW(nullptr, c.fManual, c.fInitial, nullptr);
    ASSERT_NE(h, nullptr);
    // The action is built from up to three steps in a fixed order: set, set again, reset. SetReset
    // passes through the first and last of them, and Reset skips the set so that it acts on the
    // initial state.
    if (c.action != WaitCase::None && c.action != WaitCase::Reset) {
        EXPECT_TRUE(SetEvent(h));
    }
    if (c.action == WaitCase::SetTwice) {
        EXPECT_TRUE(SetEvent(h));
    }
    if (c.action == WaitCase::SetReset || c.action == WaitCase::Reset) {
        EXPECT_TRUE(ResetEvent(h));
    }
    // The first poll may itself change the event by consuming the signal, so the order of these
    // two lines is part of what is tested.
    EXPECT_EQ(WaitForSingleObject(h, 0), c.first);
    EXPECT_EQ(WaitForSingleObject(h, 0), c.second);
    EXPECT_TRUE(CloseHandle(h));
}

// The name of a case becomes the suffix of its test name, so names must be unique and made of
// letters and digits. Signals do not add up: AutoSetTwiceReleasesOnce sets the event twice and
// still expects a time-out from the second poll.
INSTANTIATE_TEST_SUITE_P(
    Events, EventWaitResults,
    ::testing::Values(
        WaitCase{"AutoInitiallySetIsConsumed", false, true, WaitCase::None, WAIT_OBJECT_0,
                 WAIT_TIMEOUT},
        WaitCase{"AutoSetIsConsumed", false, false, WaitCase::Set, WAIT_OBJECT_0, WAIT_TIMEOUT},
        WaitCase{"AutoSetTwiceReleasesOnce", false, false, WaitCase::SetTwice, WAIT_OBJECT_0,
                 WAIT_TIMEOUT},
        WaitCase{"AutoUnset", false, false, WaitCase::None, WAIT_TIMEOUT, WAIT_TIMEOUT},
        WaitCase{"AutoSetThenReset", false, false, WaitCase::SetReset, WAIT_TIMEOUT, WAIT_TIMEOUT},
        WaitCase{"ManualInitiallySetStays", true, true, WaitCase::None, WAIT_OBJECT_0,
                 WAIT_OBJECT_0},
        WaitCase{"ManualSetStays", true, false, WaitCase::Set, WAIT_OBJECT_0, WAIT_OBJECT_0},
        WaitCase{"ManualUnset", true, false, WaitCase::None, WAIT_TIMEOUT, WAIT_TIMEOUT},
        WaitCase{"ManualReset", true, true, WaitCase::Reset, WAIT_TIMEOUT, WAIT_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// Tests that need to know a waiter is inside its wait use finite time-outs on
// the simulated clock: such a waiter shows in rt::SleepingThreads().
class SimulatedEventTest : public ::testing::Test {
  protected:
    // The clock mode is shared by the whole runtime, so it has to be switched back for the tests
    // below that run on the real clock.
    void SetUp() override { rt::UseSimulatedClock(true); }
    void TearDown() override { rt::UseSimulatedClock(false); }
};

TEST_F(SimulatedEventTest, TimedWaitEndsWhenTheClockReachesIt) {
    HANDLE h = CreateEventW(nullptr, false, false, nullptr);
    ASSERT_NE(h, nullptr);
    auto waiter = std::async(std::launch::async, [h] { return WaitForSingleObject(h, 100); });
    // The time-out counts from the moment the wait begins. If the clock moved before the waiter
    // was inside, its 100 ms would start at 99 and the last step of 1 ms would not end the wait.
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    rt::AdvanceClock(99);
    EXPECT_EQ(rt::SleepingThreads(), 1u) << "99 ms of 100 do not end the wait";
    rt::AdvanceClock(1);
    ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WAIT_TIMEOUT);
    EXPECT_EQ(rt::SleepingThreads(), 0u);
    EXPECT_TRUE(CloseHandle(h));
}

// The clock is not advanced in this test, so the signal is the only thing that can end the wait.
TEST_F(SimulatedEventTest, SignalEndsATimedWaitEarly) {
    HANDLE h = CreateEventW(nullptr, false, false, nullptr);
    ASSERT_NE(h, nullptr);
    auto waiter = std::async(std::launch::async, [h] { return WaitForSingleObject(h, 100); });
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    EXPECT_TRUE(SetEvent(h));
    ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << "the waiter consumed the signal";
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(SimulatedEventTest, AutoResetReleasesOneWaiterPerSet) {
    HANDLE h = CreateEventW(nullptr, false, false, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<std::future<DWORD>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(
            std::async(std::launch::async, [h] { return WaitForSingleObject(h, 1000); }));
    // All three have to be waiting before the set; a late one would start its 1000 ms after the
    // advance and never time out.
    ASSERT_TRUE(rt::WaitForSleepingThreads(3));
    EXPECT_TRUE(SetEvent(h));
    // The released thread may not have run yet when the clock passes its deadline. It must still
    // report the signal, so the release has to be settled by SetEvent and not when the thread
    // wakes up.
    rt::AdvanceClock(1000); // the rest time out
    std::vector<DWORD> results;
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(kHangBound), std::future_status::ready);
        results.push_back(w.get());
    }
    // Which of the three gets the signal is not fixed. Sorting removes that freedom: WAIT_OBJECT_0
    // is 0 and comes before WAIT_TIMEOUT.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<DWORD>{WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_TIMEOUT}));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(SimulatedEventTest, ManualResetReleasesEveryWaiterEvenIfResetAtOnce) {
    HANDLE h = CreateEventW(nullptr, true, false, nullptr);
    ASSERT_NE(h, nullptr);
    std::vector<std::future<DWORD>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(
            std::async(std::launch::async, [h] { return WaitForSingleObject(h, 1000); }));
    ASSERT_TRUE(rt::WaitForSleepingThreads(3));
    EXPECT_TRUE(SetEvent(h));
    // The reset can come before any of the waiters has woken. A wait that looked at the event's
    // state again on waking would find it unset and go back to sleep, and since the clock stands
    // still here it would never end.
    EXPECT_TRUE(ResetEvent(h));
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(kHangBound), std::future_status::ready);
        EXPECT_EQ(w.get(), WAIT_OBJECT_0);
    }
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(SimulatedEventTest, CloseUnderAWaiterEndsItsWaitWithoutFreeingUnderIt) {
    const size_t liveBefore = rt::LiveEvents();
    HANDLE h = CreateEventW(nullptr, true, false, nullptr);
    ASSERT_NE(h, nullptr);
    auto waiter = std::async(std::launch::async, [h] {
        DWORD result = WaitForSingleObject(h, 1000);
        // The last status belongs to a thread, so it has to be read on the waiter's thread and
        // carried back with the result.
        return std::make_pair(result, RtlGetLastNtStatus());
    });
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    EXPECT_TRUE(CloseHandle(h));
    // The waiter may still be inside its wait here, so the count must follow the handle and not
    // the memory the waiter is still using.
    EXPECT_EQ(rt::LiveEvents(), liveBefore) << "the handle is gone at once";
    ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
    auto [result, status] = waiter.get();
    EXPECT_EQ(result, WAIT_FAILED);
    EXPECT_EQ(status, STATUS_INVALID_HANDLE);
    // The handle stays invalid.
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(h));
}

TEST_F(SimulatedEventTest, SetThenCloseStillReleasesTheWaiter) {
    // The owner wakes a waiter and closes the event straight away.
    HANDLE h = CreateEventW(nullptr, false, false, nullptr);
    ASSERT_NE(h, nullptr);
    auto waiter = std::async(std::launch::async, [h] { return WaitForSingleObject(h, 1000); });
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    // The set decides the result before the close can. Without it the close would end the wait
    // with WAIT_FAILED, as in the test above.
    EXPECT_TRUE(SetEvent(h));
    EXPECT_TRUE(CloseHandle(h));
    ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
}

TEST(Event, RealClockTimeOut) {
    HANDLE h = CreateEventW(nullptr, false, false, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 5), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Event, InfiniteWaitEndsOnSet) {
    HANDLE h = CreateEventW(nullptr, false, false, nullptr);
    ASSERT_NE(h, nullptr);
    // An infinite wait has no deadline and cannot be watched through rt::SleepingThreads(). The
    // test needs no such check: if the set comes first, the auto-reset event stays signalled until
    // the waiter arrives and consumes it.
    auto waiter = std::async(std::launch::async, [h] { return WaitForSingleObject(h, INFINITE); });
    EXPECT_TRUE(SetEvent(h));
    ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(Event, BadHandlesAndNamedEventsAreRefused) {
    // A value that no creation returned. Refusing it means the runtime has to recognise its own
    // handles before it touches what they refer to.
    HANDLE bogus = reinterpret_cast<HANDLE>(0x4242);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(bogus));
    EXPECT_FALSE(ResetEvent(bogus));
    EXPECT_FALSE(CloseHandle(nullptr));
    const WCHAR name[] = {'e', 0};
    EXPECT_EQ(CreateEventW(nullptr, false, false, name), nullptr);
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_NOT_SUPPORTED);
}

TEST(Event, InjectedCreationFailureLeavesStatusForTheCaller) {
    const size_t liveBefore = rt::LiveEvents();
    // The count starts with the next creation: the first succeeds, the second fails with the given
    // status, and the third succeeds because the injector is spent.
    rt::FailEventCreationAfter(2, STATUS_NO_MEMORY);
    HANDLE first = CreateEventW(nullptr, true, false, nullptr);
    HANDLE second = CreateEventW(nullptr, true, false, nullptr);
    // Read before the third creation, so that this value shows what the failure itself left
    // behind.
    NTSTATUS left = RtlGetLastNtStatus();
    HANDLE third = CreateEventW(nullptr, true, false, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(left, STATUS_NO_MEMORY);
    EXPECT_NE(third, nullptr) << "only the Nth creation fails";
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_NO_MEMORY) << "success does not clear it";
    NTSTATUS otherThread = STATUS_SUCCESS;
    // A new thread starts with its own status, which is still STATUS_SUCCESS. The join makes the
    // captured variable ready to read.
    std::thread([&] { otherThread = RtlGetLastNtStatus(); }).join();
    EXPECT_EQ(otherThread, STATUS_SUCCESS) << "the status belongs to the failing thread";

    rt::FailEventCreationAfter(1); // default status
    EXPECT_EQ(CreateEventW(nullptr, false, false, nullptr), nullptr);
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_INSUFFICIENT_RESOURCES);

    // The two failed creations add nothing; the first and third events are the two still open.
    EXPECT_EQ(rt::LiveEvents(), liveBefore + 2);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(third));
    EXPECT_EQ(rt::LiveEvents(), liveBefore);
}

} // namespace
