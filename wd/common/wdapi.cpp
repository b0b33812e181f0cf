#include "wdapi.h"

#include "buffer.h"
#include "text.h"
#include "../vt420/terminal.h"

#include <cstring>

// ---------------------------------------------------------------- entry points

// The table holds procedures of one type, (instance, argument); each entry
// hands its argument on as the record its procedure takes.
template <typename Argument, NTSTATUS (*Procedure)(PWD, Argument)>
NTSTATUS TableEntryOf(PVOID pWd, PVOID pArgument) {
    return Procedure(static_cast<PWD>(pWd), static_cast<Argument>(pArgument));
}
template <auto Procedure> constexpr PWDPROCEDURE TableEntry = nullptr;
template <typename Argument, NTSTATUS (*Procedure)(PWD, Argument)>
constexpr PWDPROCEDURE TableEntry<Procedure> = TableEntryOf<Argument, Procedure>;

NTSTATUS WdLoad(PWDLOAD pWdLoad) {
    PVOID pTable = nullptr;
    WD_RETURN_IF_FAILED(MemoryAllocate(WD_PROCEDURE_COUNT * sizeof(PWDPROCEDURE), &pTable));
    pWdLoad->pProcedures = pTable;
    PWDPROCEDURE* pProcedures = static_cast<PWDPROCEDURE*>(pTable);
    pProcedures[WD_OPEN] = TableEntry<WdOpen>;
    pProcedures[WD_CLOSE] = TableEntry<WdClose>;
    pProcedures[WD_CONNECT] = TableEntry<WdConnect>;
    pProcedures[WD_QUERYINFORMATION] = TableEntry<WdQueryInformation>;
    pProcedures[WD_SETINFORMATION] = TableEntry<WdSetInformation>;
    pProcedures[WD_WRITEREGION] = TableEntry<WdWriteRegion>;
    pProcedures[WD_SCROLL] = TableEntry<WdScroll>;
    pProcedures[WD_BEEP] = TableEntry<WdBeep>;
    pProcedures[WD_VIRTUALWRITE] = TableEntry<WdVirtualWrite>;
    pProcedures[WD_CONNECTED] = TableEntry<WdConnected>;

    PVOID pInstance = nullptr;
    NTSTATUS Status = MemoryAllocate(sizeof(WD), &pInstance);
    if (!NT_SUCCESS(Status)) {
        MemoryFree(pTable);
        pWdLoad->pProcedures = nullptr;
        return Status;
    }
    memset(pInstance, 0, sizeof(WD));
    PWD pWd = static_cast<PWD>(pInstance);
    pWd->pWdLoad = pWdLoad;
    pWdLoad->pWd = pWd;
    return STATUS_SUCCESS;
}

// The host calls this after WdClose, once the busy count is 0. The pointers
// are cleared so that a second unload of the same record does nothing.
NTSTATUS WdUnload(PWDLOAD pWdLoad) {
    MemoryFree(pWdLoad->pWd);
    pWdLoad->pWd = nullptr;
    MemoryFree(pWdLoad->pProcedures);
    pWdLoad->pProcedures = nullptr;
    return STATUS_SUCCESS;
}

// Gives up both host locks for a flow-control wait on hEvent, at most
// Milliseconds long (INFINITE: no limit), and takes them back in the host's
// order: inner lock released first, outer lock taken first. Returns the wait's
// result; a missing event ends the wait at once as failed.
DWORD UnlockedWait(PWD pWd, HANDLE hEvent, DWORD Milliseconds) {
    PRTL_CRITICAL_SECTION pIoCritSec = pWd->pIoCritSec;
    PRTL_CRITICAL_SECTION pPdWdCritSec = pWd->pPdWdCritSec;

    WdTrace(TRACE_LOCK, "UNLOCK: pWd->pPdWdCritSec\n");
    RtlLeaveCriticalSection(pPdWdCritSec);
    WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pPdWdCritSec->OwningThread, WD_PDWD_NOT_HELD);
    WdTrace(TRACE_LOCK, "UNLOCK: pWd->pIoCritSec\n");
    RtlLeaveCriticalSection(pIoCritSec);
    WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pIoCritSec->OwningThread, WD_IO_NOT_HELD);

    DWORD Result = hEvent ? WaitForSingleObject(hEvent, Milliseconds) : WAIT_FAILED;

    WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pIoCritSec->OwningThread, WD_IO_NOT_HELD);
    RtlEnterCriticalSection(pIoCritSec);
    WdTrace(TRACE_LOCK, "LOCK:   pWd->pIoCritSec\n");
    WD_ASSERT_TEXT(GetCurrentThreadId() != (DWORD)pPdWdCritSec->OwningThread, WD_PDWD_NOT_HELD);
    RtlEnterCriticalSection(pPdWdCritSec);
    WdTrace(TRACE_LOCK, "LOCK:   pWd->pPdWdCritSec\n");
    return Result;
}

// ---------------------------------------------------------------- busy count

void WdReference(PWD pWd) {
    pWd->pWdLoad->BusyCount++;
}

void WdDereference(PWD pWd) {
    PWDLOAD pWdLoad = pWd->pWdLoad;
    if (--pWdLoad->BusyCount == 0 && pWdLoad->hBusyEvent)
        SetEvent(pWdLoad->hBusyEvent);
}
