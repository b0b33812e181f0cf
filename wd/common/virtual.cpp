#include "wdapi.h"

#include "buffer.h"

// One flow-control wait of a channel writer: on the channel's event, which a
// flush of the channel sets for a window writer and a close or a broken line
// sets for every writer. Returns 0 when the wait ended normally (the event
// was set, or a delay ran out) and 0xC00A0006 when the writer must give up:
// the instance was closed or the line broke meanwhile, or the wait failed.
//
// The event is auto-reset, so one set releases one writer. When the writers
// are being given up, each one that leaves passes the event on while others
// still wait, and after a close the last one to leave closes the event.
[[nodiscard]] static NTSTATUS VirtualFlowWait(PWD pWd, ULONG Channel, DWORD Milliseconds) {
    PWDVIRTUAL pVirtual = &pWd->Virtual[Channel];
    ULONG Bit = 1u << Channel;

    if (!pVirtual->hFlowEvent) {
        pVirtual->hFlowEvent = CreateEventW(nullptr, 0 /* auto-reset */, 0 /* not set */, nullptr);
        WD_ASSERT(pVirtual->hFlowEvent);
    }
    // The writers of an earlier session are still leaving this event.
    if (pWd->VirtualCloseMask & Bit)
        return STATUS_CTX_CLOSE_PENDING;

    HANDLE hEvent = pVirtual->hFlowEvent;
    pWd->VirtualWaiterCount[Channel]++;
    WdReference(pWd);
    DWORD Result = UnlockedWait(pWd, hEvent, Milliseconds);
    pWd->VirtualWaiterCount[Channel]--;

    BOOLEAN fGivenUp = !(pWd->Flags & WDF_CONNECTED) || (pWd->VirtualCloseMask & Bit);
    if (hEvent) {
        if (fGivenUp && pWd->VirtualWaiterCount[Channel] > 0)
            SetEvent(hEvent);
        if ((pWd->VirtualCloseMask & Bit) && pWd->VirtualWaiterCount[Channel] == 0) {
            CloseHandle(hEvent);
            pVirtual->hFlowEvent = nullptr;
            pWd->VirtualCloseMask &= ~Bit;
        }
    }
    WdDereference(pWd);

    if (Result == WAIT_FAILED || fGivenUp)
        return STATUS_CTX_CLOSE_PENDING;
    return STATUS_SUCCESS;
}

void VirtualReleaseWaiters(PWD pWd, BOOLEAN fClose) {
    for (ULONG Channel = 0; Channel < WD_VIRTUAL_CHANNELS; Channel++) {
        PWDVIRTUAL pVirtual = &pWd->Virtual[Channel];
        if (!pVirtual->hFlowEvent)
            continue;
        if (pWd->VirtualWaiterCount[Channel] == 0) {
            if (fClose) {
                CloseHandle(pVirtual->hFlowEvent);
                pVirtual->hFlowEvent = nullptr;
            }
            continue;
        }
        // The first writer wakes now and passes the event on to the others.
        SetEvent(pVirtual->hFlowEvent);
        if (fClose)
            pWd->VirtualCloseMask |= 1u << Channel;
    }
}

// Channel 9's writes obey the key-release rule of screen updates.
static constexpr ULONG FLUSH_NOW_CHANNEL = 9;
// The one channel a restricted session may write.
static constexpr ULONG RESTRICTED_CHANNEL = 9;

NTSTATUS WdVirtualWrite(PWD pWd, PWDVIRTUALWRITE pWrite) {
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_CTX_CLOSE_PENDING;
    ULONG Channel = pWrite->Channel;
    if (Channel >= WD_VIRTUAL_CHANNELS)
        return STATUS_INVALID_PARAMETER;
    if ((pWd->Flags & WDF_RESTRICTED) && Channel != RESTRICTED_CHANNEL)
        return STATUS_SUCCESS;

    // Only a flush from now on can cancel this write.
    ULONG Bit = 1u << Channel;
    pWd->VirtualFlushMask &= ~Bit;

    PWDFLOWDESCRIPTOR pFlow = &pWd->Virtual[Channel].FlowDescriptor;
    ULONG ByteCount = pWrite->ByteCount;
    if (pFlow->FlowType == FLOW_DELAY) {
        if (pFlow->FlowDelay > 0) {
            WD_RETURN_IF_FAILED(VirtualFlowWait(pWd, Channel, pFlow->FlowDelay));
            if (pWd->VirtualFlushMask & Bit)
                return STATUS_SUCCESS; // flushed meanwhile: the data is dropped
        }
    } else if (pFlow->FlowType == FLOW_WINDOW) {
        for (;;) {
            if (pFlow->FlowCredit >= ByteCount) {
                if (pWd->VirtualFlushMask & Bit)
                    return STATUS_SUCCESS; // flushed during the wait: dropped
                pFlow->FlowCredit = (USHORT)(pFlow->FlowCredit - ByteCount);
                break;
            }
            if (pFlow->FlowWindow < ByteCount)
                return STATUS_BUFFER_OVERFLOW; // can never fit
            WdTrace(TRACE_BUFFER, "WdVirtualWrite: block, bc %u, win %u\n", ByteCount,
                    (ULONG)pFlow->FlowCredit);
            WD_RETURN_IF_FAILED(VirtualFlowWait(pWd, Channel, INFINITE));
        }
    }

    NTSTATUS Status = pWd->pAppendVirtualData(pWd, Channel, pWrite->pData, ByteCount);
    if (NT_SUCCESS(Status)) {
        if (pWrite->fForceFlush) {
            Status = BufferFlush(pWd);
        } else if (pWrite->fFlush) {
            if ((pWd->Flags & WDF_FLUSH_NOW) && Channel == FLUSH_NOW_CHANNEL) {
                pWd->Flags &= ~WDF_FLUSH_NOW;
                Status = BufferFlush(pWd);
            } else {
                Status = BufferDelayedFlush(pWd);
            }
        }
    }
    WdTrace(TRACE_RESULT, "WdVirtualWrite: bc %u, Status=0x%x\n", ByteCount, (ULONG)Status);
    return Status;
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
