// The driver's entry points and its ten table procedures.
#pragma once

#include "wd.h"

extern "C" {
__attribute__((visibility("default"))) NTSTATUS WdLoad(PWDLOAD pWdLoad);
__attribute__((visibility("default"))) NTSTATUS WdUnload(PWDLOAD pWdLoad);
}

// Table procedures, in slot order.
NTSTATUS WdOpen(PWD pWd, PWDOPEN pOpen);
NTSTATUS WdClose(PWD pWd, PWDCLOSE pClose);
NTSTATUS WdConnect(PWD pWd, PWDCONNECT pConnect);
NTSTATUS WdQueryInformation(PWD pWd, PWDQUERYINFORMATION pQuery);
NTSTATUS WdSetInformation(PWD pWd, PWDSETINFORMATION pSet);
NTSTATUS WdWriteRegion(PWD pWd, PWDWRITEREGION pRequest);
NTSTATUS WdScroll(PWD pWd, PWDSCROLL pRequest);
NTSTATUS WdBeep(PWD pWd, PWDBEEP pRequest);
NTSTATUS WdVirtualWrite(PWD pWd, PWDVIRTUALWRITE pWrite);
NTSTATUS WdConnected(PWD pWd, PVOID Value);

// Helpers of the lifecycle and of the screen requests.
// Puts the default of each of the 19 device procedure slots in place, in slot
// order; the terminal part then replaces the four rectangle-scroll ones.
void InstallDefaultProcedures(PWD pWd);
[[nodiscard]] NTSTATUS AllocateInputBuffer(PWD pWd, ULONG Length);
void ClientDataFree(PWDCLIENTDATA pClient);
// Releases every writer waiting in a channel's flow control, for a close
// (fClose, which also closes each channel's event, at once or once its last
// writer has left it) or a broken line. The caller holds the PD/WD lock and
// has cleared fConnected.
void VirtualReleaseWaiters(PWD pWd, BOOLEAN fClose);
// Marks a channel flushed, refills a window channel's credit and wakes one
// of its writers; on a connected instance the terminal part flushes the
// channel's output too.
[[nodiscard]] NTSTATUS VirtualFlushOutput(PWD pWd, ULONG Channel);
// Leaves both host locks for a flow-control wait and takes them back.
DWORD UnlockedWait(PWD pWd, HANDLE hEvent, DWORD Milliseconds);
// A PD information call (procedure 9); a class without data passes a null
// pointer and length 0.
[[nodiscard]] NTSTATUS PdSetInformation(PWD pWd, ULONG Class, PVOID pData, ULONG Length);
[[nodiscard]] NTSTATUS xAppendScrollScreenUp(PWD pWd, ULONG Lines, UCHAR FillByte,
                                             USHORT FillAttribute);
[[nodiscard]] NTSTATUS xAppendScrollRectRight(PWD pWd, const CELLRECT* pRect, ULONG Count,
                                              UCHAR FillByte, USHORT FillAttribute);
[[nodiscard]] NTSTATUS xAppendScrollRectLeft(PWD pWd, const CELLRECT* pRect, ULONG Count,
                                             UCHAR FillByte, USHORT FillAttribute);
[[nodiscard]] NTSTATUS xAppendScrollRectDown(PWD pWd, const CELLRECT* pRect, ULONG Count,
                                             UCHAR FillByte, USHORT FillAttribute);
[[nodiscard]] NTSTATUS xAppendScrollRectUp(PWD pWd, const CELLRECT* pRect, ULONG Count,
                                           UCHAR FillByte, USHORT FillAttribute);
