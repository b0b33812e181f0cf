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

// Limits in real time how long a test waits for something that should happen promptly; reaching it
// means a failure, not a slow success.
constexpr auto kHangBound = std::chrono::seconds(60);

// A counter a test can wait on.
struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int value = 0;
    // The waiting test can wake before this method has let go of the mutex. That is why real-clock
    // tests call rt::WaitForTimerProcedures before a counter used as a context leaves its scope.
    void Add() {
        std::lock_guard<std::mutex> lk(m);
        ++value;
        cv.notify_all();
    }
    int Get() {
        std::lock_guard<std::mutex> lk(m);
        return value;
    }
    // Satisfied by n or more, so it cannot show that there were no extra runs; tests that care
    // compare Get() afterwards. False means the bound passed first.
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
    // The gate stays open once opened, so a procedure that arrives late walks straight through.
    void Open() {
        std::lock_guard<std::mutex> lk(m);
        fOpen = true;
        cv.notify_all();
    }
    // Gives up after the bound without saying so, which keeps a failed test from holding a runtime
    // thread for ever.
    void Pass() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, kHangBound, [&] { return fOpen; });
    }
};

// The timer procedure for tests that care only about the number of runs; the context must be a
// Counter that outlives the run.
void Count(PVOID p) {
    static_cast<Counter*>(p)->Add();
}

// Runs f on another thread and says whether it came back (a hang guard: a
// call that must not wait would otherwise hang the whole test program).
template <class F> auto Returns(F f) {
    // The explicit launch policy guarantees a separate thread. A deferred call would run only
    // inside get(), and the bounded wait would guard nothing.
    auto done = std::async(std::launch::async, f);
    EXPECT_EQ(done.wait_for(kHangBound), std::future_status::ready) << "call did not return";
    return done.get();
}

// Runs timers on a clock that the test moves by hand. A timer holds a block until it is closed, so
// the count in TearDown catches any test that forgets TimerClose.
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
    // For Start, Cancel and Close the result tells whether a run was pending before the call.
    // Advance has no result and is listed as false, and the milliseconds matter only to Start and
    // Advance.
    struct Step {
        Op op;
        ULONG ms;
        bool result;
        int runs;
    };
    // In "restart replaces the due time" the second start moves the run from 100 to 20. The first
    // advance reaches 20 and runs it; the second reaches 120, past the old due time, and the count
    // must stay at 1. In "restart later postpones" the run moves from 10 to 30, so 29 ms give
    // nothing and one more gives the run.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"start idle, then pending",
         {{Start, 10, false, 0}, {Start, 10, true, 0}, {Advance, 10, false, 1}}},
        {"cancel pending, then idle",
         {{Start, 10, false, 0},
          {Cancel, 0, true, 0},
          {Cancel, 0, false, 0},
          {Advance, 50, false, 0}}},
        {"cancel after the run",
         {{Start, 5, false, 0}, {Advance, 5, false, 1}, {Cancel, 0, false, 1}}},
        {"start after the run is idle again",
         {{Start, 5, false, 0},
          {Advance, 5, false, 1},
          {Start, 5, false, 1},
          {Advance, 5, false, 2}}},
        {"restart replaces the due time",
         {{Start, 100, false, 0},
          {Start, 20, true, 0},
          {Advance, 20, false, 1},
          {Advance, 100, false, 1}}},
        {"restart later postpones",
         {{Start, 10, false, 0},
          {Start, 30, true, 0},
          {Advance, 29, false, 0},
          {Advance, 1, false, 1}}},
        {"zero period runs at the next advance", {{Start, 0, false, 0}, {Advance, 0, false, 1}}},
        {"close pending", {{Start, 10, false, 0}, {Close, 0, true, 0}, {Advance, 10, false, 0}}},
        {"close idle", {{Close, 0, false, 0}}},
        {"close after the run",
         {{Start, 1, false, 0}, {Advance, 1, false, 1}, {Close, 0, false, 1}}},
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
            case Start:
                result = TimerStart(h, Count, &runs, s.ms);
                break;
            case Cancel:
                result = TimerCancel(h);
                break;
            case Advance:
                // The run count is read right after this call without waiting, so the advance must
                // not return before the procedures that came due have finished.
                rt::AdvanceClock(s.ms);
                break;
            case Close:
                result = TimerClose(h);
                // Remembers that the handle is already invalid, so the cleanup after the loop
                // closes only timers that are still open.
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
    // True because the start above was still pending. The close takes that run away, which the
    // advance of 100 ms further down confirms with a count of 0.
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
        // Starts with the value the test does not want, so the final check passes only if the
        // procedure ran and stored false.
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
            // The owner field holds a thread id. Comparing it with the procedure's own id works
            // whether or not the test thread still holds the lock, so the outcome does not depend
            // on who is faster.
            probe->fOwnedLock = (DWORD)probe->pCs->OwningThread == GetCurrentThreadId();
            probe->done.Add();
        },
        &probe, 1));
    ASSERT_EQ(RtlLeaveCriticalSection(&cs), STATUS_SUCCESS);
    // The counter's mutex also orders the plain fields: the procedure writes them before Add, so
    // they can be read once this wait has succeeded.
    ASSERT_TRUE(probe.done.WaitFor(1));
    // The count rises while the procedure is still running. The probe lives on this stack, so the
    // test must not go on to its end before the procedure has left it.
    rt::WaitForTimerProcedures(&probe);
    EXPECT_NE(probe.thread, 0u);
    EXPECT_NE(probe.thread, GetCurrentThreadId());
    EXPECT_FALSE(probe.fOwnedLock);
    // False because a one-shot timer that has run has nothing pending.
    EXPECT_FALSE(TimerClose(h));
    EXPECT_EQ(RtlDeleteCriticalSection(&cs), STATUS_SUCCESS);
}

// A procedure that reports its start and then blocks until the test opens
// its gate.
struct BlockingRun {
    Counter started;
    Gate gate;
    Counter finished;
    // The order tells a test where the run is: started without finished means blocked at the gate,
    // and finished means past it.
    static void Procedure(PVOID p) {
        auto* run = static_cast<BlockingRun*>(p);
        run->started.Add();
        run->gate.Pass();
        run->finished.Add();
    }
};

TEST(RealClockTimer, CancelAndCloseDoNotWaitForARunAlreadyBegun) {
    BlockingRun run;
    Counter second;
    HANDLE h = nullptr;
    ASSERT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
    EXPECT_FALSE(TimerStart(h, BlockingRun::Procedure, &run, 0));
    // Until the procedure has begun, the timer could still be pending and the cancel below would
    // return true and remove the run.
    ASSERT_TRUE(run.started.WaitFor(1));
    // The run has begun and is blocked: nothing is pending any more.
    EXPECT_FALSE(Returns([h] { return TimerCancel(h); }));
    // Starting again while that run is still inside its procedure works, is
    // reported as idle, and its run is not held up by the blocked one.
    EXPECT_FALSE(Returns([&] { return TimerStart(h, Count, &second, 0); }));
    ASSERT_TRUE(second.WaitFor(1));
    // The first run is still behind its gate, which proves that the second one ran beside it and
    // not after it.
    EXPECT_EQ(run.finished.Get(), 0);
    EXPECT_FALSE(Returns([h] { return TimerClose(h); }));
    // The closed timer's run in progress finishes normally.
    run.gate.Open();
    ASSERT_TRUE(run.finished.WaitFor(1));
    // Both contexts live on this stack, and closing the timer did not wait for their runs, so each
    // has to be waited for by its own address.
    rt::WaitForTimerProcedures(&run);
    rt::WaitForTimerProcedures(&second);
}

// Many instances' procedures block at once, more than any fixed pool would
// hold; another instance's timer still runs. They block either on their
// instance lock, which the test holds, or on something the runtime cannot see.
TEST(RealClockTimer, BlockedProceduresDoNotHoldUpOtherInstances) {
    constexpr int kBlocked = 40;
    struct Instance {
        RTL_CRITICAL_SECTION lock;
        Gate* pGate = nullptr;
        HANDLE hTimer = nullptr;
        Counter entered;
    };
    // Counts after taking the lock, so the counter stays at 0 for as long as the test holds it.
    auto onLock = [](PVOID p) {
        auto* instance = static_cast<Instance*>(p);
        (void)RtlEnterCriticalSection(&instance->lock);
        instance->entered.Add();
        (void)RtlLeaveCriticalSection(&instance->lock);
    };
    // Counts before blocking, the reverse of the other procedure, so that the test can see that
    // the run has reached the gate.
    auto onGate = [](PVOID p) {
        auto* instance = static_cast<Instance*>(p);
        instance->entered.Add();
        instance->pGate->Pass();
    };
    for (bool fGate : {true, false}) {
        SCOPED_TRACE(fGate ? "blocked on a gate" : "blocked on the instance lock");
        Gate gate;
        // Built at its full size at once: the elements hold mutexes and cannot be moved, and their
        // addresses are handed to the timers as contexts.
        std::vector<Instance> blocked(kBlocked);
        for (Instance& i : blocked) {
            i.pGate = &gate;
            ASSERT_EQ(RtlInitializeCriticalSection(&i.lock), STATUS_SUCCESS);
            // Taken in both rounds, which lets the release below be the same for both; the gate
            // procedure never touches this lock.
            ASSERT_EQ(RtlEnterCriticalSection(&i.lock), STATUS_SUCCESS);
            ASSERT_EQ(TimerCreate(0, &i.hTimer), STATUS_SUCCESS);
            // The plus sign turns each lambda into a plain function pointer. The two lambdas have
            // different types, and the conditional needs a common one.
            EXPECT_FALSE(TimerStart(i.hTimer, fGate ? +onGate : +onLock, &i, 0));
        }
        if (fGate) {
            for (Instance& i : blocked)
                ASSERT_TRUE(i.entered.WaitFor(1)) << "every gate run needs its own thread";
        }
        Counter ran;
        HANDLE hFree = nullptr;
        ASSERT_EQ(TimerCreate(0, &hFree), STATUS_SUCCESS);
        EXPECT_FALSE(TimerStart(hFree, Count, &ran, 1));
        // The point of the test: this run gets through while the 40 others cannot finish, since
        // neither the gate nor the locks have been released yet.
        ASSERT_TRUE(ran.WaitFor(1));
        if (!fGate) {
            // Procedures waiting for a lock give no sign that they have started, so all that can
            // be checked is that none got past it.
            for (Instance& i : blocked)
                EXPECT_EQ(i.entered.Get(), 0);
        }
        gate.Open();
        for (Instance& i : blocked)
            ASSERT_EQ(RtlLeaveCriticalSection(&i.lock), STATUS_SUCCESS);
        for (Instance& i : blocked) {
            ASSERT_TRUE(i.entered.WaitFor(1));
            // The procedure may still be leaving the lock after it has counted. Deleting the lock
            // or the instance before the run has ended would pull both away from under it.
            rt::WaitForTimerProcedures(&i);
            EXPECT_FALSE(TimerClose(i.hTimer));
            EXPECT_EQ(RtlDeleteCriticalSection(&i.lock), STATUS_SUCCESS);
        }
        rt::WaitForTimerProcedures(&ran);
        EXPECT_FALSE(TimerClose(hFree));
    }
}

TEST(RealClockTimer, WaitForTimerProceduresWaitsForTheRunOfThatContext) {
    BlockingRun run;
    HANDLE h = nullptr;
    ASSERT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
    // Serves only as an address that no timer was started with, so a wait for it must find nothing
    // to wait for.
    int other = 0;
    Returns([&] {
        rt::WaitForTimerProcedures(&other);
        return 0;
    }); // nothing running: at once
    EXPECT_FALSE(TimerStart(h, BlockingRun::Procedure, &run, 0));
    ASSERT_TRUE(run.started.WaitFor(1));
    Returns([&] {
        rt::WaitForTimerProcedures(&other);
        return 0;
    }); // another context: at once
    // The waiter reads the counter as soon as its wait returns, so 1 proves that the procedure had
    // finished by then. This holds whether it begins to wait before or after the gate opens.
    auto waiter = std::async(std::launch::async, [&] {
        rt::WaitForTimerProcedures(&run);
        return run.finished.Get();
    });
    run.gate.Open();
    ASSERT_EQ(waiter.wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1) << "returned before the procedure had finished";
    EXPECT_FALSE(TimerClose(h));
}

TEST(RealClockTimer, ProcedureMayWaitForItsOwnContext) {
    // Teardown code run from a timer procedure must not wait for itself.
    struct Self {
        Counter done;
    } self;
    HANDLE h = nullptr;
    ASSERT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
    EXPECT_FALSE(TimerStart(
        h,
        [](PVOID p) {
            // The run asking here is itself a run of this context. If it were included in the
            // wait, Add would not be reached and the test would fail at the hang bound.
            rt::WaitForTimerProcedures(p);
            static_cast<Self*>(p)->done.Add();
        },
        &self, 0));
    ASSERT_TRUE(self.done.WaitFor(1));
    rt::WaitForTimerProcedures(&self);
    EXPECT_FALSE(TimerClose(h));
}

// Counts the threads of this process.
size_t ProcessThreads() {
    size_t n = 0;
    // Linux lists one directory entry per thread here. If the directory cannot be opened the
    // result stays 0, which no running process can have, so the caller takes it to mean that
    // counting is not possible.
    if (DIR* d = opendir("/proc/self/task")) {
        // Thread entries are numbers; the test on the first character leaves out "." and "..".
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(RealClockTimer, ThousandsOfArmedTimersNeedNoThreadEach) {
    constexpr int kTimers = 5000;
    if (ProcessThreads() == 0)
        GTEST_SKIP() << "no /proc/self/task to count threads";
    const size_t liveBefore = rt::LiveBlocks();
    std::vector<HANDLE> timers(kTimers);
    Counter runs;
    for (HANDLE& h : timers)
        ASSERT_EQ(TimerCreate(0, &h), STATUS_SUCCESS);
    // Armed far out first: arming starts no threads (the first timer of the
    // process may start the dispatcher).
    const size_t threadsBefore = ProcessThreads();
    // The period is one hour in milliseconds, so none of these timers comes due while the threads
    // are being counted.
    for (HANDLE h : timers)
        EXPECT_FALSE(TimerStart(h, Count, &runs, 3600 * 1000));
    EXPECT_LE(ProcessThreads(), threadsBefore + 1);
    EXPECT_EQ(rt::LiveBlocks(), liveBefore + kTimers);
    // Rearmed to expire now: every one runs once.
    for (HANDLE h : timers)
        EXPECT_TRUE(TimerStart(h, Count, &runs, 1));
    // Returns once 5000 runs are counted. The exact comparison comes after the wait for procedures
    // still running, so that an extra run would show up as well.
    ASSERT_TRUE(runs.WaitFor(kTimers));
    rt::WaitForTimerProcedures(&runs);
    EXPECT_EQ(runs.Get(), kTimers);
    for (HANDLE h : timers)
        EXPECT_FALSE(TimerClose(h));
    EXPECT_EQ(rt::LiveBlocks(), liveBefore);
}

TEST_F(SimulatedTimerTest, ThousandsOfTimersRunInDueOrder) {
    constexpr int kTimers = 5000;
    struct Log {
        std::mutex m;
        std::vector<uint64_t> dues;
    } log;
    struct Arm {
        Log* pLog;
        uint64_t due;
    };
    std::vector<Arm> arms(kTimers);
    std::vector<HANDLE> timers(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        // 7919 shares no factor with 5000, so the remainders hit each value from 0 to 4999 once.
        // The first dues are 1, 2920 and 839, which means the timers are armed far out of order;
        // the largest product is below 40 million and fits an int.
        arms[i] = Arm{&log, uint64_t((i * 7919) % kTimers + 1)}; // a permutation of 1..5000
        ASSERT_EQ(TimerCreate(0, &timers[i]), STATUS_SUCCESS);
        EXPECT_FALSE(TimerStart(
            timers[i],
            [](PVOID p) {
                auto* arm = static_cast<Arm*>(p);
                std::lock_guard<std::mutex> lk(arm->pLog->m);
                // Logs the clock as the procedure sees it. The single advance below covers 5000
                // ms, so the clock has to stop at each due time on the way instead of jumping to
                // the end.
                arm->pLog->dues.push_back(rt::Now());
                EXPECT_EQ(rt::Now(), arm->due);
            },
            &arms[i], ULONG(arms[i].due)));
    }
    // The dues equal the periods because the simulated clock reads 0 while the timers are armed.
    // The log must then read 1, 2, 3 and so on up to 5000.
    rt::AdvanceClock(kTimers);
    std::vector<uint64_t> expected(kTimers);
    for (int i = 0; i < kTimers; ++i)
        expected[i] = uint64_t(i + 1);
    EXPECT_EQ(log.dues, expected);
    for (HANDLE h : timers)
        EXPECT_FALSE(TimerClose(h));
}

TEST_F(SimulatedTimerTest, ProcedureRestartsItsOwnTimer) {
    struct Self {
        HANDLE h = nullptr;
        std::vector<uint64_t> times;
        std::vector<bool> restartResults;
    } self;
    ASSERT_EQ(TimerCreate(0, &self.h), STATUS_SUCCESS);
    // A null procedure is refused; the real one restarts itself.
    EXPECT_FALSE(TimerStart(self.h, nullptr, &self, 10));
    EXPECT_FALSE(TimerCancel(self.h)) << "a refused start arms nothing";
    // A static member function can name itself when it restarts the timer, which a lambda without
    // captures cannot do.
    struct Restarter {
        static void Run(PVOID p) {
            auto* self = static_cast<Self*>(p);
            self->times.push_back(rt::Now());
            // The time is logged before the size is checked, so runs one to four restart the timer
            // and the fifth does not: five times, but four restart results.
            if (self->times.size() < 5)
                self->restartResults.push_back(TimerStart(self->h, Run, p, 10) != 0);
        }
    };
    EXPECT_FALSE(TimerStart(self.h, Restarter::Run, &self, 10));
    // One advance has to pick up timers armed while it is under way: the run at 10 arms 20, and so
    // on to 50. The remaining 50 ms pass with nothing pending, which is why the close below
    // returns false.
    rt::AdvanceClock(100);
    EXPECT_EQ(self.times, (std::vector<uint64_t>{10, 20, 30, 40, 50}));
    EXPECT_EQ(self.restartResults, (std::vector<bool>{false, false, false, false}))
        << "a start from inside the run finds the timer idle";
    EXPECT_FALSE(TimerClose(self.h));
}

} // namespace
