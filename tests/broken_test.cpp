// The channel flush and the broken connection.
#include "support/fixture.h"

#include "wd/common/buffer.h"
#include "wd/common/callup.h"
#include "wd/common/wdapi.h"

#include <thread>

using namespace wdtest;

namespace {

// Turns one channel into a window channel with the given limit and current credit. The event
// starts unsignalled, so a later signal can only come from the code under test. Without fEvent the
// channel's event handle is left as it was. Tests that ask for an event release it through
// CloseFlowEvents.
void MakeWindowChannel(PWD pWd, ULONG Channel, USHORT Window, USHORT Credit, bool fEvent) {
    PWDVIRTUAL p = &pWd->Virtual[Channel];
    p->FlowDescriptor.FlowType = FLOW_WINDOW;
    p->FlowDescriptor.FlowWindow = Window;
    p->FlowDescriptor.FlowCredit = Credit;
    if (fEvent)
        p->hFlowEvent = CreateEventW(nullptr, 0 /* auto reset */, 0, nullptr);
}

// Walks the whole channel array, so a test need not remember which channels it gave events.
// Clearing the handle makes a second call harmless.
void CloseFlowEvents(PWD pWd) {
    for (WDVIRTUAL& V : pWd->Virtual)
        if (V.hFlowEvent) {
            CloseHandle(V.hFlowEvent);
            V.hFlowEvent = nullptr;
        }
}

// Polls with a zero timeout, so it never blocks. The events here are auto reset: a true result
// also consumes the signal, and asking again gives false until the event is set once more.
bool Signalled(HANDLE h) {
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

// Device procedures standing in for the terminal part's channel flush.
NTSTATUS AppendsMarker(PWD pWd, ULONG Channel) {
    // Channel 4 yields the bytes "F4". The digit arithmetic only holds for channels 0 to 9.
    UCHAR Marker[] = {'F', (UCHAR)('0' + Channel)};
    return BufferAppend(pWd, Marker, sizeof Marker);
}
// Appends nothing and fails with a status that the flush is expected to hand back unchanged.
NTSTATUS Refuses(PWD, ULONG) {
    return STATUS_NOT_SUPPORTED;
}

} // namespace

// ---------------------------------------------------------------- channel flush

TEST(VirtualFlush, UnconnectedMarksRefillsWakesAndSucceeds) {
    RawInstance I;
    Locks Guard(I.pWd);
    I.pWd->Flags &= ~WDF_CONNECTED;
    MakeWindowChannel(I.pWd, 3, 100, 10, true);
    // The bystander: its credit starts at 0 and its event unsignalled, so a flush of channel 3
    // that touched other channels would show up here.
    MakeWindowChannel(I.pWd, 5, 80, 0, true);
    I.pWd->Virtual[6].FlowDescriptor.FlowType = FLOW_DELAY;
    I.pWd->Virtual[6].FlowDescriptor.FlowDelay = 1234;

    EXPECT_EQ(VirtualFlushOutput(I.pWd, 3), STATUS_SUCCESS);
    EXPECT_EQ(I.pWd->VirtualFlushMask, 1u << 3);
    EXPECT_EQ(I.pWd->Virtual[3].FlowDescriptor.FlowCredit, 100);
    EXPECT_TRUE(Signalled(I.pWd->Virtual[3].hFlowEvent));
    // Another channel's writer is left waiting.
    EXPECT_EQ(I.pWd->Virtual[5].FlowDescriptor.FlowCredit, 0);
    EXPECT_FALSE(Signalled(I.pWd->Virtual[5].hFlowEvent));

    // A delay channel is only marked.
    EXPECT_EQ(VirtualFlushOutput(I.pWd, 6), STATUS_SUCCESS);
    // Marks accumulate across flushes: bit 3 (8) from the first call stays beside bit 6 (64).
    EXPECT_EQ(I.pWd->VirtualFlushMask, (1u << 3) | (1u << 6));
    EXPECT_EQ(I.pWd->Virtual[6].FlowDescriptor.FlowDelay, 1234u);
    // A window channel without an event just gets its credit back.
    MakeWindowChannel(I.pWd, 31, 7, 1, false);
    // 31 is the highest channel accepted and maps to the top bit of the mask.
    EXPECT_EQ(VirtualFlushOutput(I.pWd, 31), STATUS_SUCCESS);
    EXPECT_EQ(I.pWd->Virtual[31].FlowDescriptor.FlowCredit, 7);
    EXPECT_EQ(I.Pd.Calls().size(), 0u);
    CloseFlowEvents(I.pWd);
}

TEST(VirtualFlush, ConnectedRunsTheDeviceFlushThenFlushes) {
    struct Case {
        const char* Name;
        PAPPENDCHANNEL pProcedure;
        NTSTATUS Expected;
        const char* Written;
    } const Cases[] = {
        {"device flush appends", AppendsMarker, STATUS_SUCCESS, "queuedF4"},
        {"device flush refuses", Refuses, STATUS_NOT_SUPPORTED, ""},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A fresh instance per case, so the mask, the credit and the written bytes of one case
        // can't leak into the next.
        RawInstance I;
        Locks Guard(I.pWd);
        I.pWd->pAppendVirtualFlushOutput = C.pProcedure;
        MakeWindowChannel(I.pWd, 4, 50, 0, true);
        // Output already buffered shows the order: the marker lands behind it and both go out as
        // "queuedF4". When the device flush refuses, these six bytes stay unwritten too.
        ASSERT_EQ(BufferAppend(I.pWd, reinterpret_cast<const UCHAR*>("queued"), 6), STATUS_SUCCESS);
        EXPECT_EQ(VirtualFlushOutput(I.pWd, 4), C.Expected);
        // Marked, refilled and woken either way.
        EXPECT_EQ(I.pWd->VirtualFlushMask, 1u << 4);
        EXPECT_EQ(I.pWd->Virtual[4].FlowDescriptor.FlowCredit, 50);
        EXPECT_TRUE(Signalled(I.pWd->Virtual[4].hFlowEvent));
        EXPECT_BYTES(I.Written(), C.Written);
        CloseFlowEvents(I.pWd);
    }
}

TEST(VirtualFlush, ChannelOutOfRangeChangesNothing) {
    RawInstance I;
    Locks Guard(I.pWd);
    // 32 is the first value with no bit in the 32-bit mask, and 0xFFFFFFFF would be -1 if it were
    // compared as signed.
    for (ULONG Channel : {32u, 33u, 0xFFFFFFFFu}) {
        EXPECT_EQ(VirtualFlushOutput(I.pWd, Channel), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(I.pWd->VirtualFlushMask, 0u);
    }
}

// ---------------------------------------------------------------- broken connection

TEST(Broken, ShutsTheConnectionDownAndTellsTheHostOnce) {
    RawInstance I;
    {
        // The block drops this guard before the shutdown, which is then called under PdWdLock
        // alone; a caller holding the I/O lock would trip an assertion.
        Locks Guard(I.pWd);
        // Leaves bytes in the buffer, so that the later check for no PD calls proves they were not
        // sent.
        ASSERT_EQ(BufferAppend(I.pWd, reinterpret_cast<const UCHAR*>("unsent"), 6), STATUS_SUCCESS);
        I.pWd->Flags |= WDF_RESTRICTED;
    }
    const ULONG Window[] = {2, 9, 30};
    // The windows become 12, 19 and 40. Being distinct, they would expose a refill taken from the
    // wrong channel.
    for (ULONG Channel : Window)
        MakeWindowChannel(I.pWd, Channel, (USHORT)(10 + Channel), 0, true);
    MakeWindowChannel(I.pWd, 12, 99, 1, false);
    I.pWd->Virtual[17].FlowDescriptor.FlowType = FLOW_DELAY;
    I.pWd->Virtual[17].FlowDescriptor.FlowDelay = 40;

    AssertionWatch Watch;
    TraceCapture Trace(TRACE_RESULT);
    {
        PdWdLock Guard(I.pWd); // as the PD calls it
        WdBrokenProcedure(I.pWd);
    }
    EXPECT_EQ(Watch.Count(), 0u);
    EXPECT_EQ(Trace.Lines(), std::vector<std::string>{"WdBrokenProcedure\n"});
    EXPECT_FALSE(I.pWd->Flags & WDF_OPEN);
    EXPECT_FALSE(I.pWd->Flags & WDF_CONNECTED);
    EXPECT_TRUE(I.pWd->Flags & WDF_RESTRICTED) << "survives a broken connection";
    // All 32 channels are marked, including those this test never configured.
    EXPECT_EQ(I.pWd->VirtualFlushMask, 0xFFFFFFFFu);
    for (ULONG Channel : Window) {
        EXPECT_EQ(I.pWd->Virtual[Channel].FlowDescriptor.FlowCredit, 10 + Channel);
        EXPECT_TRUE(Signalled(I.pWd->Virtual[Channel].hFlowEvent)) << "channel " << Channel;
    }
    EXPECT_EQ(I.pWd->Virtual[12].FlowDescriptor.FlowCredit, 99);
    EXPECT_EQ(I.pWd->Virtual[17].FlowDescriptor.FlowDelay, 40u);
    // One recorded call whose value is 0, not an empty list.
    EXPECT_EQ(I.Host.BrokenCalls(), std::vector<ULONG>{0});
    EXPECT_EQ(I.Pd.Calls().size(), 0u) << "nothing is sent";
    CloseFlowEvents(I.pWd);
}

TEST(Broken, WithoutABrokenProcedureOnlyTheHostCallIsSkipped) {
    RawInstance I;
    I.pWd->pBrokenProcedure = nullptr;
    PdWdLock Guard(I.pWd);
    WdBrokenProcedure(I.pWd);
    EXPECT_FALSE(I.pWd->Flags & (WDF_OPEN | WDF_CONNECTED));
    EXPECT_EQ(I.pWd->VirtualFlushMask, 0xFFFFFFFFu);
    EXPECT_TRUE(I.Host.BrokenCalls().empty());
}

TEST(Broken, EveryCallRepeatsTheShutdown) {
    RawInstance I;
    PdWdLock Guard(I.pWd);
    WdBrokenProcedure(I.pWd);
    // Cleared so that the full mask seen afterwards can only come from the second call.
    I.pWd->VirtualFlushMask = 0;
    WdBrokenProcedure(I.pWd);
    EXPECT_EQ(I.pWd->VirtualFlushMask, 0xFFFFFFFFu);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(I.Host.BrokenCalls(), (std::vector<ULONG>{0, 0}));
}

// The checks report a caller holding the I/O lock, or not holding the PD/WD
// lock; the shutdown happens anyway.
TEST(Broken, WrongLockStateIsReportedAndTheCallGoesOn) {
    // Each case breaks exactly one rule. Texts holds the asserted expressions word for word, so
    // rewording a lock check in the driver means changing them here as well.
    struct Case {
        const char* Name;
        bool fIo, fPdWd;
        std::vector<std::string> Texts;
    } const Cases[] = {
        {"both locks",
         true,
         true,
         {"GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread"}},
        {"no lock",
         false,
         false,
         {"GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread"}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        RawInstance I;
        AssertionWatch Watch;
        if (C.fIo)
            RtlEnterCriticalSection(&I.Host.IoCritSec);
        if (C.fPdWd)
            RtlEnterCriticalSection(&I.Host.PdWdCritSec);
        WdBrokenProcedure(I.pWd);
        if (C.fPdWd)
            RtlLeaveCriticalSection(&I.Host.PdWdCritSec);
        if (C.fIo)
            RtlLeaveCriticalSection(&I.Host.IoCritSec);
        EXPECT_EQ(Watch.Texts(), C.Texts);
        EXPECT_FALSE(I.pWd->Flags & (WDF_OPEN | WDF_CONNECTED));
        EXPECT_EQ(I.Host.BrokenCalls().size(), 1u);
    }
}

// A writer blocked on a window channel's event wakes when the line breaks.
TEST(Broken, WakesAWriterWaitingForCredit) {
    RawInstance I;
    MakeWindowChannel(I.pWd, 8, 64, 0, true);
    // Starts as a failure value, so the test passes only if the thread's wait really returned
    // WAIT_OBJECT_0.
    DWORD Result = WAIT_FAILED;
    // Nothing makes the writer wait before the line breaks, and nothing needs to: the event stays
    // signalled until a wait consumes it, so either order succeeds.
    std::thread Writer(
        [&] { Result = WaitForSingleObject(I.pWd->Virtual[8].hFlowEvent, INFINITE); });
    {
        PdWdLock Guard(I.pWd);
        WdBrokenProcedure(I.pWd);
    }
    // Joining first makes Result readable without a race and ensures that nobody waits on the
    // event when it is closed.
    Writer.join();
    EXPECT_EQ(Result, WAIT_OBJECT_0);
    CloseFlowEvents(I.pWd);
}

// After a broken line the pool stays: the PD can keep handing buffers back
// until the close.
TEST(Broken, PoolStaysForBuffersThePdStillHolds) {
    RawInstance I({.OutBufCount = 3});
    I.Pd.HoldBuffers(true);
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(BufferAppendRepeat(I.pWd, 'x', 512), STATUS_SUCCESS);
    }
    // Precondition for the rest: two of the three buffers must be with the PD when the connection
    // breaks.
    ASSERT_EQ(I.Pd.HeldCount(), 2u);
    {
        PdWdLock Guard(I.pWd);
        WdBrokenProcedure(I.pWd);
    }
    EXPECT_EQ(I.Pd.ReturnHeld(), 2u);
    // The two returned buffers join the one that was not held, so the pool is back at its full
    // count of 3.
    EXPECT_EQ(I.pWd->OutBufAvailCount, 3);
    EXPECT_EQ(BufferOutCount(I.pWd), 0u);
}
