#include "wdapi.h"

#include "buffer.h"

// The longest wait a delay channel imposes on a write, in milliseconds. A
// client may declare any 32-bit delay, and 0xFFFFFFFF would be a wait without
// end for every write.
static constexpr ULONG MAX_FLOW_DELAY = 10000;

// What a writer records on entry, so that after a wait it can tell whether the
// channel was flushed or the instance closed meanwhile, however many writes
// and sessions came in between.
struct WRITERMARK {
    ULONG FlushCount; // pWd->VirtualFlushCount[Channel]
    ULONG Session;    // pWd->VirtualSession
};

static bool Flushed(PWD pWd, ULONG Channel, const WRITERMARK& Mark) {
    return pWd->VirtualFlushCount[Channel] != Mark.FlushCount;
}

// One flow-control wait of a channel writer: on the channel's event, which a
// flush of the channel sets for a window writer and a close or a broken line
// sets for every writer. Returns 0 when the wait ended normally (*pResult
// tells whether the event was set or a delay ran out), 0xC00A0006 when the
// writer must give up: the line broke or its session was closed meanwhile, or
// the wait failed; and 0xC00000B5 when the caller holds a host lock more than
// once, so that leaving it once would not free it.
//
// The event is auto-reset, so one set releases one writer. Writers of a
// closed session are given up one after the other: each one that leaves
// passes the event on while writers of a closed session still wait (a writer
// of the next session that takes the set instead passes it on too, and waits
// again). After a close the last writer to leave closes the event.
[[nodiscard]] static NTSTATUS VirtualFlowWait(PWD pWd, ULONG Channel, DWORD Milliseconds,
                                              const WRITERMARK& Mark, DWORD* pResult) {
    PWDVIRTUAL pVirtual = &pWd->Virtual[Channel];
    ULONG Bit = 1u << Channel;

    if (pWd->pIoCritSec->RecursionCount > 1 || pWd->pPdWdCritSec->RecursionCount > 1) {
        WdTrace(TRACE_ERROR, "WdVirtualWrite: locks held %d and %d times, cannot wait\n",
                (int)pWd->pIoCritSec->RecursionCount, (int)pWd->pPdWdCritSec->RecursionCount);
        return STATUS_IO_TIMEOUT;
    }
    if (!pVirtual->hFlowEvent) {
        pVirtual->hFlowEvent = CreateEventW(nullptr, 0 /* auto-reset */, 0 /* not set */, nullptr);
        WD_ASSERT(pVirtual->hFlowEvent);
    }

    HANDLE hEvent = pVirtual->hFlowEvent;
    pWd->VirtualWaiterCount[Channel]++;
    WdReference(pWd);
    DWORD Result = UnlockedWait(pWd, hEvent, Milliseconds);
    pWd->VirtualWaiterCount[Channel]--;

    BOOLEAN fClosed = pWd->VirtualSession != Mark.Session;
    if (fClosed)
        pWd->VirtualStaleWaiterCount[Channel]--;
    BOOLEAN fGivenUp = !(pWd->Flags & WDF_CONNECTED) || fClosed;
    if (hEvent) {
        // Others still to be given up: a broken line gives up every writer,
        // a close those that waited before it.
        ULONG StillToGo = (pWd->Flags & WDF_CONNECTED) ? pWd->VirtualStaleWaiterCount[Channel]
                                                       : pWd->VirtualWaiterCount[Channel];
        if (StillToGo > 0 && (fGivenUp || Result == WAIT_OBJECT_0))
            SetEvent(hEvent);
        if ((pWd->VirtualCloseMask & Bit) && pWd->VirtualWaiterCount[Channel] == 0) {
            CloseHandle(hEvent);
            pVirtual->hFlowEvent = nullptr;
            pWd->VirtualCloseMask &= ~Bit;
        }
    }
    WdDereference(pWd);

    *pResult = Result;
    if (Result == WAIT_FAILED || fGivenUp)
        return STATUS_CTX_CLOSE_PENDING;
    return STATUS_SUCCESS;
}

void VirtualReleaseWaiters(PWD pWd, BOOLEAN fClose) {
    // Every writer waiting now belongs to the session being closed.
    if (fClose)
        pWd->VirtualSession++;
    for (ULONG Channel = 0; Channel < WD_VIRTUAL_CHANNELS; Channel++) {
        PWDVIRTUAL pVirtual = &pWd->Virtual[Channel];
        if (fClose)
            pWd->VirtualStaleWaiterCount[Channel] = pWd->VirtualWaiterCount[Channel];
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

    // Only a flush from now on can cancel this write. The mask says so to
    // the host; the flush count tells this writer, even when a later write
    // of the channel has cleared the mask again before this one looks.
    ULONG Bit = 1u << Channel;
    pWd->VirtualFlushMask &= ~Bit;
    WRITERMARK Mark = {pWd->VirtualFlushCount[Channel], pWd->VirtualSession};

    PWDFLOWDESCRIPTOR pFlow = &pWd->Virtual[Channel].FlowDescriptor;
    ULONG ByteCount = pWrite->ByteCount;
    DWORD Result = 0;
    if (pFlow->FlowType == FLOW_DELAY) {
        if (pFlow->FlowDelay > 0) {
            DWORD Delay = pFlow->FlowDelay;
            if (Delay > MAX_FLOW_DELAY) {
                WdTrace(TRACE_BUFFER, "WdVirtualWrite: delay %u cut to %u\n", Delay,
                        MAX_FLOW_DELAY);
                Delay = MAX_FLOW_DELAY;
            }
            // Only a close or a broken line sets a delay channel's event; a
            // set that reaches this writer otherwise was meant for another,
            // and the delay starts again.
            do {
                WD_RETURN_IF_FAILED(VirtualFlowWait(pWd, Channel, Delay, Mark, &Result));
            } while (Result == WAIT_OBJECT_0 && !Flushed(pWd, Channel, Mark));
            if (Flushed(pWd, Channel, Mark))
                return STATUS_SUCCESS; // flushed meanwhile: the data is dropped
        }
    } else if (pFlow->FlowType == FLOW_WINDOW) {
        for (;;) {
            if (pFlow->FlowCredit >= ByteCount) {
                if (Flushed(pWd, Channel, Mark))
                    return STATUS_SUCCESS; // flushed during the wait: dropped
                pFlow->FlowCredit = (USHORT)(pFlow->FlowCredit - ByteCount);
                break;
            }
            if (pFlow->FlowWindow < ByteCount)
                return STATUS_BUFFER_OVERFLOW; // can never fit
            WdTrace(TRACE_BUFFER, "WdVirtualWrite: block, bc %u, win %u\n", ByteCount,
                    (ULONG)pFlow->FlowCredit);
            WD_RETURN_IF_FAILED(VirtualFlowWait(pWd, Channel, INFINITE, Mark, &Result));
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
    pWd->VirtualFlushCount[Channel]++;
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
