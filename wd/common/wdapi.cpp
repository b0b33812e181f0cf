#include "wdapi.h"

#include "buffer.h"
#include "callup.h"
#include "keyboard.h"
#include "text.h"
#include "../vt420/terminal.h"

#include <cstddef>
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


// ---------------------------------------------------------------- screen update requests

// After the work of a screen request: a successful request that asks for a
// flush sends its output now when a key release has been seen since the last
// such flush, else after the output delay.
[[nodiscard]] static NTSTATUS ScreenRequestFlush(PWD pWd, NTSTATUS Status, UCHAR fFlush) {
    if (!NT_SUCCESS(Status) || !fFlush)
        return Status;
    if (pWd->Flags & WDF_FLUSH_NOW) {
        pWd->Flags &= ~WDF_FLUSH_NOW;
        return BufferFlush(pWd);
    }
    return BufferDelayedFlush(pWd);
}

NTSTATUS WdWriteRegion(PWD pWd, PWDWRITEREGION pRequest) {
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_CTX_CLOSE_PENDING;
    NTSTATUS Status = AppendWriteRegion(pWd, pRequest->pScreenInfo, pRequest->pRegion);
    Status = ScreenRequestFlush(pWd, Status, pRequest->fFlush);
    WdTrace(TRACE_RESULT, "WdWriteRegion: Status=0x%x\n", Status);
    return Status;
}

// Fill rectangles count only when both axes are valid: a rectangle with an
// empty axis holds no cell.
static bool FillRectValid(const CELLRECT* pRect) {
    return pRect != nullptr && pRect->Left <= pRect->Right && pRect->Top <= pRect->Bottom;
}

// Fills the uncovered areas and draws the destination from the buffer, which
// already holds the moved cells.
[[nodiscard]] static NTSTATUS ScrollRedraw(PWD pWd, PWDSCROLL pRequest, bool fFillX, bool fFillY,
                                           UCHAR FillByte) {
    if (fFillX)
        WD_RETURN_IF_FAILED(
            AppendFillRect(pWd, pRequest->pFillRectX, FillByte, pRequest->FillAttribute));
    if (fFillY)
        WD_RETURN_IF_FAILED(
            AppendFillRect(pWd, pRequest->pFillRectY, FillByte, pRequest->FillAttribute));
    const CELLRECT& Moved = *pRequest->pScrollRect;
    CELLRECT Destination;
    Destination.Left = pRequest->Destination.X;
    Destination.Top = pRequest->Destination.Y;
    Destination.Right = (SHORT)(pRequest->Destination.X + (Moved.Right - Moved.Left));
    Destination.Bottom = (SHORT)(pRequest->Destination.Y + (Moved.Bottom - Moved.Top));
    return AppendWriteRegion(pWd, pRequest->pScreenInfo, &Destination);
}

// A rectangle moved along one axis through the terminal's scroll-rectangle
// slots; a slot that answers STATUS_NOT_SUPPORTED sends the request to the
// redraw. The request's rectangle follows each step, whatever its status.
[[nodiscard]] static NTSTATUS ScrollRectangle(PWD pWd, PWDSCROLL pRequest, SHORT XChange,
                                              SHORT YChange, bool fFillX, bool fFillY,
                                              UCHAR FillByte) {
    if (XChange != 0 && YChange != 0)
        return STATUS_NOT_SUPPORTED;
    PCELLRECT pRect = pRequest->pScrollRect;
    NTSTATUS Status = STATUS_SUCCESS;
    UCHAR Byte = fFillX ? FillByte : 0;
    USHORT Attribute = fFillX ? pRequest->FillAttribute : 0;
    if (XChange > 0)
        Status = pWd->pAppendScrollRectRight(pWd, pRect, (ULONG)XChange, Byte, Attribute);
    else if (XChange < 0)
        Status = pWd->pAppendScrollRectLeft(pWd, pRect, (ULONG)-XChange, Byte, Attribute);
    if (XChange != 0) {
        pRect->Left = (SHORT)(pRect->Left + XChange);
        pRect->Right = (SHORT)(pRect->Right + XChange);
    }
    if (!NT_SUCCESS(Status))
        return Status;

    Byte = fFillY ? FillByte : 0;
    Attribute = fFillY ? pRequest->FillAttribute : 0;
    Status = STATUS_SUCCESS;
    if (YChange > 0)
        Status = pWd->pAppendScrollRectDown(pWd, pRect, (ULONG)YChange, Byte, Attribute);
    else if (YChange < 0)
        Status = pWd->pAppendScrollRectUp(pWd, pRect, (ULONG)-YChange, Byte, Attribute);
    if (YChange != 0) {
        pRect->Top = (SHORT)(pRect->Top + YChange);
        pRect->Bottom = (SHORT)(pRect->Bottom + YChange);
    }
    return Status;
}

NTSTATUS WdScroll(PWD pWd, PWDSCROLL pRequest) {
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_CTX_CLOSE_PENDING;
    UCHAR FillByte = 0;
    ULONG Produced = 0;
    (void)RtlUnicodeToMultiByteN(reinterpret_cast<PCHAR>(&FillByte), 1, &Produced,
                                 &pRequest->FillChar, 2);
    // A NUL shows as a blank; sent as 0 it would read, with fill attribute 0,
    // as "no fill" to the scroll-rectangle slots and leave the uncovered
    // cells as they were.
    if (FillByte == 0)
        FillByte = ' ';
    const CELLRECT* pScrollRect = pRequest->pScrollRect;
    SHORT XChange = (SHORT)(pRequest->Destination.X - pScrollRect->Left);
    SHORT YChange = (SHORT)(pRequest->Destination.Y - pScrollRect->Top);

    // A scroll that moves nothing draws nothing, but a flush it asks for
    // still sends what was queued before it.
    if (XChange == 0 && YChange == 0 && !pRequest->fFlush)
        return STATUS_SUCCESS;
    NTSTATUS Status = STATUS_SUCCESS;
    if (XChange != 0 || YChange != 0) {
        bool fFillX = FillRectValid(pRequest->pFillRectX);
        bool fFillY = FillRectValid(pRequest->pFillRectY);
        switch (pRequest->ScrollKind) {
        case SCROLL_SCREEN_UP:
            WD_ASSERT(XChange == 0);
            WD_ASSERT(YChange < 0);
            // Only an upward move scrolls; anything else has nothing to do.
            if (YChange < 0)
                Status = pWd->pAppendScrollScreenUp(pWd, (ULONG)-YChange, FillByte,
                                                    pRequest->FillAttribute);
            break;
        case SCROLL_RECTANGLE:
            Status = ScrollRectangle(pWd, pRequest, XChange, YChange, fFillX, fFillY, FillByte);
            if (Status == STATUS_NOT_SUPPORTED)
                Status = ScrollRedraw(pWd, pRequest, fFillX, fFillY, FillByte);
            break;
        case SCROLL_REDRAW:
            Status = ScrollRedraw(pWd, pRequest, fFillX, fFillY, FillByte);
            break;
        default:
            Status = STATUS_INVALID_PARAMETER; // an unknown kind: nothing drawn, no flush
            break;
        }
    }
    Status = ScreenRequestFlush(pWd, Status, pRequest->fFlush);
    WdTrace(TRACE_RESULT, "WdScroll: Status=0x%x\n", Status);
    return Status;
}

NTSTATUS WdBeep(PWD pWd, PWDBEEP pRequest) {
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_CTX_CLOSE_PENDING;
    NTSTATUS Status = pWd->pAppendBeep(pWd, pRequest->Frequency, pRequest->Duration);
    Status = ScreenRequestFlush(pWd, Status, pRequest->fFlush);
    WdTrace(TRACE_RESULT, "WdBeep: freq %u, dur %u, Status=0x%x\n", pRequest->Frequency,
            pRequest->Duration, Status);
    return Status;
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

void WdReference(PWD pWd) { pWd->pWdLoad->BusyCount++; }

void WdDereference(PWD pWd) {
    PWDLOAD pWdLoad = pWd->pWdLoad;
    if (--pWdLoad->BusyCount == 0 && pWdLoad->hBusyEvent)
        SetEvent(pWdLoad->hBusyEvent);
}

// ---------------------------------------------------------------- default scroll procedures

// The whole screen up by Lines rows: with line feeds at the bottom row where
// the rows that come in are blanks in attribute 7, else as a rectangle move,
// and when the terminal cannot move rectangles, line feeds and a fill.
NTSTATUS xAppendScrollScreenUp(PWD pWd, ULONG Lines, UCHAR FillByte, USHORT FillAttribute) {
    WdTrace(TRACE_TERMINAL, "xAppendScrollScreenUp: %u, %02x/%02x\n", Lines, FillByte,
            FillAttribute);
    if (pWd->ScreenRows == 0 || pWd->ScreenColumns == 0)
        return STATUS_SUCCESS; // no page yet: nothing to scroll
    // The line feeds keep the cursor's column, on the bottom row; a cursor
    // left unknown by a mode change counts as column 0.
    ULONG Column = pWd->CursorState == CURSOR_UNKNOWN ? 0 : pWd->CursorIndex % pWd->ScreenColumns;
    if (FillByte == 0x20 && FillAttribute == 7 && Lines < 10) {
        WD_RETURN_IF_FAILED(AppendCursorPosition(pWd, pWd->ScreenRows - 1, Column));
        return BufferAppendRepeat(pWd, 0x0A, Lines); // LF at the bottom row scrolls
    }
    CELLRECT Screen;
    Screen.Left = 0;
    Screen.Top = 0;
    Screen.Right = (SHORT)(pWd->ScreenColumns - 1);
    Screen.Bottom = (SHORT)(pWd->ScreenRows - 1);
    NTSTATUS Status = pWd->pAppendScrollRectUp(pWd, &Screen, Lines, FillByte, FillAttribute);
    if (Status != STATUS_NOT_SUPPORTED)
        return Status;
    WD_RETURN_IF_FAILED(AppendCursorPosition(pWd, pWd->ScreenRows - 1, Column));
    WD_RETURN_IF_FAILED(BufferAppendRepeat(pWd, 0x0A, Lines));
    // The bottom Lines rows, never more than the screen.
    Screen.Top = Lines >= pWd->ScreenRows ? 0 : (SHORT)(pWd->ScreenRows - Lines);
    return AppendFillRect(pWd, &Screen, FillByte, FillAttribute);
}

// Defaults of the scroll-rectangle slots: this driver alone cannot move
// rectangles, so the callers redraw instead.
NTSTATUS xAppendScrollRectRight(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                                USHORT FillAttribute) {
    (void)pWd, (void)pRect, (void)Count, (void)FillByte, (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendScrollRectLeft(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                               USHORT FillAttribute) {
    (void)pWd, (void)pRect, (void)Count, (void)FillByte, (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendScrollRectDown(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                               USHORT FillAttribute) {
    (void)pWd, (void)pRect, (void)Count, (void)FillByte, (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendScrollRectUp(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                             USHORT FillAttribute) {
    (void)pWd, (void)pRect, (void)Count, (void)FillByte, (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}
