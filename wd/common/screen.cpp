// The screen requests: region writes, scrolls and beeps, with the default
// whole-screen scroll and the refusing rectangle-scroll slots.
#include "wdapi.h"

#include "buffer.h"
#include "text.h"
#include "../vt420/terminal.h"

#include <algorithm>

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
    NTSTATUS Status;
    if (!pRequest || !pRequest->pScreenInfo || !pRequest->pRegion) {
        Status = STATUS_INVALID_PARAMETER;
    } else {
        Status = AppendWriteRegion(pWd, pRequest->pScreenInfo, pRequest->pRegion);
        Status = ScreenRequestFlush(pWd, Status, pRequest->fFlush);
    }
    WdTrace(TRACE_RESULT, "WdWriteRegion: Status=0x%x\n", Status);
    return Status;
}

// Fill rectangles count only when both axes are valid: a rectangle with an
// empty axis holds no cell.
static bool FillRectValid(const CELLRECT* pRect) {
    return pRect != nullptr && pRect->Left <= pRect->Right && pRect->Top <= pRect->Bottom;
}

// ---------------------------------------------------------------- buffer and page

// The request's rectangles are buffer cells. The terminal's page shows the
// console's window: page cell (0, 0) is buffer cell (WindowLeft, WindowTop),
// and the page is ScreenColumns by ScreenRows cells.
struct PAGERECT {
    LONG Left, Top, Right, Bottom; // page cells, bounds inclusive; may lie off the page
};

static LONG PageColumns(PWD pWd) {
    return PageExtent(pWd->ScreenColumns);
}
static LONG PageRows(PWD pWd) {
    return PageExtent(pWd->ScreenRows);
}

static PAGERECT ToPage(const SCREENINFO* pScreenInfo, const CELLRECT& Cells) {
    return {Cells.Left - (LONG)pScreenInfo->WindowLeft, Cells.Top - (LONG)pScreenInfo->WindowTop,
            Cells.Right - (LONG)pScreenInfo->WindowLeft,
            Cells.Bottom - (LONG)pScreenInfo->WindowTop};
}

// The part of a page rectangle that lies on the page; empty (Left > Right or
// Top > Bottom) when none does.
static PAGERECT ClipToPage(PWD pWd, PAGERECT Rect) {
    return {std::max<LONG>(Rect.Left, 0), std::max<LONG>(Rect.Top, 0),
            std::min<LONG>(Rect.Right, PageColumns(pWd) - 1),
            std::min<LONG>(Rect.Bottom, PageRows(pWd) - 1)};
}

static bool IsEmpty(const PAGERECT& Rect) {
    return Rect.Left > Rect.Right || Rect.Top > Rect.Bottom;
}

static bool FitsCellRect(const PAGERECT& Rect) {
    auto Fits = [](LONG v) { return v >= -0x8000 && v <= 0x7FFF; };
    return Fits(Rect.Left) && Fits(Rect.Top) && Fits(Rect.Right) && Fits(Rect.Bottom);
}

static SHORT ClampToShort(LONG Value) {
    return (SHORT)std::clamp<LONG>(Value, -0x8000, 0x7FFF);
}

static CELLRECT ToCellRect(const PAGERECT& Rect) {
    return {(SHORT)Rect.Left, (SHORT)Rect.Top, (SHORT)Rect.Right, (SHORT)Rect.Bottom};
}

// Draws page cells from the buffer, which already holds what they show.
// What the terminal shows there now is not what the rows' extents describe
// (they tell what it showed of those rows before the move), so every cell of
// the region is drawn, blanks too, as without the extent records.
[[nodiscard]] static NTSTATUS DrawFromBuffer(PWD pWd, PSCREENINFO pScreenInfo, PAGERECT Rect) {
    Rect = ClipToPage(pWd, Rect);
    if (IsEmpty(Rect))
        return STATUS_SUCCESS;
    // Back in buffer cells, in 16 bits as AppendWriteRegion takes them; it
    // cuts the region to the buffer.
    CELLRECT Region{ClampToShort(Rect.Left + pScreenInfo->WindowLeft),
                    ClampToShort(Rect.Top + pScreenInfo->WindowTop),
                    ClampToShort(Rect.Right + pScreenInfo->WindowLeft),
                    ClampToShort(Rect.Bottom + pScreenInfo->WindowTop)};
    SCREENINFO Whole = *pScreenInfo;
    Whole.UpdateFlags &= ~UPDATE_BY_EXTENT;
    return AppendWriteRegion(pWd, &Whole, &Region);
}

// Fills the part of a buffer rectangle that the page shows.
[[nodiscard]] static NTSTATUS FillOnPage(PWD pWd, const SCREENINFO* pScreenInfo,
                                         const CELLRECT* pCells, UCHAR FillByte,
                                         USHORT FillAttribute) {
    PAGERECT Rect = ClipToPage(pWd, ToPage(pScreenInfo, *pCells));
    if (IsEmpty(Rect))
        return STATUS_SUCCESS;
    CELLRECT Fill = ToCellRect(Rect);
    return AppendFillRect(pWd, &Fill, FillByte, FillAttribute);
}

// ---------------------------------------------------------------- scrolls

// Fills the uncovered areas and draws the destination from the buffer, which
// already holds the moved cells.
[[nodiscard]] static NTSTATUS ScrollRedraw(PWD pWd, PWDSCROLL pRequest, bool fFillX, bool fFillY,
                                           UCHAR FillByte) {
    if (fFillX)
        WD_RETURN_IF_FAILED(FillOnPage(pWd, pRequest->pScreenInfo, pRequest->pFillRectX, FillByte,
                                       pRequest->FillAttribute));
    if (fFillY)
        WD_RETURN_IF_FAILED(FillOnPage(pWd, pRequest->pScreenInfo, pRequest->pFillRectY, FillByte,
                                       pRequest->FillAttribute));
    const CELLRECT& Moved = *pRequest->pScrollRect;
    // The corners in 16 bits, as AppendWriteRegion takes them; it cuts the
    // rectangle to the window and the buffer.
    CELLRECT Destination;
    Destination.Left = pRequest->Destination.X;
    Destination.Top = pRequest->Destination.Y;
    Destination.Right = ClampToShort((LONG)pRequest->Destination.X + (Moved.Right - Moved.Left));
    Destination.Bottom = ClampToShort((LONG)pRequest->Destination.Y + (Moved.Bottom - Moved.Top));
    return AppendWriteRegion(pWd, pRequest->pScreenInfo, &Destination);
}

// After a copy of Source (page cells) by (XChange, YChange) along one axis:
// the destination cells whose source lay off the page were not copied, as
// the terminal never held them; they are drawn from the buffer.
[[nodiscard]] static NTSTATUS DrawUncopied(PWD pWd, PSCREENINFO pScreenInfo, PAGERECT Source,
                                           LONG XChange, LONG YChange) {
    PAGERECT Missing{Source.Left + XChange, Source.Top + YChange, Source.Right + XChange,
                     Source.Bottom + YChange};
    // The band of the page that a cell on the page moves into is
    // [XChange, Columns - 1 + XChange]; the rest of the page got no copy.
    if (XChange > 0)
        Missing.Right = std::min<LONG>(Missing.Right, XChange - 1);
    else if (XChange < 0)
        Missing.Left = std::max<LONG>(Missing.Left, PageColumns(pWd) + XChange);
    if (YChange > 0)
        Missing.Bottom = std::min<LONG>(Missing.Bottom, YChange - 1);
    else if (YChange < 0)
        Missing.Top = std::max<LONG>(Missing.Top, PageRows(pWd) + YChange);
    return DrawFromBuffer(pWd, pScreenInfo, Missing);
}

// A rectangle moved along one axis through the terminal's scroll-rectangle
// slots, in page cells; the destination cells the terminal could not copy
// are drawn from the buffer afterwards. STATUS_NOT_SUPPORTED sends the
// request to the redraw: a diagonal move, a slot that refuses, or a source
// with no cell on the page (there is nothing to copy). The request's
// rectangle follows the move, whatever the status.
[[nodiscard]] static NTSTATUS ScrollRectangle(PWD pWd, PWDSCROLL pRequest, SHORT XChange,
                                              SHORT YChange, bool fFillX, bool fFillY,
                                              UCHAR FillByte) {
    if (XChange != 0 && YChange != 0)
        return STATUS_NOT_SUPPORTED;
    PCELLRECT pRect = pRequest->pScrollRect;
    PAGERECT Source = ToPage(pRequest->pScreenInfo, *pRect);
    NTSTATUS Status = STATUS_NOT_SUPPORTED;
    if (FitsCellRect(Source) && !IsEmpty(ClipToPage(pWd, Source))) {
        CELLRECT OnPage = ToCellRect(Source);
        bool fFill = XChange != 0 ? fFillX : fFillY;
        UCHAR Byte = fFill ? FillByte : 0;
        USHORT Attribute = fFill ? pRequest->FillAttribute : 0;
        if (XChange > 0)
            Status = pWd->pAppendScrollRectRight(pWd, &OnPage, (ULONG)XChange, Byte, Attribute);
        else if (XChange < 0)
            Status = pWd->pAppendScrollRectLeft(pWd, &OnPage, (ULONG)-XChange, Byte, Attribute);
        else if (YChange > 0)
            Status = pWd->pAppendScrollRectDown(pWd, &OnPage, (ULONG)YChange, Byte, Attribute);
        else
            Status = pWd->pAppendScrollRectUp(pWd, &OnPage, (ULONG)-YChange, Byte, Attribute);
    }
    pRect->Left = (SHORT)(pRect->Left + XChange);
    pRect->Right = (SHORT)(pRect->Right + XChange);
    pRect->Top = (SHORT)(pRect->Top + YChange);
    pRect->Bottom = (SHORT)(pRect->Bottom + YChange);
    if (!NT_SUCCESS(Status))
        return Status;
    return DrawUncopied(pWd, pRequest->pScreenInfo, Source, XChange, YChange);
}

// After the whole buffer moved up by Lines rows and the terminal's page with
// it: the rows that came in at the bottom of the page are the fill only when
// the window ends at the buffer's last row. Otherwise they hold buffer rows
// from below the window (or, on a page taller than the buffer, rows that
// were never the buffer's), and are drawn from the buffer.
[[nodiscard]] static NTSTATUS DrawRowsFromBelow(PWD pWd, PSCREENINFO pScreenInfo, ULONG Lines) {
    LONG Rows = PageRows(pWd);
    LONG Below =
        (LONG)pScreenInfo->BufferHeight - pScreenInfo->WindowTop; // buffer rows from the window on
    if (Below == Rows || Below <= 0)
        return STATUS_SUCCESS;
    LONG Shown = std::min<LONG>(Rows, Below);
    LONG First = Lines >= (ULONG)Shown ? 0 : Shown - (LONG)Lines;
    return DrawFromBuffer(pWd, pScreenInfo, {0, First, PageColumns(pWd) - 1, Shown - 1});
}

NTSTATUS WdScroll(PWD pWd, PWDSCROLL pRequest) {
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_CTX_CLOSE_PENDING;
    if (!pRequest || !pRequest->pScreenInfo || !pRequest->pScrollRect) {
        WdTrace(TRACE_RESULT, "WdScroll: Status=0x%x\n", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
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
            if (YChange < 0) {
                Status = pWd->pAppendScrollScreenUp(pWd, (ULONG)-YChange, FillByte,
                                                    pRequest->FillAttribute);
                if (NT_SUCCESS(Status))
                    Status = DrawRowsFromBelow(pWd, pRequest->pScreenInfo, (ULONG)-YChange);
            }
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
    if (!pRequest) {
        WdTrace(TRACE_RESULT, "WdBeep: Status=0x%x\n", STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS Status = pWd->pAppendBeep(pWd, pRequest->Frequency, pRequest->Duration);
    Status = ScreenRequestFlush(pWd, Status, pRequest->fFlush);
    WdTrace(TRACE_RESULT, "WdBeep: freq %u, dur %u, Status=0x%x\n", pRequest->Frequency,
            pRequest->Duration, Status);
    return Status;
}

// ---------------------------------------------------------------- default scroll procedures

// The whole screen up by Lines rows: with line feeds at the bottom row where
// the rows that come in are blanks in attribute 7, else as a rectangle move,
// and when the terminal cannot move rectangles, line feeds and a fill.
NTSTATUS xAppendScrollScreenUp(PWD pWd, ULONG Lines, UCHAR FillByte, USHORT FillAttribute) {
    WdTrace(TRACE_TERMINAL, "xAppendScrollScreenUp: %u, %02x/%02x\n", Lines, FillByte,
            FillAttribute);
    if (!PageKnown(pWd))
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
