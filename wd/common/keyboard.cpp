#include "keyboard.h"

#include <cstring>

// Scan code prefixes of the extended keys, and the release bit of a scan code.
static constexpr UCHAR SCAN_PREFIX_E0 = 0xE0;
static constexpr UCHAR SCAN_PREFIX_E1 = 0xE1;
static constexpr UCHAR SCAN_BREAK = 0x80;

// Turns one scan code into a keyboard record and hands it to the host with
// the PD/WD lock released. Returns false when the host closed the instance
// meanwhile: what is left of the input belongs to a session that is gone.
static bool DeliverScanCode(PWD pWd, UCHAR Byte) {
    if (Byte == SCAN_PREFIX_E0) {
        pWd->Flags |= WDF_PENDING_E0;
        return true;
    }
    if (Byte == SCAN_PREFIX_E1) {
        pWd->Flags |= WDF_PENDING_E1;
        return true;
    }

    KEYBOARD_INPUT_DATA Input;
    memset(&Input, 0, sizeof Input);
    Input.MakeCode = Byte;
    if (Byte & SCAN_BREAK) {
        Input.Flags |= KEY_BREAK;
        pWd->Flags |= WDF_FLUSH_NOW;
    }
    // With both prefixes pending only the E0 one is used up; the E1 one
    // waits for the next scan code.
    if (pWd->Flags & WDF_PENDING_E0) {
        Input.Flags |= KEY_E0;
        pWd->Flags &= ~WDF_PENDING_E0;
    } else if (pWd->Flags & WDF_PENDING_E1) {
        Input.Flags |= KEY_E1;
        pWd->Flags &= ~WDF_PENDING_E1;
    }

    PWDKEYBOARDPROCEDURE pKeyboardProcedure = pWd->pKeyboardProcedure;
    if (!pKeyboardProcedure)
        return true;

    // The busy reference keeps the instance loaded while the host has
    // control without our lock.
    PRTL_CRITICAL_SECTION pPdWdCritSec = pWd->pPdWdCritSec;
    WdReference(pWd);
    WdTrace(TRACE_LOCK, "UNLOCK: pWd->pPdWdCritSec\n");
    RtlLeaveCriticalSection(pPdWdCritSec);
    WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pPdWdCritSec->OwningThread, WD_PDWD_NOT_HELD);
    (void)pKeyboardProcedure(&Input, 1);
    WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pPdWdCritSec->OwningThread, WD_PDWD_NOT_HELD);
    RtlEnterCriticalSection(pPdWdCritSec);
    WdTrace(TRACE_LOCK, "LOCK:   pWd->pPdWdCritSec\n");
    WdDereference(pWd);
    return (pWd->Flags & WDF_OPEN) != 0;
}

// Input that arrives while the PD/WD lock is held more than once cannot be
// delivered: leaving the lock once would not free it, and the host's keyboard
// procedure would run holding it. The bytes wait in the input buffer, as they
// came, for the next delivery; what does not fit there is dropped with a
// trace.
static void KeepInput(PWD pWd, const UCHAR* pBytes, ULONG ByteCount) {
    ULONG Room = pWd->pInputBuffer ? pWd->InputBufferLength - pWd->InputCount : 0;
    ULONG Kept = ByteCount < Room ? ByteCount : Room;
    if (Kept != 0) {
        memcpy(pWd->pInputBuffer + pWd->InputCount, pBytes, Kept);
        pWd->InputCount += Kept;
    }
    WdTrace(TRACE_ERROR, "ProcessKeyboardInput: PD/WD lock held %d times, %u bytes kept\n",
            (int)pWd->pPdWdCritSec->RecursionCount, Kept);
    if (Kept < ByteCount)
        WdTrace(TRACE_ERROR, "ProcessKeyboardInput: input buffer full, %u bytes dropped\n",
                ByteCount - Kept);
}

// Turns every scan code of the block into one keyboard record and hands it to
// the host with the PD/WD lock released, after the bytes kept from input that
// could not be delivered earlier. The prefix flags live in the instance, so a
// prefix that ends one block applies to the first scan code of the next; they
// and fFlushNow are only touched while the lock is held.
NTSTATUS ProcessKeyboardInput(PWD pWd, PUCHAR pBytes, ULONG ByteCount) {
    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread);
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread);

    if (pWd->pPdWdCritSec->RecursionCount > 1) {
        if (ByteCount != 0)
            KeepInput(pWd, pBytes, ByteCount);
        return STATUS_IO_TIMEOUT;
    }

    // The kept bytes go first, one at a time from the front, so that they stay
    // in order whatever happens while the lock is released.
    while (pWd->InputCount != 0) {
        UCHAR Byte = pWd->pInputBuffer[0];
        pWd->InputCount--;
        memmove(pWd->pInputBuffer, pWd->pInputBuffer + 1, pWd->InputCount);
        if (!DeliverScanCode(pWd, Byte))
            return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < ByteCount; i++) {
        if (!DeliverScanCode(pWd, pBytes[i]))
            break;
    }
    return STATUS_SUCCESS;
}
