#include "wdapi.h"

#include "buffer.h"
#include "callup.h"
#include "keyboard.h"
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

// ---------------------------------------------------------------- busy count

void WdReference(PWD pWd) { pWd->pWdLoad->BusyCount++; }

void WdDereference(PWD pWd) {
    PWDLOAD pWdLoad = pWd->pWdLoad;
    if (--pWdLoad->BusyCount == 0 && pWdLoad->hBusyEvent)
        SetEvent(pWdLoad->hBusyEvent);
}

// ---------------------------------------------------------------- table procedures

NTSTATUS WdOpen(PWD pWd, PWDOPEN pOpen) {
    (void)pWd;
    (void)pOpen;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdClose(PWD pWd, PWDCLOSE pClose) {
    (void)pWd;
    (void)pClose;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdConnect(PWD pWd, PWDCONNECT pConnect) {
    (void)pWd;
    (void)pConnect;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdQueryInformation(PWD pWd, PWDQUERYINFORMATION pQuery) {
    (void)pWd;
    (void)pQuery;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdSetInformation(PWD pWd, PWDSETINFORMATION pSet) {
    (void)pWd;
    (void)pSet;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdWriteRegion(PWD pWd, PWDWRITEREGION pRequest) {
    (void)pWd;
    (void)pRequest;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdScroll(PWD pWd, PWDSCROLL pRequest) {
    (void)pWd;
    (void)pRequest;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdBeep(PWD pWd, PWDBEEP pRequest) {
    (void)pWd;
    (void)pRequest;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdVirtualWrite(PWD pWd, PWDVIRTUALWRITE pWrite) {
    (void)pWd;
    (void)pWrite;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS WdConnected(PWD pWd, PVOID Value) {
    (void)pWd;
    (void)Value;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AllocateInputBuffer(PWD pWd, ULONG Length) {
    (void)pWd;
    (void)Length;
    return STATUS_NOT_SUPPORTED;
}

void ClientDataFree(PWDCLIENTDATA pClient) {
    (void)pClient;
}

NTSTATUS xAppendScrollScreenUp(PWD pWd, ULONG Lines, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)Lines;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendScrollRectRight(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)pRect;
    (void)Count;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendScrollRectLeft(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)pRect;
    (void)Count;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendScrollRectDown(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)pRect;
    (void)Count;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendScrollRectUp(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)pRect;
    (void)Count;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}
