// Opening and closing an instance: what a successful open builds, that a
// failure at any step leaves nothing behind, what a close sends and frees,
// and the call-up record the PD receives.
#include "support/fixture.h"
#include "support/lifecycle.h"

#include "wd/common/buffer.h"
#include "wd/common/callup.h"
#include "wd/common/keyboard.h"
#include "wd/common/text.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

#include <algorithm>
#include <cstdio>

using namespace wdtest;

namespace {

// A terminate device procedure whose output shows in the PD's stream.
NTSTATUS AppendTerminateMark(PWD pWd, UCHAR Value) {
    char Mark[16];
    int Length = snprintf(Mark, sizeof Mark, "<T%u>", Value);
    return BufferAppend(pWd, reinterpret_cast<const UCHAR*>(Mark), (ULONG)Length);
}

// The PD calls as (index, class) pairs, class AnyClass for other indices.
std::vector<std::pair<ULONG, ULONG>> CallSequence(const ScriptedPd& Pd) {
    std::vector<std::pair<ULONG, ULONG>> Sequence;
    for (const PdCall& c : Pd.Calls())
        Sequence.push_back({c.Index, c.Class});
    return Sequence;
}

constexpr ULONG Any = ScriptedPd::AnyClass;

// Everything WdOpen builds is gone and nothing of a successful open is set.
void ExpectNothingBuilt(Session& S) {
    Locks Guard(S.pWd);
    PWD pWd = S.pWd;
    EXPECT_FALSE(pWd->Flags & WDF_OPEN);
    EXPECT_EQ(pWd->pOutBufCurrent, nullptr);
    EXPECT_EQ(pWd->OutBufCount, 0u);
    EXPECT_EQ(pWd->OutBufAvailCount, 0);
    EXPECT_EQ(pWd->hOutBufTimer, nullptr);
    EXPECT_EQ(pWd->pConvertBuffer, nullptr);
    EXPECT_EQ(pWd->pInputBuffer, nullptr);
    EXPECT_EQ(S.OpenRecord.Result0, 0xFFFFFFFFu);
    EXPECT_EQ(S.OpenRecord.Result1, 0xFFFFFFFFu);
}

} // namespace

TEST(Open, SuccessfulOpenBuildsTheInstance) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    TraceCapture Trace(TRACE_RESULT);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);

    Locks Guard(S.pWd);
    PWD pWd = S.pWd;
    EXPECT_EQ(pWd->Flags, WDF_OPEN | WDF_ATTR_TABLES);
    EXPECT_EQ(pWd->LastCellIndex, 0xFFFFFFFFu) << "no video mode yet";
    EXPECT_EQ(pWd->RepeatThreshold, 16u);
    ASSERT_NE(pWd->pOutBufCurrent, nullptr);
    EXPECT_EQ(pWd->OutBufCount, 6u);
    EXPECT_EQ(pWd->OutBufAvailCount, 5);
    EXPECT_NE(pWd->pConvertBuffer, nullptr);
    EXPECT_EQ(pWd->ConvertBufferLength, 200u);
    EXPECT_NE(pWd->pInputBuffer, nullptr);
    EXPECT_EQ(pWd->InputBufferLength, 2048u);
    EXPECT_EQ(pWd->InputCount, 0u);
    EXPECT_EQ(pWd->pClient, &S.Host.Client);
    EXPECT_EQ(pWd->pStatus, &S.Host.Statistics);
    EXPECT_EQ(pWd->pPdContext, &S.Pd);
    EXPECT_EQ(S.OpenRecord.Result0, 0u);
    EXPECT_EQ(S.OpenRecord.Result1, 0u);
    EXPECT_EQ(Trace.Count("WdOpen: success\n"), 1u);

    // Every slot holds its default but the four the terminal part replaces.
    EXPECT_EQ(pWd->pAppendStringAttr, &xAppendStringAttr);
    EXPECT_EQ(pWd->pAppendBeep, &xAppendBeep);
    EXPECT_EQ(pWd->pAppendVirtualData, &xAppendVirtualData);
    EXPECT_EQ(pWd->pAppendVirtualFlushInput, &xAppendVirtualFlushInput);
    EXPECT_EQ(pWd->pAppendVirtualFlushOutput, &xAppendVirtualFlushOutput);
    EXPECT_EQ(pWd->pAppendMousePosition, &xAppendMousePosition);
    EXPECT_EQ(pWd->pAppendMouseAttribute, &xAppendMouseAttribute);
    EXPECT_EQ(pWd->pAppendEnableGraphics, &xAppendEnableGraphics);
    EXPECT_EQ(pWd->pAppendDisableGraphics, &xAppendDisableGraphics);
    EXPECT_EQ(pWd->pAppendTerminate, &xAppendTerminate);
    EXPECT_EQ(pWd->pAppendCallback, &xAppendCallback);
    EXPECT_EQ(pWd->pAppendScrollScreenUp, &xAppendScrollScreenUp);
    EXPECT_EQ(pWd->pAppendScrollRectRight, &AppendScrollRectRight);
    EXPECT_EQ(pWd->pAppendScrollRectLeft, &AppendScrollRectLeft);
    EXPECT_EQ(pWd->pAppendScrollRectDown, &AppendScrollRectDown);
    EXPECT_EQ(pWd->pAppendScrollRectUp, &AppendScrollRectUp);
    EXPECT_EQ(pWd->pVirtualInput, &xVirtualInput);
    EXPECT_EQ(pWd->pProcessKeyboardInput, &ProcessKeyboardInput);
    EXPECT_EQ(pWd->pAppendKeyboardLeds, &xAppendKeyboardLeds);
}

// The PD receives the call-up record once, with its length, and keeps a copy.
TEST(Open, RegistersTheCallUpRecord) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);

    EXPECT_EQ(CallSequence(S.Pd),
              (std::vector<std::pair<ULONG, ULONG>>{{PD_SETINFORMATION, PdClassCallUp}}));
    EXPECT_EQ(S.Pd.Calls()[0].Length, sizeof(WDCALLUP));
    ASSERT_TRUE(S.Pd.HasCallUp());
    WDCALLUP CallUp = S.Pd.CallUp();
    EXPECT_EQ(CallUp.pWd, S.pWd);
    EXPECT_EQ(CallUp.pOutBufAllocProcedure, &WdOutBufAllocProcedure);
    EXPECT_EQ(CallUp.pOutBufFreeProcedure, &WdOutBufFreeProcedure);
    EXPECT_EQ(CallUp.pOutBufFreeProcedure2, &WdOutBufFreeProcedure);
    EXPECT_EQ(CallUp.pProcessInputProcedure, &WdProcessInputProcedure);
    EXPECT_EQ(CallUp.pBrokenProcedure, &WdBrokenProcedure);
    EXPECT_EQ(CallUp.pReserved, nullptr);
}

// Only the low bit of the open record's byte counts, and no other flag bit is
// touched by it.
TEST(Open, RestrictedComesFromTheLowBit) {
    struct Case {
        UCHAR fRestricted;
        bool fExpected;
    };
    for (Case c : {Case{0x00, false}, Case{0x01, true}, Case{0x03, true}, Case{0xFE, false}}) {
        SCOPED_TRACE("fRestricted byte " + std::to_string(c.fRestricted));
        SessionOptions Options;
        Options.fRestricted = c.fRestricted;
        Session S(Options);
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        S.pWd->Flags = WDF_RESTRICTED | WDF_CURSOR_VISIBLE; // left from an earlier life
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        Locks Guard(S.pWd);
        EXPECT_EQ((S.pWd->Flags & WDF_RESTRICTED) != 0, c.fExpected);
        EXPECT_TRUE(S.pWd->Flags & WDF_CURSOR_VISIBLE);
    }
}

// Every allocation an open makes, failed in turn: the open returns that
// failure, frees whatever it had built and stays closed.
TEST(Open, AllocationFailureAtEachStepUnwinds) {
    size_t Allocations;
    {
        Session S;
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        size_t Before = rt::AllocationCalls();
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        Allocations = rt::AllocationCalls() - Before;
    }
    // The pool (timer and buffers), the conversion buffer, the input buffer.
    ASSERT_GE(Allocations, 3u);
    for (unsigned Nth = 1; Nth <= Allocations; Nth++) {
        SCOPED_TRACE("allocation " + std::to_string(Nth) + " of " + std::to_string(Allocations));
        Session S;
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        size_t LiveBefore = rt::LiveBlocks();
        TraceCapture Trace(TRACE_ERROR);
        rt::FailAllocationAfter(Nth);
        NTSTATUS Status = S.Open();
        rt::FailAllocationAfter(0);

        EXPECT_EQ(Status, STATUS_NO_MEMORY);
        EXPECT_EQ(rt::LiveBlocks(), LiveBefore);
        EXPECT_EQ(S.Pd.CallCount(PD_SETINFORMATION, PdClassCallUp), 0u);
        EXPECT_EQ(Trace.Count("WdOpen: Status=0xc0000017\n"), 1u);
        ExpectNothingBuilt(S);
    }
}

// The same for the pool's events, and for the PD refusing the call-up record.
TEST(Open, EventAndRegistrationFailuresUnwind) {
    size_t Events;
    {
        Session S;
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        size_t Before = rt::LiveEvents();
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        Events = rt::LiveEvents() - Before;
    }
    ASSERT_GE(Events, 1u);
    constexpr NTSTATUS PdRefusal = (NTSTATUS)0xC0000185L;
    for (unsigned Step = 1; Step <= Events + 1; Step++) {
        bool fRegistration = Step > Events;
        SCOPED_TRACE(fRegistration ? std::string("PD registration")
                                   : "event " + std::to_string(Step));
        Session S;
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        size_t LiveBefore = rt::LiveBlocks();
        size_t EventsBefore = rt::LiveEvents();
        if (fRegistration)
            S.Pd.FailCall(PD_SETINFORMATION, PdClassCallUp, 1, PdRefusal);
        else
            rt::FailEventCreationAfter(Step, STATUS_INSUFFICIENT_RESOURCES);
        NTSTATUS Status = S.Open();
        rt::FailEventCreationAfter(0);

        EXPECT_EQ(Status, fRegistration ? PdRefusal : STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(rt::LiveBlocks(), LiveBefore);
        EXPECT_EQ(rt::LiveEvents(), EventsBefore);
        ExpectNothingBuilt(S);
    }
}

// A failed open can be retried.
TEST(Open, OpenAfterAFailedOpen) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    S.Pd.FailCall(PD_SETINFORMATION, PdClassCallUp, 1, (NTSTATUS)0xC0000001L);
    EXPECT_EQ(S.Open(), (NTSTATUS)0xC0000001L);
    EXPECT_EQ(S.Open(), STATUS_SUCCESS);
    EXPECT_EQ(Connect(S), STATUS_SUCCESS);
    EXPECT_EQ(S.Connected(), STATUS_SUCCESS);
}

// Only a connected, unrestricted instance sends its terminate sequence; every
// close detaches from the PD and frees everything the instance holds,
// including what the last connection left in the client data.
TEST(Close, SendsTheTerminateSequenceOnlyWhenConnectedAndNotRestricted) {
    struct Case {
        bool fConnected;
        bool fRestricted;
    };
    for (Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.fConnected ? "connected" : "not connected") +
                     (c.fRestricted ? ", restricted" : ""));
        SessionOptions Options;
        Options.fRestricted = c.fRestricted;
        Session S(Options);
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        size_t LiveAfterLoad = rt::LiveBlocks();
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        ASSERT_EQ(Connect(S), STATUS_SUCCESS);
        if (c.fConnected) {
            ASSERT_EQ(S.Connected(), STATUS_SUCCESS);
        }
        S.SetClientSettings(2048, 6, 0xFFFF); // the host's allocation, freed at close
        S.pWd->pAppendTerminate = AppendTerminateMark;
        S.CloseRecord.TerminateValue = 7;
        S.Pd.ClearRecord();
        TraceCapture Trace(TRACE_RESULT);

        EXPECT_EQ(S.Close(), STATUS_SUCCESS);

        bool fSends = c.fConnected && !c.fRestricted;
        std::string Written = S.Pd.Written();
        EXPECT_EQ(Written.find("<T7>") != std::string::npos, fSends) << Printable(Written);
        std::vector<std::pair<ULONG, ULONG>> Expected;
        if (fSends)
            Expected.push_back({PD_WRITE, Any});
        Expected.push_back({PD_SETINFORMATION, PdClassCancelWrite});
        Expected.push_back({PD_SETINFORMATION, PdClassDetach});
        EXPECT_EQ(CallSequence(S.Pd), Expected);
        EXPECT_EQ(Trace.Lines(),
                  (std::vector<std::string>{"WdClose (enter)\n", "WdClose (exit)\n"}));

        Locks Guard(S.pWd);
        PWD pWd = S.pWd;
        EXPECT_FALSE(pWd->Flags & (WDF_OPEN | WDF_CONNECTED));
        EXPECT_EQ((pWd->Flags & WDF_RESTRICTED) != 0, c.fRestricted) << "survives the close";
        EXPECT_EQ(pWd->pOutBufCurrent, nullptr);
        EXPECT_EQ(pWd->OutBufCount, 0u);
        EXPECT_EQ(pWd->hOutBufTimer, nullptr);
        EXPECT_EQ(pWd->pInputBuffer, nullptr);
        EXPECT_EQ(pWd->pConvertBuffer, nullptr);
        EXPECT_EQ(S.Host.Client.pWdModule, nullptr);
        EXPECT_EQ(S.Host.Client.pClientWdSettings, nullptr);
        EXPECT_EQ(S.Host.Client.TextModeCount, 0u);
        EXPECT_EQ(rt::LiveBlocks(), LiveAfterLoad) << "a closed instance holds no allocation";
    }
}

// Without a close record a connected instance cannot pass the terminate
// value on: nothing goes to the terminal and the close answers 0xC000000D,
// but it still releases everything, so that the host may unload. An instance
// that is not connected never reads the record.
TEST(Close, WithoutACloseRecord) {
    for (bool fConnected : {true, false}) {
        SCOPED_TRACE(fConnected ? "connected" : "not connected");
        Session S;
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        size_t LiveAfterLoad = rt::LiveBlocks();
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        ASSERT_EQ(Connect(S), STATUS_SUCCESS);
        if (fConnected) {
            ASSERT_EQ(S.Connected(), STATUS_SUCCESS);
        }
        S.pWd->pAppendTerminate = AppendTerminateMark;
        S.Pd.ClearRecord();
        TraceCapture Trace(TRACE_ERROR);

        EXPECT_EQ(S.Call(WD_CLOSE, nullptr),
                  fConnected ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);

        EXPECT_EQ(Trace.Count("WdClose: no close record\n"), fConnected ? 1u : 0u);
        EXPECT_EQ(S.Pd.WriteCount(), 0u);
        EXPECT_EQ(CallSequence(S.Pd),
                  (std::vector<std::pair<ULONG, ULONG>>{{PD_SETINFORMATION, PdClassCancelWrite},
                                                        {PD_SETINFORMATION, PdClassDetach}}));
        {
            Locks Guard(S.pWd);
            EXPECT_FALSE(S.pWd->Flags & (WDF_OPEN | WDF_CONNECTED));
            EXPECT_EQ(S.pWd->OutBufCount, 0u);
            EXPECT_EQ(S.pWd->pInputBuffer, nullptr);
            EXPECT_EQ(rt::LiveBlocks(), LiveAfterLoad);
        }
        // The instance can be opened again as after any close.
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    }
}

// A prefix byte or a key release that ended the last session is not carried
// into the next one: its first key has no prefix and its first flushing
// update waits for the delay.
TEST(Close, PendingPrefixAndFlushNowDoNotSurviveIntoTheNextSession) {
    SessionOptions Options;
    Options.OutBufDelay = 50;
    Session S(Options);
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    for (UCHAR Prefix : {UCHAR(0xE0), UCHAR(0xE1)}) {
        SCOPED_TRACE("prefix " + std::to_string(Prefix));
        WDCALLUP CallUp = S.Pd.CallUp();
        {
            UCHAR Block[] = {0x9E, Prefix}; // a release, then a prefix with no key
            PdWdLock Guard(S.pWd);
            (void)CallUp.pProcessInputProcedure(CallUp.pWd, Block, sizeof Block);
            ASSERT_TRUE(S.pWd->Flags & WDF_FLUSH_NOW);
        }
        ASSERT_EQ(S.Close(), STATUS_SUCCESS);
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        {
            Locks Guard(S.pWd);
            EXPECT_EQ(S.pWd->Flags & (WDF_PENDING_E0 | WDF_PENDING_E1 | WDF_FLUSH_NOW), 0u);
        }
        ASSERT_EQ(Connect(S), STATUS_SUCCESS);
        ASSERT_EQ(S.Connected(), STATUS_SUCCESS);
        size_t KeysBefore = S.Host.Keys().size();
        CallUp = S.Pd.CallUp();
        {
            UCHAR Block[] = {0x48};
            PdWdLock Guard(S.pWd);
            (void)CallUp.pProcessInputProcedure(CallUp.pWd, Block, sizeof Block);
        }
        std::vector<KEYBOARD_INPUT_DATA> Keys = S.Host.Keys();
        ASSERT_EQ(Keys.size(), KeysBefore + 1);
        EXPECT_EQ(Keys.back().MakeCode, 0x48);
        EXPECT_EQ(Keys.back().Flags, 0) << "a prefix of the last session";

        WDBEEP Beep{440, 100, 1 /* flush */};
        S.Pd.ClearRecord();
        EXPECT_EQ(S.Call(WD_BEEP, &Beep), STATUS_SUCCESS);
        EXPECT_EQ(S.Pd.WriteCount(), 0u) << "a key release of the last session flushed at once";
        rt::AdvanceClock(50);
        EXPECT_TRUE(S.Pd.WaitForWrites(1));
    }
}

// A channel event left from a wait is closed at close, so a second life of
// the instance starts without it and its close touches nothing old.
TEST(Close, ClosesChannelEventsAndReopens) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    size_t EventsAfterLoad = rt::LiveEvents();
    AssertionWatch Watch;
    for (int Life = 1; Life <= 2; Life++) {
        SCOPED_TRACE("life " + std::to_string(Life));
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        ASSERT_EQ(Connect(S), STATUS_SUCCESS);
        ASSERT_EQ(S.Connected(), STATUS_SUCCESS);
        {
            Locks Guard(S.pWd);
            EXPECT_EQ(S.pWd->Virtual[3].hFlowEvent, nullptr);
            EXPECT_TRUE(S.pWd->Flags & WDF_CONNECTED);
            EXPECT_EQ(S.pWd->OutBufCount, 6u);
            // As the first wait of a window writer leaves it.
            S.pWd->Virtual[3].hFlowEvent = CreateEventW(nullptr, 0, 0, nullptr);
            ASSERT_NE(S.pWd->Virtual[3].hFlowEvent, nullptr);
        }
        ASSERT_EQ(S.Close(), STATUS_SUCCESS);
        EXPECT_EQ(S.pWd->Virtual[3].hFlowEvent, nullptr);
        EXPECT_EQ(rt::LiveEvents(), EventsAfterLoad);
    }
    EXPECT_EQ(Watch.Count(), 0u) << (Watch.Texts().empty() ? "" : Watch.Texts()[0]);
}

// The buffer call-ups through the record the PD received.
TEST(CallUp, BufferTakeAndReturn) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    WDCALLUP CallUp = S.Pd.CallUp();
    PdWdLock Guard(S.pWd); // the PD's thread

    // Five free beside the current buffer; no control request yet, so no
    // reserve is held back.
    std::vector<POUTBUF> Taken;
    for (int i = 0; i < 5; i++) {
        POUTBUF pOutBuf = nullptr;
        ASSERT_EQ(CallUp.pOutBufAllocProcedure(CallUp.pWd, 0, 0, &pOutBuf), STATUS_SUCCESS);
        ASSERT_NE(pOutBuf, nullptr);
        Taken.push_back(pOutBuf);
    }
    ULONG WaitsBefore = S.Host.Statistics.OutBufWaitCount;
    POUTBUF pNone = reinterpret_cast<POUTBUF>(1);
    EXPECT_EQ(CallUp.pOutBufAllocProcedure(CallUp.pWd, 0, 0, &pNone), STATUS_IO_TIMEOUT);
    EXPECT_EQ(pNone, nullptr);
    EXPECT_EQ(S.Host.Statistics.OutBufWaitCount, WaitsBefore + 1);
    EXPECT_EQ(S.Host.Load.BusyCount, 0);
    EXPECT_EQ(S.Pd.CallCount(PD_SETINFORMATION, PdClassWaitOutBuf), 0u);

    CallUp.pOutBufFreeProcedure(CallUp.pWd, nullptr); // nothing happens
    EXPECT_EQ(S.pWd->OutBufAvailCount, 0);
    for (size_t i = 0; i < Taken.size(); i++)
        (i % 2 ? CallUp.pOutBufFreeProcedure2 : CallUp.pOutBufFreeProcedure)(CallUp.pWd, Taken[i]);
    EXPECT_EQ(S.pWd->OutBufAvailCount, 5);
}

// Input of 0 bytes is still a block: counted, and handed to the keyboard
// slot, which delivers nothing.
TEST(CallUp, EmptyInputIsCountedAsABlock) {
    Session S;
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    WDCALLUP CallUp = S.Pd.CallUp();
    UCHAR Bytes[] = {0x1E, 0x9E};
    {
        PdWdLock Guard(S.pWd);
        EXPECT_EQ(CallUp.pProcessInputProcedure(CallUp.pWd, Bytes, 0), STATUS_SUCCESS);
        EXPECT_EQ(CallUp.pProcessInputProcedure(CallUp.pWd, Bytes, 2), STATUS_SUCCESS);
        EXPECT_EQ(S.Host.Statistics.InBlockCount, 2u);
        EXPECT_EQ(S.Host.Statistics.InByteCount, 2u);
        EXPECT_EQ(S.Host.Load.BusyCount, 0);
    }
    EXPECT_EQ(S.Host.Keys().size(), 2u);
}

// The call-ups check the lock state the PD must call them in.
TEST(CallUp, LockChecks) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    WDCALLUP CallUp = S.Pd.CallUp();
    S.pWd->pKeyboardProcedure = nullptr;
    AssertionWatch Watch;
    UCHAR Byte = 0x1E;
    {
        Locks Guard(S.pWd); // both locks: wrong for the input call-up
        (void)CallUp.pProcessInputProcedure(CallUp.pWd, &Byte, 1);
    }
    POUTBUF pOutBuf = nullptr;
    (void)CallUp.pOutBufAllocProcedure(CallUp.pWd, 0, 0, &pOutBuf); // no lock at all
    {
        PdWdLock Guard(S.pWd);
        CallUp.pOutBufFreeProcedure(CallUp.pWd, pOutBuf);
    }
    std::vector<std::string> Texts = Watch.Texts();
    EXPECT_EQ(std::count(Texts.begin(), Texts.end(),
                         "GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread"),
              2); // the call-up's check and the keyboard slot's
    EXPECT_EQ(std::count(Texts.begin(), Texts.end(),
                         "GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread"),
              1);
}
