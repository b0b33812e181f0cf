// The output buffer pool shared with the PD, the output stream that fills the
// current buffer, and the immediate and delayed flushes with the delay timer.
#include "buffer.h"

#include "callup.h"
#include "../vt420/terminal.h"

#include <cstring>

// ---------------------------------------------------------------- records and lists

// Each buffer is allocated as this record: the OUTBUF the PD sees, then the
// stamp of the pool build it belongs to, which only this unit reads.
typedef struct _OUTBUFRECORD {
    OUTBUF OutBuf;
    ULONG PoolId; // pWd->OutBufPoolId of the build that made the buffer
} OUTBUFRECORD, *POUTBUFRECORD;
static_assert(offsetof(OUTBUFRECORD, OutBuf) == 0);

static POUTBUFRECORD RecordOf(POUTBUF pOutBuf) {
    return reinterpret_cast<POUTBUFRECORD>(pOutBuf);
}

// True when the buffer was made by the pool the instance has now.
static bool BufferOfPool(PWD pWd, POUTBUF pOutBuf) {
    return RecordOf(pOutBuf)->PoolId == pWd->OutBufPoolId;
}

// Links is the first field of OUTBUF, so a list entry is its buffer.
static POUTBUF BufferOfLinks(PLIST_ENTRY pLinks) {
    return reinterpret_cast<POUTBUF>(pLinks);
}

static void LinkToSelf(POUTBUF pOutBuf) {
    pOutBuf->Links.Flink = &pOutBuf->Links;
    pOutBuf->Links.Blink = &pOutBuf->Links;
}

static void InsertTail(PLIST_ENTRY pHead, PLIST_ENTRY pEntry) {
    PLIST_ENTRY pLast = pHead->Blink;
    pEntry->Flink = pHead;
    pEntry->Blink = pLast;
    pLast->Flink = pEntry;
    pHead->Blink = pEntry;
}

static PLIST_ENTRY RemoveHead(PLIST_ENTRY pHead) {
    PLIST_ENTRY pFirst = pHead->Flink;
    PLIST_ENTRY pNext = pFirst->Flink;
    pHead->Flink = pNext;
    pNext->Blink = pHead;
    return pFirst;
}

static bool ListIsEmpty(const LIST_ENTRY* pHead) {
    return pHead->Flink == pHead;
}

// Frees whatever a buffer record holds, then the record.
static void DestroyBuffer(POUTBUF pOutBuf) {
    if (pOutBuf->hEvent)
        CloseHandle(pOutBuf->hEvent);
    if (pOutBuf->pParam)
        MemoryFree(pOutBuf->pParam);
    if (pOutBuf->pBuffer)
        MemoryFree(pOutBuf->pBuffer);
    MemoryFree(pOutBuf);
}

// ---------------------------------------------------------------- pool

NTSTATUS BufferPoolAlloc(PWD pWd, ULONG Count, ULONG Length) {
    WD_ASSERT(Count > 0);
    WD_ASSERT(Length >= 256);

    // A buffer must keep at least one payload byte between the PD's header and
    // trailer room; otherwise MaxByteCount would wrap and appends would write
    // past the buffer. Refused before anything is torn down.
    if ((uint64_t)pWd->OutBufHeader + pWd->OutBufTrailer >= Length) {
        WdTrace(TRACE_ERROR, "BufferPoolAlloc: no payload room, header %u, trailer %u, length %u\n",
                pWd->OutBufHeader, pWd->OutBufTrailer, Length);
        return STATUS_INVALID_PARAMETER;
    }

    // The same sizes keep the pool, the current buffer and its queued bytes.
    if (Length == pWd->OutBufLength && Count == pWd->OutBufCount)
        return STATUS_SUCCESS;

    WdTrace(TRACE_BUFFER, "BufferPoolAlloc: count %u, length %u\n", Count, Length);
    BufferPoolFree(pWd);

    WD_RETURN_IF_FAILED(TimerCreate(0, &pWd->hOutBufTimer));

    pWd->OutBufLength = Length;
    pWd->OutBufCount = Count;
    pWd->OutBufAvailCount = (LONG)Count;

    for (ULONG i = 0; i < Count; i++) {
        PVOID pBlock = nullptr;
        NTSTATUS Status = MemoryAllocate(sizeof(OUTBUFRECORD), &pBlock);
        if (!NT_SUCCESS(Status)) {
            BufferPoolFree(pWd);
            return Status;
        }
        memset(pBlock, 0, sizeof(OUTBUFRECORD));
        POUTBUF pOutBuf = static_cast<POUTBUF>(pBlock);
        RecordOf(pOutBuf)->PoolId = pWd->OutBufPoolId;

        PVOID pData = nullptr;
        Status = MemoryAllocate(Length, &pData);
        if (NT_SUCCESS(Status)) {
            pOutBuf->pBuffer = static_cast<PUCHAR>(pData);
            if (pWd->OutBufParamLength != 0) {
                PVOID pParam = nullptr;
                Status = MemoryAllocate(pWd->OutBufParamLength, &pParam);
                pOutBuf->pParam = pParam;
            }
        }
        if (NT_SUCCESS(Status)) {
            pOutBuf->hEvent =
                CreateEventW(nullptr, 1 /* manual reset */, 0 /* not signalled */, nullptr);
            if (!pOutBuf->hEvent)
                Status = RtlGetLastNtStatus();
        }
        if (!NT_SUCCESS(Status)) {
            DestroyBuffer(pOutBuf);
            BufferPoolFree(pWd);
            return Status;
        }
        InsertTail(&pWd->OutBufFreeList, &pOutBuf->Links);
    }
    return STATUS_SUCCESS;
}

void BufferPoolFree(PWD pWd) {
    BufferFree(pWd, pWd->pOutBufCurrent);
    pWd->pOutBufCurrent = nullptr;

    WD_ASSERT(pWd->OutBufAvailCount == (LONG)pWd->OutBufCount);
    // Buffers still with the PD stay alive and are left out of every later
    // pool: the new stamp below makes BufferFree recognise them.
    LONG Out = (LONG)pWd->OutBufCount - pWd->OutBufAvailCount;
    if (Out > 0) {
        WdTrace(TRACE_ERROR, "BufferPoolFree: %d buffers still with the PD\n", Out);
        pWd->OutBufOrphanCount += Out;
    }

    while (!ListIsEmpty(&pWd->OutBufFreeList)) {
        POUTBUF pOutBuf = BufferOfLinks(RemoveHead(&pWd->OutBufFreeList));
        LinkToSelf(pOutBuf);
        DestroyBuffer(pOutBuf);
    }
    pWd->OutBufCount = 0;
    pWd->OutBufLength = 0;
    pWd->OutBufAvailCount = 0;
    pWd->OutBufPoolId++;

    if (pWd->hOutBufTimer) {
        // A pending expiry stopped by the close will never run: its busy
        // reference goes back here. A run already begun keeps its own.
        if (TimerClose(pWd->hOutBufTimer)) {
            WdDereference(pWd);
            pWd->OutBufTimerArmed--;
        }
        pWd->hOutBufTimer = nullptr;
    }
}

void BufferSleepUnlocked(PWD pWd) {
    PRTL_CRITICAL_SECTION pPdWdCritSec = pWd->pPdWdCritSec;
    WdTrace(TRACE_LOCK, "UNLOCK: pWd->pPdWdCritSec\n");
    RtlLeaveCriticalSection(pPdWdCritSec);
    WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pPdWdCritSec->OwningThread, WD_PDWD_NOT_HELD);
    Sleep(200 /* ms */);
    WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pPdWdCritSec->OwningThread, WD_PDWD_NOT_HELD);
    RtlEnterCriticalSection(pPdWdCritSec);
    WdTrace(TRACE_LOCK, "LOCK:   pWd->pPdWdCritSec\n");
}

NTSTATUS BufferAlloc(PWD pWd, ULONG fWait, ULONG fControl, POUTBUF* ppOutBuf) {
    if (fControl)
        pWd->OutBufReserve = 2;

    for (;;) {
        // No buffers at all (a failed rebuild, a count of 0): nothing could
        // ever come back, so waiting would never end.
        if (pWd->OutBufCount == 0) {
            WdTrace(TRACE_BUFFER, "BufferAlloc: Status=0x%x\n", STATUS_INSUFFICIENT_RESOURCES);
            *ppOutBuf = nullptr;
            return STATUS_INSUFFICIENT_RESOURCES;
        }

        // The reserve is held back from ordinary requests, but never the whole
        // pool: a pool of one or two buffers still serves them.
        LONG Threshold = 0;
        if (!fControl) {
            Threshold = pWd->OutBufReserve;
            if (Threshold > (LONG)pWd->OutBufCount - 1)
                Threshold = (LONG)pWd->OutBufCount - 1;
        }
        if (pWd->OutBufAvailCount > Threshold)
            break;

        pWd->pStatus->OutBufWaitCount++;
        if (!fWait) {
            *ppOutBuf = nullptr;
            return STATUS_IO_TIMEOUT;
        }

        PDSETINFORMATION Wait = {PdClassWaitOutBuf, nullptr, 0};
        NTSTATUS Status = pWd->pPdCall(pWd->pPdContext, PD_SETINFORMATION, &Wait);
        if (NT_SUCCESS(Status)) {
            if (!(pWd->Flags & WDF_OPEN)) {
                *ppOutBuf = nullptr;
                return STATUS_CTX_CLOSE_PENDING;
            }
            continue;
        }
        if (Status == STATUS_CANT_WAIT) {
            // Sleeping holding the lock would keep the PD from ever returning
            // a buffer; a caller that holds it more than once cannot let go.
            if (pWd->pPdWdCritSec->RecursionCount > 1) {
                WdTrace(TRACE_ERROR, "BufferAlloc: PD/WD lock held %d times, cannot wait\n",
                        (int)pWd->pPdWdCritSec->RecursionCount);
                *ppOutBuf = nullptr;
                return STATUS_IO_TIMEOUT;
            }
            BufferSleepUnlocked(pWd);
            if (!(pWd->Flags & WDF_OPEN)) {
                *ppOutBuf = nullptr;
                return STATUS_CTX_CLOSE_PENDING;
            }
            continue;
        }
        WdTrace(TRACE_BUFFER, "BufferAlloc: Status=0x%x\n", Status);
        *ppOutBuf = nullptr;
        return Status;
    }

    POUTBUF pOutBuf = BufferOfLinks(RemoveHead(&pWd->OutBufFreeList));
    LinkToSelf(pOutBuf);
    pWd->OutBufAvailCount--;
    WD_ASSERT(pWd->OutBufAvailCount >= 0);
    pOutBuf->MaxByteCount = pWd->OutBufLength - pWd->OutBufTrailer - pWd->OutBufHeader;
    pOutBuf->pData = pOutBuf->pBuffer + pWd->OutBufHeader;
    pOutBuf->ByteCount = 0;
    pOutBuf->BufferFlags =
        (pOutBuf->BufferFlags & ~(OUTBUF_fWait | OUTBUF_fControl | OUTBUF_PD_4)) |
        (fWait ? OUTBUF_fWait : 0) | (fControl ? OUTBUF_fControl : 0) | OUTBUF_PD_8;
    pOutBuf->RefCount = 0;
    *ppOutBuf = pOutBuf;
    WdTrace(TRACE_BUFFER, "BufferAlloc: %08x, wait %u, ctl %u\n", WdAddress32(pOutBuf), fWait,
            fControl);
    return STATUS_SUCCESS;
}

void BufferFree(PWD pWd, POUTBUF pOutBuf) {
    if (!pOutBuf)
        return;
    // A taken buffer is linked to itself. One whose links point elsewhere is
    // on the free list already (a second return): putting it there again
    // would hand it out twice.
    WD_ASSERT(pOutBuf->Links.Flink == &pOutBuf->Links && pOutBuf->Links.Blink == &pOutBuf->Links);
    if (pOutBuf->Links.Flink != &pOutBuf->Links || pOutBuf->Links.Blink != &pOutBuf->Links) {
        WdTrace(TRACE_ERROR, "BufferFree: %08x is free already\n", WdAddress32(pOutBuf));
        return;
    }
    WD_ASSERT(pOutBuf->RefCount == 0);

    // A buffer of a pool that has been torn down or rebuilt since it went to
    // the PD: its memory may not match this pool, so it is destroyed as it is.
    if (!BufferOfPool(pWd, pOutBuf)) {
        WD_ASSERT(BufferOfPool(pWd, pOutBuf));
        WdTrace(TRACE_ERROR, "BufferFree: %08x is of a torn-down pool\n", WdAddress32(pOutBuf));
        pWd->OutBufOrphanCount--;
        WD_ASSERT(pWd->OutBufOrphanCount >= 0);
        DestroyBuffer(pOutBuf);
        return;
    }

    memset(pOutBuf->pBuffer, 0xCC, pWd->OutBufLength);
    if (pOutBuf->pParam)
        memset(pOutBuf->pParam, 0xCC, pWd->OutBufParamLength);
    InsertTail(&pWd->OutBufFreeList, &pOutBuf->Links);
    pWd->OutBufAvailCount++;
    WD_ASSERT(pWd->OutBufAvailCount <= (LONG)pWd->OutBufCount);
    WdTrace(TRACE_BUFFER, "BufferFree: %08x\n", WdAddress32(pOutBuf));
}

ULONG BufferOutCount(PWD pWd) {
    LONG Out = (LONG)pWd->OutBufCount - pWd->OutBufAvailCount - (pWd->pOutBufCurrent ? 1 : 0);
    return Out > 0 ? (ULONG)Out : 0;
}

// ---------------------------------------------------------------- stream

// Appends ByteCount bytes, copied from pBytes or, with pBytes null, all equal
// to Fill: the buffers fill, go to the PD and fail exactly as a byte-by-byte
// append would, but each buffer's share is moved in one piece.
static NTSTATUS AppendSpans(PWD pWd, const UCHAR* pBytes, UCHAR Fill, ULONG ByteCount) {
    while (ByteCount != 0) {
        POUTBUF pOutBuf = pWd->pOutBufCurrent;
        if (!pOutBuf) {
            WD_RETURN_IF_FAILED(BufferAlloc(pWd, 1, 0, &pWd->pOutBufCurrent));
            pOutBuf = pWd->pOutBufCurrent;
        }
        ULONG Count = pOutBuf->MaxByteCount - pOutBuf->ByteCount;
        WD_ASSERT((LONG)Count >= 0);
        if (Count > ByteCount)
            Count = ByteCount;
        if (pBytes) {
            memcpy(pOutBuf->pData + pOutBuf->ByteCount, pBytes, Count);
            pBytes += Count;
        } else {
            memset(pOutBuf->pData + pOutBuf->ByteCount, Fill, Count);
        }
        pOutBuf->ByteCount += Count;
        ByteCount -= Count;
        WD_ASSERT((LONG)ByteCount >= 0);

        if (pOutBuf->ByteCount >= pOutBuf->MaxByteCount) {
            NTSTATUS Status = BufferPdWrite(pWd);
            WdTrace(TRACE_BUFFER, "1BufferPdWrite, Status=0x%x\n", Status);
            WD_RETURN_IF_FAILED(Status);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BufferAppend(PWD pWd, const UCHAR* pBytes, ULONG ByteCount) {
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pIoCritSec)->OwningThread);
    WD_ASSERT((LONG)pWd->OutBufLength > 0);
    // Most appends are a few bytes that leave the current buffer short of
    // full: copy them here without the general loop.
    POUTBUF pOutBuf = pWd->pOutBufCurrent;
    if (pOutBuf && ByteCount < pOutBuf->MaxByteCount - pOutBuf->ByteCount) {
        PUCHAR pTo = pOutBuf->pData + pOutBuf->ByteCount;
        pOutBuf->ByteCount += ByteCount;
        if (ByteCount <= 8) {
            for (ULONG i = 0; i < ByteCount; i++)
                pTo[i] = pBytes[i];
        } else {
            memcpy(pTo, pBytes, ByteCount);
        }
        return STATUS_SUCCESS;
    }
    if (ByteCount == 0)
        return STATUS_SUCCESS;
    return AppendSpans(pWd, pBytes, 0, ByteCount);
}

NTSTATUS BufferAppendRepeat(PWD pWd, UCHAR Byte, ULONG Count) {
    if (Count == 0)
        return STATUS_SUCCESS;
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pIoCritSec)->OwningThread);
    WD_ASSERT((LONG)pWd->OutBufLength > 0);
    return AppendSpans(pWd, nullptr, Byte, Count);
}

NTSTATUS BufferPdWrite(PWD pWd) {
    POUTBUF pOutBuf = pWd->pOutBufCurrent;
    if (!pOutBuf || pOutBuf->ByteCount == 0)
        return STATUS_SUCCESS;
    pWd->pOutBufCurrent = nullptr;
    pWd->pStatus->OutByteCount += pOutBuf->ByteCount;

    // From this call on the buffer is the PD's, whatever the result.
    NTSTATUS Status = pWd->pPdCall(pWd->pPdContext, PD_WRITE, &pOutBuf);
    if (!NT_SUCCESS(Status)) {
        WdTrace(TRACE_ERROR, "BufferPdWrite, PD$WRITE, Status=0x%x\n", Status);
        return Status;
    }

    // A pending delayed flush is pushed back by a whole delay. A start that
    // finds the timer idle (its last expiry is waiting for the locks) arms it
    // anew, and that new expiry holds its own busy reference.
    if (pWd->OutBufTimerArmed != 0) {
        if (!TimerStart(pWd->hOutBufTimer, BufferTimer, pWd, pWd->OutBufDelay)) {
            WdReference(pWd);
            pWd->OutBufTimerArmed++;
        }
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- flushing

NTSTATUS BufferFlush(PWD pWd) {
    if (pWd->OutBufTimerArmed != 0) {
        // A run that has already begun finds nothing left to write.
        if (TimerCancel(pWd->hOutBufTimer)) {
            WdDereference(pWd);
            pWd->OutBufTimerArmed--;
        }
    }
    WD_RETURN_IF_FAILED(AppendCursorIndex(pWd, pWd->ConsoleCursorIndex));
    NTSTATUS Status = BufferPdWrite(pWd);
    WdTrace(TRACE_BUFFER, "2BufferPdWrite, Status=0x%x\n", Status);
    return Status;
}

NTSTATUS BufferDelayedFlush(PWD pWd) {
    pWd->pStatus->DelayedFlushCount++;
    // Without a timer (no pool) there is nothing to arm: flush now.
    if (pWd->OutBufDelay == 0 || !pWd->hOutBufTimer)
        return BufferFlush(pWd);
    // An armed timer keeps the first request's expiry.
    if (pWd->OutBufTimerArmed == 0) {
        if (!TimerStart(pWd->hOutBufTimer, BufferTimer, pWd, pWd->OutBufDelay)) {
            WdReference(pWd);
            pWd->OutBufTimerArmed++;
        }
    }
    return STATUS_SUCCESS;
}

bool BufferFlushPending(PWD pWd) {
    POUTBUF pOutBuf = pWd->pOutBufCurrent;
    return (pOutBuf != nullptr && pOutBuf->ByteCount != 0) || pWd->CursorState != CURSOR_KNOWN ||
           pWd->CursorIndex != pWd->ConsoleCursorIndex;
}

// Runs on a runtime timer thread holding no lock. Giving back the busy
// reference is the last thing it does with the instance: once the count is 0
// the host may free the instance, so the locks are left through the pointers
// saved here, and nothing is read through pWd after WdDereference. The host
// frees the locks only after the runtime reports no timer procedure of the
// instance running (see WDLOAD).
void BufferTimer(PVOID pContext) {
    PWD pWd = static_cast<PWD>(pContext);
    PRTL_CRITICAL_SECTION pIoCritSec = pWd->pIoCritSec;
    PRTL_CRITICAL_SECTION pPdWdCritSec = pWd->pPdWdCritSec;

    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread);
    RtlEnterCriticalSection(pIoCritSec);
    WdTrace(TRACE_LOCK, "LOCK:   pWd->pIoCritSec\n");
    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    RtlEnterCriticalSection(pPdWdCritSec);
    WdTrace(TRACE_LOCK, "LOCK:   pWd->pPdWdCritSec\n");

    pWd->OutBufTimerArmed--;

    // Something to flush: bytes in the current buffer, or a terminal cursor
    // that is not known to be at the console's. Output that went out in full
    // buffers since the delayed flush was asked for leaves no current buffer,
    // but the cursor still has to go back.
    bool fSomethingToFlush = pWd->pOutBufCurrent != nullptr || pWd->CursorState != CURSOR_KNOWN ||
                             pWd->CursorIndex != pWd->ConsoleCursorIndex;
    if ((pWd->Flags & WDF_OPEN) && fSomethingToFlush) {
        NTSTATUS Status = BufferFlush(pWd);
        WdTrace(TRACE_LOCK, "UNLOCK: pWd->pIoCritSec\n");
        RtlLeaveCriticalSection(pIoCritSec);
        WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread);
        if (!NT_SUCCESS(Status)) {
            WdTrace(TRACE_ERROR, "BufferTimer, Status=0x%x\n", Status);
            // A line the PD has already reported broken (it clears fOpen) is
            // not reported twice.
            if (pWd->Flags & WDF_OPEN)
                WdBrokenProcedure(pWd);
        }
        WdDereference(pWd);
        WdTrace(TRACE_LOCK, "UNLOCK: pWd->pPdWdCritSec\n");
        RtlLeaveCriticalSection(pPdWdCritSec);
        WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pPdWdCritSec->OwningThread, WD_PDWD_NOT_HELD);
    } else {
        WdDereference(pWd);
        WdTrace(TRACE_LOCK, "UNLOCK: pWd->pPdWdCritSec\n");
        RtlLeaveCriticalSection(pPdWdCritSec);
        WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pPdWdCritSec->OwningThread, WD_PDWD_NOT_HELD);
        WdTrace(TRACE_LOCK, "UNLOCK: pWd->pIoCritSec\n");
        RtlLeaveCriticalSection(pIoCritSec);
        WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pIoCritSec->OwningThread, WD_IO_NOT_HELD);
    }
}
