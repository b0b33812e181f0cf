// VT420 control sequences: cursor placement, rendition, runs, fills and
// erases, rectangle scrolling, terminal setup and text modes.
#pragma once

#include "../common/wd.h"

// Nothing is drawn while no page size is known: a cell index means nothing
// then, and the fill form would divide by the column count.
inline bool PageKnown(PWD pWd) {
    return pWd->ScreenRows != 0 && pWd->ScreenColumns != 0;
}

// A page dimension as a signed count, for sums with buffer coordinates; no
// buffer coordinate reaches past 0x8000.
inline LONG PageExtent(ULONG Cells) {
    return Cells > 0x8000 ? 0x8000 : (LONG)Cells;
}

// Cursor placement.
[[nodiscard]] NTSTATUS AppendCursorPosition(PWD pWd, ULONG Row, ULONG Column);
[[nodiscard]] NTSTATUS AppendCursorIndex(PWD pWd, ULONG Index);
[[nodiscard]] NTSTATUS AppendCursorAttributes(PWD pWd, ULONG Size, UCHAR fVisible);

// WD.CursorState: what the terminal's cursor does beside CursorIndex.
//   CURSOR_KNOWN         the cursor is at CursorIndex
//   CURSOR_WRAP_PENDING  a printable byte went into the last column of the row
//                        before CursorIndex; the cursor still sits there and
//                        only the next printable byte wraps to CursorIndex
//   CURSOR_UNKNOWN       nothing is known; the next placement sends a position
// The cursor placements above treat anything but CURSOR_KNOWN as elsewhere.
#define CURSOR_KNOWN 0u
#define CURSOR_WRAP_PENDING 1u
#define CURSOR_UNKNOWN 2u

// Placement for printable output at Index: a pending wrap already puts the
// next printable byte there, so only an unknown or different cursor moves.
[[nodiscard]] NTSTATUS AppendTextCursorIndex(PWD pWd, ULONG Index);
// Records that Count printable cells went out from CursorIndex on: the
// cursor follows them, never past LastCellIndex, and a row filled to its last
// column leaves the wrap pending.
void AdvanceTextCursor(PWD pWd, ULONG Count);

// Rendition bits.
#define RENDITION_BOLD 0x01u
#define RENDITION_UNDERLINE 0x02u
#define RENDITION_BLINK 0x04u
#define RENDITION_REVERSE 0x08u
#define RENDITION_INVISIBLE 0x10u

[[nodiscard]] NTSTATUS AppendAttribute(PWD pWd, USHORT Attribute);
UCHAR TranslateAttribute(PWD pWd, USHORT Attribute);

// Runs, fills and erases.
extern const UCHAR MonitorTable[256];
[[nodiscard]] NTSTATUS AppendNChar(PWD pWd, ULONG Index, UCHAR Byte, ULONG Count, USHORT Attribute);
[[nodiscard]] NTSTATUS AppendNChar2(PWD pWd, ULONG Index, UCHAR Byte, ULONG Count);
[[nodiscard]] NTSTATUS AppendFillRect(PWD pWd, const CELLRECT* pRect, UCHAR Byte, USHORT Attribute);
[[nodiscard]] NTSTATUS AppendClearScreen(PWD pWd, USHORT Attribute);
[[nodiscard]] NTSTATUS AppendErase(PWD pWd, ULONG Row, ULONG Column, ULONG Count, USHORT Attribute,
                                   UCHAR fEol);

// Rectangle scrolling (the terminal's scroll-rectangle slots).
[[nodiscard]] NTSTATUS AppendScrollRectRight(PWD pWd, const CELLRECT* pRect, ULONG Count,
                                             UCHAR FillByte, USHORT FillAttribute);
[[nodiscard]] NTSTATUS AppendScrollRectLeft(PWD pWd, const CELLRECT* pRect, ULONG Count,
                                            UCHAR FillByte, USHORT FillAttribute);
[[nodiscard]] NTSTATUS AppendScrollRectDown(PWD pWd, const CELLRECT* pRect, ULONG Count,
                                            UCHAR FillByte, USHORT FillAttribute);
[[nodiscard]] NTSTATUS AppendScrollRectUp(PWD pWd, const CELLRECT* pRect, ULONG Count,
                                          UCHAR FillByte, USHORT FillAttribute);

// Terminal hooks and text modes.
#define TEXTMODE_COUNT 12
extern const WD_TEXTMODE TextModes[TEXTMODE_COUNT];
[[nodiscard]] NTSTATUS TerminalOpen(PWD pWd);
[[nodiscard]] NTSTATUS TerminalClose(PWD pWd);
[[nodiscard]] NTSTATUS TerminalConnect(PWD pWd);
[[nodiscard]] NTSTATUS TerminalConnected(PWD pWd, ULONG Value);
[[nodiscard]] NTSTATUS AppendVideoMode(PWD pWd, ULONG Rows, ULONG Columns, ULONG ModeIndex,
                                       ULONG CodePage);
