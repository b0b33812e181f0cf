// The simulated clock: due order, Sleep and timed waits, what AdvanceClock
// waits for, and the same result on every run.
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kHangBound = std::chrono::seconds(60);

// What happened, in order, with the clock at each entry ("B@20").
struct Log {
    std::mutex m;
    std::vector<std::string> entries;
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lk(m);
        entries.push_back(what + "@" + std::to_string(rt::Now()));
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lk(m);
        return entries;
    }
};

class SimulatedClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rt::UseSimulatedClock(true);
        liveAtStart = rt::LiveBlocks();
    }
    void TearDown() override {
        for (HANDLE h : timers)
            TimerClose(h);
        rt::UseSimulatedClock(false);
        EXPECT_EQ(rt::LiveBlocks(), liveAtStart);
    }
    HANDLE NewTimer() {
        HANDLE h = nullptr;
        EXPECT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
        timers.push_back(h);
        return h;
    }
    std::vector<HANDLE> timers;
    size_t liveAtStart = 0;
};

// A named timer procedure that logs its name.
struct Named {
    Log* pLog;
    std::string name;
    static void Run(PVOID p) {
        auto* n = static_cast<Named*>(p);
        n->pLog->Add(n->name);
    }
};

TEST_F(SimulatedClockTest, StartsAtZeroAndMovesOnlyWhenAdvanced) {
    EXPECT_TRUE(rt::ClockIsSimulated());
    EXPECT_EQ(rt::Now(), 0u);
    Sleep(0); // yields; does not move the clock
    rt::AdvanceClock(25);
    EXPECT_EQ(rt::Now(), 25u);
    rt::AdvanceClock(0);
    EXPECT_EQ(rt::Now(), 25u);
}

TEST_F(SimulatedClockTest, TimersRunInDueOrderThenStartOrder) {
    Log log;
    Named a{&log, "A"}, b{&log, "B"}, c{&log, "C"}, d{&log, "D"}, e{&log, "E"};
    HANDLE ha = NewTimer(), hb = NewTimer(), hc = NewTimer(), hd = NewTimer(), he = NewTimer();
    TimerStart(ha, Named::Run, &a, 30);
    TimerStart(hb, Named::Run, &b, 10);
    TimerStart(hc, Named::Run, &c, 20);
    TimerStart(hd, Named::Run, &d, 20);
    TimerStart(he, Named::Run, &e, 20);
    TimerStart(hc, Named::Run, &c, 20); // restarted: now after D and E
    rt::AdvanceClock(15);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"B@10"}));
    EXPECT_EQ(rt::Now(), 15u);
    rt::AdvanceClock(85);
    // Complete as soon as AdvanceClock returns: no waiting needed.
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"B@10", "D@20", "E@20", "C@20", "A@30"}));
    EXPECT_EQ(rt::Now(), 100u);
}

TEST_F(SimulatedClockTest, SleepEndsWhenTheClockReachesIt) {
    auto sleeper = std::async(std::launch::async, [] {
        Sleep(50);
        return rt::Now();
    });
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    rt::AdvanceClock(49);
    EXPECT_EQ(rt::SleepingThreads(), 1u);
    rt::AdvanceClock(1);
    EXPECT_EQ(rt::SleepingThreads(), 0u) << "the woken sleeper has left its wait";
    ASSERT_EQ(sleeper.wait_for(kHangBound), std::future_status::ready);
    EXPECT_GE(sleeper.get(), 50u);
}

TEST_F(SimulatedClockTest, SleepersAndTimersShareOneTimeline) {
    // Two sleepers and a timer between them: one advance wakes the first
    // sleeper, runs the timer and leaves the second asleep.
    Log log;
    Named t{&log, "T"};
    TimerStart(NewTimer(), Named::Run, &t, 45);
    auto first = std::async(std::launch::async, [] { Sleep(30); });
    auto second = std::async(std::launch::async, [] { Sleep(60); });
    ASSERT_TRUE(rt::WaitForSleepingThreads(2));
    rt::AdvanceClock(50);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"T@45"}));
    EXPECT_EQ(rt::SleepingThreads(), 1u);
    ASSERT_EQ(first.wait_for(kHangBound), std::future_status::ready);
    rt::AdvanceClock(10);
    ASSERT_EQ(second.wait_for(kHangBound), std::future_status::ready);
}

TEST_F(SimulatedClockTest, ProcedureSleepsAndWaitsOnTheSameClock) {
    // A runs at 10 and sleeps 20 ms; B runs at 20 while A sleeps; A goes on at
    // 30 and waits on an event for 50 ms, which times out at 80.
    struct Sleepy {
        Log* pLog;
        HANDLE hEvent;
        DWORD waitResult = 0;
        static void Run(PVOID p) {
            auto* s = static_cast<Sleepy*>(p);
            s->pLog->Add("A begins");
            Sleep(20);
            s->pLog->Add("A woke");
            s->waitResult = WaitForSingleObject(s->hEvent, 50);
            s->pLog->Add("A waited");
        }
    };
    Log log;
    HANDLE event = CreateEventW(nullptr, false, false, nullptr);
    ASSERT_NE(event, nullptr);
    Sleepy a{&log, event};
    Named b{&log, "B"};
    TimerStart(NewTimer(), Sleepy::Run, &a, 10);
    TimerStart(NewTimer(), Named::Run, &b, 20);
    rt::AdvanceClock(100);
    EXPECT_EQ(log.Get(),
              (std::vector<std::string>{"A begins@10", "B@20", "A woke@30", "A waited@80"}));
    EXPECT_EQ(a.waitResult, WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(SimulatedClockTest, ProcedureBlockedOnTheCallersLockDoesNotDeadlockTheAdvance) {
    struct Instance {
        RTL_CRITICAL_SECTION lock;
        Log* pLog;
        static void Run(PVOID p) {
            auto* i = static_cast<Instance*>(p);
            (void)RtlEnterCriticalSection(&i->lock);
            i->pLog->Add("locked");
            (void)RtlLeaveCriticalSection(&i->lock);
        }
    };
    Log log;
    Instance instance{{}, &log};
    ASSERT_EQ(RtlInitializeCriticalSection(&instance.lock), STATUS_SUCCESS);
    Named later{&log, "later"};
    TimerStart(NewTimer(), Instance::Run, &instance, 10);
    TimerStart(NewTimer(), Named::Run, &later, 20);
    // The thread that holds the lock advances the clock: the blocked procedure
    // counts as settled, the next timer still runs, and the advance returns.
    auto holder = std::async(std::launch::async, [&] {
        (void)RtlEnterCriticalSection(&instance.lock);
        rt::AdvanceClock(30);
        std::vector<std::string> seen = log.Get();
        (void)RtlLeaveCriticalSection(&instance.lock);
        return seen;
    });
    ASSERT_EQ(holder.wait_for(kHangBound), std::future_status::ready) << "AdvanceClock deadlocked";
    EXPECT_EQ(holder.get(), (std::vector<std::string>{"later@20"}));
    rt::WaitForTimerProcedures(&instance);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"later@20", "locked@30"}));
    EXPECT_EQ(RtlDeleteCriticalSection(&instance.lock), STATUS_SUCCESS);
}

TEST_F(SimulatedClockTest, RestartingTheSimulatedClockKeepsWhatTimersHaveLeft) {
    Log log;
    Named t{&log, "T"};
    TimerStart(NewTimer(), Named::Run, &t, 100);
    rt::AdvanceClock(40);
    rt::UseSimulatedClock(true);
    EXPECT_EQ(rt::Now(), 0u);
    rt::AdvanceClock(59);
    EXPECT_TRUE(log.Get().empty());
    rt::AdvanceClock(1);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"T@60"}));
}

TEST_F(SimulatedClockTest, MisuseIsReportedNotHung) {
    rt::QuietAssertions(true);
    rt::ResetAssertionCount();
    struct Inside {
        static void Run(PVOID) { rt::AdvanceClock(10); }
    };
    TimerStart(NewTimer(), Inside::Run, nullptr, 5);
    rt::AdvanceClock(5);
    EXPECT_EQ(rt::AssertionCount(), 1u) << "AdvanceClock from a timer procedure";
    EXPECT_EQ(rt::Now(), 5u);
    rt::UseSimulatedClock(false);
    rt::AdvanceClock(10);
    EXPECT_EQ(rt::AssertionCount(), 2u) << "AdvanceClock on the real clock";
    rt::UseSimulatedClock(true);
    rt::ResetAssertionCount();
    rt::QuietAssertions(false);
}

// A scenario with ties, procedures that start other timers and sleep
// inside procedures: run it again and again, same log.
std::vector<std::string> RunScenario() {
    rt::UseSimulatedClock(true);
    Log log;
    struct Chain {
        Log* pLog;
        std::string name;
        HANDLE hSelf;
        HANDLE hEcho;
        Named echo;
        int left;
        static void Run(PVOID p) {
            auto* c = static_cast<Chain*>(p);
            c->pLog->Add(c->name);
            if (--c->left > 0) {
                TimerStart(c->hSelf, Run, p, 7);
                TimerStart(c->hEcho, Named::Run, &c->echo, 0); // due now, after what is due already
            }
            if (c->left == 2) {
                Sleep(5);
                c->pLog->Add(c->name + " woke");
            }
        }
    };
    HANDLE h[6];
    for (HANDLE& x : h)
        EXPECT_EQ(TimerCreate(0, &x), STATUS_SUCCESS);
    Chain a{&log, "a", h[0], h[1], Named{&log, "echo a"}, 4};
    Chain b{&log, "b", h[2], h[3], Named{&log, "echo b"}, 4};
    Named tick1{&log, "tick1"}, tick2{&log, "tick2"};
    TimerStart(h[0], Chain::Run, &a, 3);
    TimerStart(h[2], Chain::Run, &b, 3);
    TimerStart(h[4], Named::Run, &tick1, 10);
    TimerStart(h[5], Named::Run, &tick2, 10);
    rt::AdvanceClock(40);
    for (HANDLE x : h)
        TimerClose(x);
    rt::UseSimulatedClock(false);
    return log.Get();
}

TEST(SimulatedClockReplay, SameInputsSameOrderEveryRun) {
    // The ticks were started before the chains restarted, so they go first at
    // 10; the echoes of the second runs go while a and b sleep.
    const std::vector<std::string> expected = {
        "a@3",  "b@3",  "echo a@3",  "echo b@3",  "tick1@10",  "tick2@10",
        "a@10", "b@10", "echo a@10", "echo b@10", "a woke@15", "b woke@15",
        "a@17", "b@17", "echo a@17", "echo b@17", "a@24",      "b@24"};
    for (int run = 0; run < 20; ++run)
        ASSERT_EQ(RunScenario(), expected) << "run " << run;
}

} // namespace
