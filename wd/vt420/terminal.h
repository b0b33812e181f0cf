// VT420 control sequences: cursor placement, rendition, runs, fills and
// erases, rectangle scrolling, terminal setup and text modes.
#pragma once

#include "../common/wd.h"

// Cursor placement.
[[nodiscard]] NTSTATUS AppendCursorPosition(PWD pWd, ULONG Row, ULONG Column);
[[nodiscard]] NTSTATUS AppendCursorIndex(PWD pWd, ULONG Index);
[[nodiscard]] NTSTATUS AppendCursorAttributes(PWD pWd, ULONG Size, UCHAR fVisible);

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
[[nodiscard]] NTSTATUS AppendNChar(PWD pWd, ULONG Index, UCHAR Byte, ULONG Count,
                                   USHORT Attribute);
[[nodiscard]] NTSTATUS AppendNChar2(PWD pWd, ULONG Index, UCHAR Byte, ULONG Count);
[[nodiscard]] NTSTATUS AppendFillRect(PWD pWd, const CELLRECT* pRect, UCHAR Byte,
                                      USHORT Attribute);
[[nodiscard]] NTSTATUS AppendClearScreen(PWD pWd, USHORT Attribute);
[[nodiscard]] NTSTATUS AppendErase(PWD pWd, ULONG Row, ULONG Column, ULONG Count,
                                   USHORT Attribute, UCHAR fEol);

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
