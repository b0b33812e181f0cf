// Virtual channel writes: window and delay flow control with both locks
// released while a writer waits, channel flushes that cancel a waiting write,
// and the writers a close or a broken line must release.
#include "support/lifecycle.h"
#include "support/fixture.h"

#include "wd/common/callup.h"
#include "wd/common/wdapi.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace wdtest;

namespace {

// An open, connected instance whose channel data shows in the PD's stream.
struct ChannelInstance : RawInstance {
    explicit ChannelInstance(const RawOptions& Options = {}) : RawInstance(Options) {
        if (pWd)
            pWd->pAppendVirtualData = AppendChannelData;
    }
    USHORT Credit(ULONG Channel) {
        PdWdLock Guard(pWd);
        return pWd->Virtual[Channel].FlowDescriptor.FlowCredit;
    }
    LONG Busy() {
        PdWdLock Guard(pWd);
        return Host.Load.BusyCount;
    }
};

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

} // namespace

// Window 100, credit 100: 60 goes, the next 60 waits; a flush of the channel
// wakes it and cancels it; the next 60 goes and leaves 40.
TEST(VirtualWindow, FlushWakesAndCancelsTheWaitingWrite) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetWindowFlow(I.pWd, 5, 100, 100);
    TraceCapture Trace(TRACE_BUFFER);

    EXPECT_EQ(VirtualWrite(I.pWd, 5, Repeat('A', 60)), STATUS_SUCCESS);
    EXPECT_EQ(I.Credit(5), 40);
    {
        ChannelWriter Second(I.pWd, 5, Repeat('B', 60));
        ASSERT_TRUE(WaitForWaitingWriters(I.pWd, 5, 1));
        EXPECT_FALSE(Second.Done());
        EXPECT_EQ(I.Busy(), 1) << "the waiting writer holds a busy reference";
        EXPECT_EQ(Trace.Count("WdVirtualWrite: block, bc 60, win 40\n"), 1u);

        (void)FlushChannel(I.pWd, 5);
        ASSERT_TRUE(Second.WaitDone());
        EXPECT_EQ(Second.Status(), STATUS_SUCCESS);
    }
    EXPECT_EQ(I.Credit(5), 100);
    EXPECT_EQ(VirtualWrite(I.pWd, 5, Repeat('C', 60)), STATUS_SUCCESS);
    EXPECT_EQ(I.Credit(5), 40);

    EXPECT_BYTES(I.Written(), ChannelBytes(5, Repeat('A', 60)) + ChannelBytes(5, Repeat('C', 60)));
    EXPECT_EQ(I.Busy(), 0);
}

// A flush cancels the write waiting on the channel even when a newer write
// of the channel runs, under the same locks, before the waiter looks: the
// stream is the first write and the newer one, never the cancelled one after
// them.
TEST(VirtualWindow, FlushCancelsTheWaiterEvenWhenANewerWriteRunsFirst) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetWindowFlow(I.pWd, 5, 100, 100);

    EXPECT_EQ(VirtualWrite(I.pWd, 5, Repeat('A', 60)), STATUS_SUCCESS);
    {
        ChannelWriter B(I.pWd, 5, Repeat('B', 60));
        ASSERT_TRUE(WaitForWaitingWriters(I.pWd, 5, 1));
        {
            Locks Guard(I.pWd); // B cannot run before both are done
            (void)FlushChannel(I.pWd, 5);
            EXPECT_EQ(VirtualWrite(I.pWd, 5, Repeat('C', 30)), STATUS_SUCCESS);
        }
        ASSERT_TRUE(B.WaitDone());
        EXPECT_EQ(B.Status(), STATUS_SUCCESS);
    }
    EXPECT_BYTES(I.Written(), ChannelBytes(5, Repeat('A', 60)) + ChannelBytes(5, Repeat('C', 30)));
    EXPECT_EQ(I.Credit(5), 70);
    EXPECT_EQ(I.Busy(), 0);
}

// A write larger than the window can never fit: refused at once, no wait.
TEST(VirtualWindow, WriteLargerThanTheWindowOverflows) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetWindowFlow(I.pWd, 5, 100, 100);
    TraceCapture Trace(TRACE_BUFFER | TRACE_LOCK);

    EXPECT_EQ(VirtualWrite(I.pWd, 5, Repeat('X', 101)), STATUS_BUFFER_OVERFLOW);

    EXPECT_EQ(I.Credit(5), 100);
    EXPECT_EQ(Trace.CountContaining("block"), 0u);
    EXPECT_EQ(Trace.CountContaining("UNLOCK"), 0u);
    EXPECT_BYTES(I.Written(), "");
}

// A flush marks only its own channel: the writer of channel 5 keeps waiting
// through a flush of channel 3 and writes its data once it has credit.
TEST(VirtualWindow, FlushOfAnotherChannelDoesNotCancel) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetWindowFlow(I.pWd, 3, 100, 100);
    SetWindowFlow(I.pWd, 5, 10, 0);

    ChannelWriter Writer(I.pWd, 5, "five");
    ASSERT_TRUE(WaitForWaitingWriters(I.pWd, 5, 1));
    (void)FlushChannel(I.pWd, 3);
    {
        PdWdLock Guard(I.pWd);
        EXPECT_EQ(I.pWd->VirtualFlushMask, 1u << 3);
        EXPECT_EQ(I.pWd->VirtualWaiterCount[5], 1u);
        // Credit arrives for channel 5 without a flush of it.
        I.pWd->Virtual[5].FlowDescriptor.FlowCredit = 10;
        SetEvent(I.pWd->Virtual[5].hFlowEvent);
    }
    ASSERT_TRUE(Writer.WaitDone());
    EXPECT_EQ(Writer.Status(), STATUS_SUCCESS);
    EXPECT_BYTES(I.Written(), ChannelBytes(5, "five"));
    EXPECT_EQ(I.Credit(5), 6);
}

// Several writers on one window channel: the event is auto-reset, so each
// flush releases one of them.
TEST(VirtualWindow, EachFlushReleasesOneWriter) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetWindowFlow(I.pWd, 2, 50, 0);

    ChannelWriter First(I.pWd, 2, "one");
    ChannelWriter Second(I.pWd, 2, "two");
    ASSERT_TRUE(WaitForWaitingWriters(I.pWd, 2, 2));

    (void)FlushChannel(I.pWd, 2);
    ASSERT_TRUE(WaitFor([&] { return First.Done() || Second.Done(); }));
    EXPECT_EQ(WaitingWriters(I.pWd, 2), 1u) << "one flush released both writers";
    EXPECT_FALSE(First.Done() && Second.Done());

    (void)FlushChannel(I.pWd, 2);
    ASSERT_TRUE(First.WaitDone());
    ASSERT_TRUE(Second.WaitDone());
    EXPECT_EQ(First.Status(), STATUS_SUCCESS);
    EXPECT_EQ(Second.Status(), STATUS_SUCCESS);
    EXPECT_BYTES(I.Written(), ""); // both were cancelled by the flushes
    EXPECT_EQ(I.Busy(), 0);
}

// A delay channel waits before every write with both locks released; the
// host's other requests run meanwhile.
TEST(VirtualDelay, WaitsWithTheLocksReleased) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetDelayFlow(I.pWd, 7, 50);
    TraceCapture Trace(TRACE_LOCK);

    ChannelWriter Writer(I.pWd, 7, "late");
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    {
        Locks Guard(I.pWd); // free for the host while the writer waits
        EXPECT_EQ(I.Host.Load.BusyCount, 1);
        EXPECT_FALSE(Writer.Done());
    }
    rt::AdvanceClock(50);
    ASSERT_TRUE(Writer.WaitDone());
    EXPECT_EQ(Writer.Status(), STATUS_SUCCESS);
    EXPECT_BYTES(I.Written(), ChannelBytes(7, "late"));

    // Inner lock released first, outer lock taken first.
    EXPECT_EQ(Trace.Lines(), (std::vector<std::string>{
                                 "UNLOCK: pWd->pPdWdCritSec\n",
                                 "UNLOCK: pWd->pIoCritSec\n",
                                 "LOCK:   pWd->pIoCritSec\n",
                                 "LOCK:   pWd->pPdWdCritSec\n",
                             }));
    EXPECT_EQ(I.Busy(), 0);
}

// A delay of 0 is no delay: the write goes at once and the locks stay held.
TEST(VirtualDelay, ZeroDelayWritesAtOnce) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetDelayFlow(I.pWd, 7, 0);
    TraceCapture Trace(TRACE_LOCK);

    EXPECT_EQ(VirtualWrite(I.pWd, 7, "now"), STATUS_SUCCESS);

    EXPECT_BYTES(I.Written(), ChannelBytes(7, "now"));
    EXPECT_TRUE(Trace.Lines().empty());
    EXPECT_EQ(I.pWd->Virtual[7].hFlowEvent, nullptr);
}

// A delay no client can mean (0xFFFFFFFF would be a wait without end for
// every write) is cut to ten seconds.
TEST(VirtualDelay, UnboundedDelayIsCutToTenSeconds) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetDelayFlow(I.pWd, 7, 0xFFFFFFFFu);
    TraceCapture Trace(TRACE_BUFFER);

    ChannelWriter Writer(I.pWd, 7, "late");
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    rt::AdvanceClock(9999);
    EXPECT_FALSE(Writer.Done());
    rt::AdvanceClock(1);
    ASSERT_TRUE(Writer.WaitDone());
    EXPECT_EQ(Writer.Status(), STATUS_SUCCESS);
    EXPECT_BYTES(I.Written(), ChannelBytes(7, "late"));
    EXPECT_EQ(Trace.Count("WdVirtualWrite: delay 4294967295 cut to 10000\n"), 1u);
}

// A flush of a delay channel during the wait cancels the write.
TEST(VirtualDelay, FlushDuringTheDelayDropsTheData) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetDelayFlow(I.pWd, 7, 50);

    ChannelWriter Writer(I.pWd, 7, "dropped");
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    (void)FlushChannel(I.pWd, 7);
    rt::AdvanceClock(50);
    ASSERT_TRUE(Writer.WaitDone());
    EXPECT_EQ(Writer.Status(), STATUS_SUCCESS);
    EXPECT_BYTES(I.Written(), "");
}

// Only channel 9 may be written in a restricted session; the others are
// dropped without touching the channel's state.
TEST(VirtualWrite, RestrictedSessionWritesOnlyChannelNine) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    I.pWd->Flags |= WDF_RESTRICTED;
    I.pWd->VirtualFlushMask = 1u << 8;
    SetWindowFlow(I.pWd, 8, 100, 100);

    EXPECT_EQ(VirtualWrite(I.pWd, 8, "eight"), STATUS_SUCCESS);
    EXPECT_EQ(VirtualWrite(I.pWd, 9, "nine"), STATUS_SUCCESS);

    EXPECT_BYTES(I.Written(), ChannelBytes(9, "nine"));
    EXPECT_EQ(I.pWd->VirtualFlushMask, 1u << 8);
    EXPECT_EQ(I.Credit(8), 100);
}

// After a key release, a flushing write on channel 9 goes out at once and
// uses up fFlushNow; on another channel it waits for the delay.
TEST(VirtualWrite, FlushNowAppliesToChannelNineOnly) {
    struct Case {
        ULONG Channel;
        bool fWrittenAtOnce;
        bool fFlushNowAfter;
    };
    for (Case c : {Case{9, true, false}, Case{8, false, true}}) {
        SCOPED_TRACE("channel " + std::to_string(c.Channel));
        RawOptions Options;
        Options.OutBufDelay = 100;
        ChannelInstance I(Options);
        ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
        I.pWd->Flags |= WDF_FLUSH_NOW;

        EXPECT_EQ(VirtualWrite(I.pWd, c.Channel, "data", 1 /* flush */, 0), STATUS_SUCCESS);

        std::string Expected = ChannelBytes(c.Channel, "data");
        EXPECT_BYTES(I.Written(), c.fWrittenAtOnce ? Expected : "");
        {
            PdWdLock Guard(I.pWd);
            EXPECT_EQ((I.pWd->Flags & WDF_FLUSH_NOW) != 0, c.fFlushNowAfter);
            EXPECT_EQ(I.pWd->OutBufTimerArmed, c.fWrittenAtOnce ? 0 : 1);
        }
        rt::AdvanceClock(100);
        EXPECT_BYTES(I.Written(), Expected);
    }
}

// Requests the instance cannot serve change nothing.
TEST(VirtualWrite, RefusedRequests) {
    struct Case {
        const char* Name;
        ULONG Channel;
        bool fConnected;
        NTSTATUS Expected;
    };
    const Case Cases[] = {
        {"channel 32", 32, true, STATUS_INVALID_PARAMETER},
        {"channel 0xFFFFFFFF", 0xFFFFFFFFu, true, STATUS_INVALID_PARAMETER},
        {"not connected", 5, false, STATUS_CTX_CLOSE_PENDING},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        ChannelInstance I;
        ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
        if (!c.fConnected)
            I.pWd->Flags &= ~WDF_CONNECTED;
        I.pWd->VirtualFlushMask = 0xFFFFFFFFu;
        AssertionWatch Watch;

        EXPECT_EQ(VirtualWrite(I.pWd, c.Channel, "data"), c.Expected);

        EXPECT_EQ(I.pWd->VirtualFlushMask, 0xFFFFFFFFu);
        EXPECT_BYTES(I.Written(), "");
        EXPECT_EQ(Watch.Count(), 0u);
    }
}

// A writer holding a host lock twice could not free it by leaving it once:
// the wait would stall the session or never end. It is refused before
// anything changes, with a trace.
TEST(VirtualWrite, LocksHeldTwiceRefuseTheWait) {
    struct Case {
        const char* Name;
        bool fWindow;
        bool fIoTwice; // else the PD/WD lock
    };
    const Case Cases[] = {
        {"window, I/O lock twice", true, true},
        {"window, PD/WD lock twice", true, false},
        {"delay, I/O lock twice", false, true},
        {"delay, PD/WD lock twice", false, false},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        ChannelInstance I;
        ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
        if (c.fWindow)
            SetWindowFlow(I.pWd, 5, 100, 2); // the write of 4 must wait
        else
            SetDelayFlow(I.pWd, 5, 50);
        TraceCapture Trace(TRACE_ERROR | TRACE_LOCK);
        {
            Locks Guard(I.pWd);
            PRTL_CRITICAL_SECTION pAgain = c.fIoTwice ? I.pWd->pIoCritSec : I.pWd->pPdWdCritSec;
            RtlEnterCriticalSection(pAgain);
            WDVIRTUALWRITE Write{5, const_cast<char*>("data"), 4, 0, 1};
            EXPECT_EQ(WdVirtualWrite(I.pWd, &Write), STATUS_IO_TIMEOUT);
            RtlLeaveCriticalSection(pAgain);
        }
        EXPECT_EQ(Trace.CountContaining("cannot wait"), 1u);
        EXPECT_EQ(Trace.CountContaining("UNLOCK"), 0u);
        EXPECT_BYTES(I.Written(), "");
        EXPECT_EQ(I.Credit(5), c.fWindow ? 2 : 0);
        EXPECT_EQ(I.Busy(), 0);
        EXPECT_EQ(I.Host.IoCritSec.RecursionCount, 0);
        EXPECT_EQ(I.Host.PdWdCritSec.RecursionCount, 0);
    }
}

// A channel device procedure that fails: the credit is used up, no flush.
TEST(VirtualWrite, DeviceProcedureFailureIsReturned) {
    RawInstance I; // the default channel procedure: not supported
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetWindowFlow(I.pWd, 4, 100, 100);
    TraceCapture Trace(TRACE_RESULT);

    EXPECT_EQ(VirtualWrite(I.pWd, 4, Repeat('x', 30)), STATUS_NOT_SUPPORTED);

    EXPECT_EQ(I.pWd->Virtual[4].FlowDescriptor.FlowCredit, 70);
    EXPECT_EQ(I.Pd.WriteCount(), 0u);
    EXPECT_EQ(Trace.Count("WdVirtualWrite: bc 30, Status=0xc00000bb\n"), 1u);
}

// A broken line releases every waiting writer of every channel, window and
// delay alike, and each of them gives up.
TEST(VirtualRelease, BrokenLineReleasesEveryWaitingWriter) {
    ChannelInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    SetWindowFlow(I.pWd, 4, 10, 0);
    SetDelayFlow(I.pWd, 6, 0xFFFFFFFFu); // would never end by itself

    ChannelWriter Window1(I.pWd, 4, "w1");
    ChannelWriter Window2(I.pWd, 4, "w2");
    ChannelWriter Window3(I.pWd, 4, "w3");
    ChannelWriter Delay(I.pWd, 6, "d");
    ASSERT_TRUE(WaitForWaitingWriters(I.pWd, 4, 3));
    ASSERT_TRUE(WaitForWaitingWriters(I.pWd, 6, 1));

    {
        PdWdLock Guard(I.pWd); // the PD's thread
        WdBrokenProcedure(I.pWd);
    }
    for (ChannelWriter* w : {&Window1, &Window2, &Window3, &Delay}) {
        ASSERT_TRUE(w->WaitDone());
        EXPECT_EQ(w->Status(), STATUS_CTX_CLOSE_PENDING);
    }
    EXPECT_BYTES(I.Written(), "");
    EXPECT_EQ(I.Busy(), 0);
    EXPECT_EQ(I.Host.BrokenCalls(), std::vector<ULONG>{0});
}

// A close releases every waiting writer too. The channel's event stays open
// while a writer may still wait on it and is closed by the last one to leave.
TEST(VirtualRelease, CloseReleasesEveryWriterAndTheLastClosesTheEvent) {
    Session S;
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    size_t EventsAtClose = 0;
    {
        Locks Guard(S.pWd);
        SetWindowFlow(S.pWd, 4, 10, 0);
        SetDelayFlow(S.pWd, 6, 0xFFFFFFFFu);
    }
    {
        ChannelWriter Window1(S.pWd, 4, "w1");
        ChannelWriter Window2(S.pWd, 4, "w2");
        ChannelWriter Delay(S.pWd, 6, "d");
        ASSERT_TRUE(WaitForWaitingWriters(S.pWd, 4, 2));
        ASSERT_TRUE(WaitForWaitingWriters(S.pWd, 6, 1));

        {
            Locks Guard(S.pWd); // the writers cannot leave before this is let go
            EXPECT_EQ(S.Close(), STATUS_SUCCESS);
            EXPECT_NE(S.pWd->Virtual[4].hFlowEvent, nullptr);
            EXPECT_NE(S.pWd->Virtual[6].hFlowEvent, nullptr);
            EventsAtClose = rt::LiveEvents();
        }
        for (ChannelWriter* w : {&Window1, &Window2, &Delay}) {
            ASSERT_TRUE(w->WaitDone());
            EXPECT_EQ(w->Status(), STATUS_CTX_CLOSE_PENDING);
        }
    }
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->Virtual[4].hFlowEvent, nullptr);
    EXPECT_EQ(S.pWd->Virtual[6].hFlowEvent, nullptr);
    EXPECT_EQ(S.pWd->VirtualCloseMask, 0u);
    EXPECT_EQ(rt::LiveEvents(), EventsAtClose - 2);
    EXPECT_EQ(S.Host.Load.BusyCount, 0);
}

// A close that found a writer waiting does not refuse the next session's
// writers: one that must wait on the channel while the closed session's
// writer is still leaving waits as usual and writes once it has credit.
TEST(VirtualRelease, NextSessionsWriterWaitsWhileTheClosedSessionsWriterLeaves) {
    Session S;
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    {
        Locks Guard(S.pWd);
        S.pWd->pAppendVirtualData = AppendChannelData;
        SetWindowFlow(S.pWd, 4, 10, 0);
    }
    ChannelWriter Old(S.pWd, 4, "old");
    ASSERT_TRUE(WaitForWaitingWriters(S.pWd, 4, 1));

    std::atomic<bool> fNewReturned{false};
    std::thread Credit;
    NTSTATUS NewStatus;
    {
        // The old writer is released by the close but cannot leave before
        // the new session's writer gives up the locks in its own wait.
        Locks Guard(S.pWd);
        ASSERT_EQ(S.Close(), STATUS_SUCCESS);
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        ASSERT_EQ(S.Set(WdSetConnected, nullptr, 0), STATUS_SUCCESS);
        S.pWd->pAppendVirtualData = AppendChannelData;
        SetWindowFlow(S.pWd, 4, 10, 0);
        S.Pd.ClearRecord();
        // Credit for the new writer once the old one has gone.
        Credit = std::thread([&] {
            EXPECT_TRUE(Old.WaitDone());
            EXPECT_TRUE(WaitFor([&] { return fNewReturned || WaitingWriters(S.pWd, 4) == 1; }));
            Locks Guard(S.pWd);
            if (fNewReturned)
                return;
            S.pWd->Virtual[4].FlowDescriptor.FlowCredit = 10;
            SetEvent(S.pWd->Virtual[4].hFlowEvent);
        });
        WDVIRTUALWRITE Write{4, const_cast<char*>("new"), 3, 0, 1};
        NewStatus = WdVirtualWrite(S.pWd, &Write);
        fNewReturned = true;
    }
    Credit.join();
    EXPECT_EQ(Old.Status(), STATUS_CTX_CLOSE_PENDING);
    EXPECT_EQ(NewStatus, STATUS_SUCCESS);
    std::string Written = S.Pd.Written(); // the new session's first flush also places the cursor
    EXPECT_EQ(Written.rfind(ChannelBytes(4, "new"), 0), 0u) << Printable(Written);
    EXPECT_EQ(Written.find("old"), std::string::npos) << Printable(Written);
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->VirtualWaiterCount[4], 0u);
    EXPECT_EQ(S.pWd->Virtual[4].hFlowEvent, nullptr) << "the last writer to leave closes it";
    EXPECT_EQ(S.Host.Load.BusyCount, 0);
}

// Closes that find several writers waiting, with the next session's writers
// arriving while the closed one's are still leaving, many times over: every
// closed session's writer gives up, every new one waits until a flush of its
// own session releases it, and nothing is left busy or open.
TEST(VirtualRelease, WritersOfClosedAndNewSessionsShareTheChannelManyTimes) {
    constexpr int kLives = 20;
    constexpr ULONG kOld = 3, kNew = 2;
    Session S;
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    size_t EventsAtStart = rt::LiveEvents();
    {
        Locks Guard(S.pWd);
        S.pWd->pAppendVirtualData = AppendChannelData;
        SetWindowFlow(S.pWd, 4, 10, 0);
    }
    for (int Life = 0; Life < kLives; Life++) {
        SCOPED_TRACE("life " + std::to_string(Life));
        std::vector<std::unique_ptr<ChannelWriter>> Old, New;
        for (ULONG i = 0; i < kOld; i++)
            Old.push_back(std::make_unique<ChannelWriter>(S.pWd, 4, "old"));
        ASSERT_TRUE(WaitForWaitingWriters(S.pWd, 4, kOld));
        {
            Locks Guard(S.pWd);
            ASSERT_EQ(S.Close(), STATUS_SUCCESS);
            ASSERT_EQ(S.Open(), STATUS_SUCCESS);
            ASSERT_EQ(S.Set(WdSetConnected, nullptr, 0), STATUS_SUCCESS);
            S.pWd->pAppendVirtualData = AppendChannelData;
            SetWindowFlow(S.pWd, 4, 10, 0);
            // They start now and meet the old writers on their way out.
            for (ULONG i = 0; i < kNew; i++)
                New.push_back(std::make_unique<ChannelWriter>(S.pWd, 4, "new"));
        }
        for (auto& w : Old) {
            ASSERT_TRUE(w->WaitDone());
            EXPECT_EQ(w->Status(), STATUS_CTX_CLOSE_PENDING);
        }
        ASSERT_TRUE(WaitForWaitingWriters(S.pWd, 4, kNew));
        for (ULONG Left = kNew; Left > 0; Left--) {
            (void)FlushChannel(S.pWd, 4); // releases one writer and cancels it
            ASSERT_TRUE(WaitFor([&] { return WaitingWriters(S.pWd, 4) == Left - 1; }));
            Locks Guard(S.pWd);
            S.pWd->Virtual[4].FlowDescriptor.FlowCredit = 0; // the next writer keeps waiting
        }
        for (auto& w : New) {
            ASSERT_TRUE(w->WaitDone());
            EXPECT_EQ(w->Status(), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(S.Pd.Written().find("old"), std::string::npos);
    EXPECT_EQ(S.Pd.Written().find("new"), std::string::npos) << "every new write was cancelled";
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->VirtualWaiterCount[4], 0u);
    EXPECT_EQ(S.pWd->VirtualStaleWaiterCount[4], 0u);
    EXPECT_EQ(S.Host.Load.BusyCount, 0);
    EXPECT_LE(rt::LiveEvents(), EventsAtStart + 1) << "at most the channel's own event";
}
