#include "callup.h"

#include "buffer.h"

NTSTATUS WdOutBufAllocProcedure(PWD pWd, ULONG fWait, ULONG fControl, POUTBUF* ppOutBuf) {
    (void)pWd;
    (void)fWait;
    (void)fControl;
    (void)ppOutBuf;
    return STATUS_NOT_SUPPORTED;
}

void WdOutBufFreeProcedure(PWD pWd, POUTBUF pOutBuf) {
    (void)pWd;
    (void)pOutBuf;
}

NTSTATUS WdProcessInputProcedure(PWD pWd, PUCHAR pBytes, ULONG ByteCount) {
    (void)pWd;
    (void)pBytes;
    (void)ByteCount;
    return STATUS_NOT_SUPPORTED;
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
    if (pWd->pBrokenProcedure)
        (void)pWd->pBrokenProcedure(0);
}

void WdBuildCallUp(PWD pWd, PWDCALLUP pCallUp) {
    (void)pWd;
    (void)pCallUp;
}

// Marks the channel flushed, so that a writer waiting on it drops its data,
// refills a window channel's credit and wakes one writer waiting for it; on a
// connected instance the terminal part flushes the channel's output too.
NTSTATUS VirtualFlushOutput(PWD pWd, ULONG Channel) {
    if (Channel >= WD_VIRTUAL_CHANNELS)
        return STATUS_INVALID_PARAMETER;
    pWd->VirtualFlushMask |= 1u << Channel;
    PWDVIRTUAL pVirtual = &pWd->Virtual[Channel];
    if (pVirtual->FlowDescriptor.FlowType == FLOW_WINDOW) {
        pVirtual->FlowDescriptor.FlowCredit = pVirtual->FlowDescriptor.FlowWindow;
        if (pVirtual->hFlowEvent)
            SetEvent(pVirtual->hFlowEvent);
    }
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_SUCCESS;
    WD_RETURN_IF_FAILED(pWd->pAppendVirtualFlushOutput(pWd, Channel));
    return BufferFlush(pWd);
}

NTSTATUS xAppendBeep(PWD pWd, ULONG Frequency, ULONG Duration) {
    (void)pWd;
    (void)Frequency;
    (void)Duration;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendVirtualData(PWD pWd, ULONG Channel, PVOID pData, ULONG ByteCount) {
    (void)pWd;
    (void)Channel;
    (void)pData;
    (void)ByteCount;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendVirtualFlushInput(PWD pWd, ULONG Channel) {
    (void)pWd;
    (void)Channel;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendVirtualFlushOutput(PWD pWd, ULONG Channel) {
    (void)pWd;
    (void)Channel;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendMousePosition(PWD pWd, ULONG X, ULONG Y) {
    (void)pWd;
    (void)X;
    (void)Y;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendMouseAttribute(PWD pWd, UCHAR Value) {
    (void)pWd;
    (void)Value;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendEnableGraphics(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendDisableGraphics(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendTerminate(PWD pWd, UCHAR Value) {
    (void)pWd;
    (void)Value;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendCallback(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xVirtualInput(PWD pWd, PVOID pData) {
    (void)pWd;
    (void)pData;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendKeyboardLeds(PWD pWd, ULONG Leds) {
    (void)pWd;
    (void)Leds;
    return STATUS_NOT_SUPPORTED;
}
