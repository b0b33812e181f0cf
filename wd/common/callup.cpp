#include "callup.h"

#include "buffer.h"
#include "wdapi.h"

// The buffer call-ups may be made from any thread that holds the PD/WD lock,
// a host thread inside a PD call included.
NTSTATUS WdOutBufAllocProcedure(PWD pWd, ULONG fWait, ULONG fControl, POUTBUF* ppOutBuf) {
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    // BufferAlloc may leave the PD/WD lock while it waits for a buffer.
    WdReference(pWd);
    NTSTATUS Status = BufferAlloc(pWd, fWait, fControl, ppOutBuf);
    WdDereference(pWd);
    return Status;
}

void WdOutBufFreeProcedure(PWD pWd, POUTBUF pOutBuf) {
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    BufferFree(pWd, pOutBuf);
}

// Everything the terminal sends is keyboard scan codes. The PD calls this on
// its own thread holding only the PD/WD lock.
NTSTATUS WdProcessInputProcedure(PWD pWd, PUCHAR pBytes, ULONG ByteCount) {
    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread);
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    pWd->pStatus->InByteCount += ByteCount;
    pWd->pStatus->InBlockCount += 1;
    // The keyboard procedure leaves the lock around every delivery.
    WdReference(pWd);
    (void)pWd->pProcessKeyboardInput(pWd, pBytes, ByteCount);
    WdDereference(pWd);
    return STATUS_SUCCESS;
}

// The line is gone: the instance stays open for the host to close but does
// no more output, every channel's waiting writer is released, and the host is
// told. May run more than once; each call does all of it again.
void WdBrokenProcedure(PWD pWd) {
    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread);
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    WdTrace(TRACE_RESULT, "WdBrokenProcedure\n");
    pWd->Flags &= ~WDF_OPEN;
    pWd->Flags &= ~WDF_CONNECTED;
    // Not connected any more, so each flush only marks the channel and
    // releases its writer; nothing is sent and nothing can fail.
    for (ULONG Channel = 0; Channel < WD_VIRTUAL_CHANNELS; Channel++)
        (void)VirtualFlushOutput(pWd, Channel);
    // A flush wakes one window writer; every waiting writer, delay ones too,
    // must give up now.
    VirtualReleaseWaiters(pWd, 0 /* the events stay until the close */);
    if (pWd->pBrokenProcedure)
        (void)pWd->pBrokenProcedure(0);
}

// The record handed to the PD at open: the instance as context, then the
// call-ups in the order the PD expects them.
void WdBuildCallUp(PWD pWd, PWDCALLUP pCallUp) {
    pCallUp->pWd = pWd;
    pCallUp->pOutBufAllocProcedure = WdOutBufAllocProcedure;
    pCallUp->pOutBufFreeProcedure = WdOutBufFreeProcedure;
    pCallUp->pOutBufFreeProcedure2 = WdOutBufFreeProcedure; // the PD's second return entry
    pCallUp->pProcessInputProcedure = WdProcessInputProcedure;
    pCallUp->pBrokenProcedure = WdBrokenProcedure;
    pCallUp->pReserved = nullptr;
}

// ---------------------------------------------------------------- default device procedures

// The terminal sounds its own bell; frequency and duration have no effect on
// it. The byte waits for the flush its caller decides on.
NTSTATUS xAppendBeep(PWD pWd, ULONG Frequency, ULONG Duration) {
    WdTrace(TRACE_TERMINAL, "xAppendBeep: freq=%u, dur=%u\n", Frequency, Duration);
    return BufferAppendRepeat(pWd, 0x07, 1); // BEL
}

// What the terminal cannot do: each traces its call and answers
// STATUS_NOT_SUPPORTED, appending nothing and changing nothing.

NTSTATUS xAppendVirtualData(PWD pWd, ULONG Channel, PVOID pData, ULONG ByteCount) {
    (void)pWd, (void)pData;
    WdTrace(TRACE_TERMINAL, "xAppendVirtualData: type=%u, cnt=%u\n", Channel, ByteCount);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendVirtualFlushInput(PWD pWd, ULONG Channel) {
    (void)pWd;
    WdTrace(TRACE_TERMINAL, "xAppendVirtualFlushInput: type=%u\n", Channel);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendVirtualFlushOutput(PWD pWd, ULONG Channel) {
    (void)pWd;
    WdTrace(TRACE_TERMINAL, "xAppendVirtualFlushOutput: type=%u\n", Channel);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendMousePosition(PWD pWd, ULONG X, ULONG Y) {
    (void)pWd, (void)X, (void)Y;
    WdTrace(TRACE_TERMINAL, "xAppendMousePosition: NOT SUPPORTED\n");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendMouseAttribute(PWD pWd, UCHAR Value) {
    (void)pWd, (void)Value;
    WdTrace(TRACE_TERMINAL, "xAppendMouseAttribute: NOT SUPPORTED\n");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendEnableGraphics(PWD pWd) {
    (void)pWd;
    WdTrace(TRACE_TERMINAL, "xAppendEnableGraphics: NOT SUPPORTED\n");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendDisableGraphics(PWD pWd) {
    (void)pWd;
    WdTrace(TRACE_TERMINAL, "xAppendDisableGraphics: NOT SUPPORTED\n");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendTerminate(PWD pWd, UCHAR Value) {
    (void)pWd, (void)Value;
    WdTrace(TRACE_TERMINAL, "xAppendTerminate: NOT SUPPORTED\n");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendCallback(PWD pWd) {
    (void)pWd;
    WdTrace(TRACE_TERMINAL, "xAppendCallback: NOT SUPPORTED\n");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xVirtualInput(PWD pWd, PVOID pData) {
    (void)pWd, (void)pData;
    WdTrace(TRACE_TERMINAL, "xVirtualInput: NOT SUPPORTED\n");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendKeyboardLeds(PWD pWd, ULONG Leds) {
    (void)pWd, (void)Leds;
    WdTrace(TRACE_TERMINAL, "xAppendKeyboardLeds: NOT SUPPORTED\n");
    return STATUS_NOT_SUPPORTED;
}
