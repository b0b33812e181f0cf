#include "keyboard.h"

#include <cstring>

// Scan code prefixes of the extended keys, and the release bit of a scan code.
static constexpr UCHAR SCAN_PREFIX_E0 = 0xE0;
static constexpr UCHAR SCAN_PREFIX_E1 = 0xE1;
static constexpr UCHAR SCAN_BREAK = 0x80;

// Turns every scan code of the block into one keyboard record and hands it to
// the host with the PD/WD lock released. The prefix flags live in the
// instance, so a prefix that ends one block applies to the first scan code of
// the next; they and fFlushNow are only touched while the lock is held.
NTSTATUS ProcessKeyboardInput(PWD pWd, PUCHAR pBytes, ULONG ByteCount) {
    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread);
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread);

    for (ULONG i = 0; i < ByteCount; i++) {
        UCHAR Byte = pBytes[i];
        if (Byte == SCAN_PREFIX_E0) {
            pWd->Flags |= WDF_PENDING_E0;
            continue;
        }
        if (Byte == SCAN_PREFIX_E1) {
            pWd->Flags |= WDF_PENDING_E1;
            continue;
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
            continue;

        // The busy reference keeps the instance loaded while the host has
        // control without our lock.
        WdReference(pWd);
        WdTrace(TRACE_LOCK, "UNLOCK: pWd->pPdWdCritSec\n");
        RtlLeaveCriticalSection(pWd->pPdWdCritSec);
        WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pPdWdCritSec)->OwningThread);
        (void)pKeyboardProcedure(&Input, 1);
        WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pPdWdCritSec)->OwningThread);
        RtlEnterCriticalSection(pWd->pPdWdCritSec);
        WdTrace(TRACE_LOCK, "LOCK:   pWd->pPdWdCritSec\n");
        WdDereference(pWd);

        // The host may have closed the instance while it had the lock: what
        // is left of the block belongs to a session that is gone.
        if (!(pWd->Flags & WDF_OPEN))
            break;
    }
    return STATUS_SUCCESS;
}
