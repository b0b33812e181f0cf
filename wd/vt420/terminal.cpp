#include "terminal.h"

#include "../common/buffer.h"

#include <cstdio>

// ---------------------------------------------------------------- cursor placement

NTSTATUS AppendCursorPosition(PWD pWd, ULONG Row, ULONG Column) {
    ULONG Index = Row * pWd->ScreenColumns + Column;
    if (Index == pWd->CursorIndex)
        return STATUS_SUCCESS;
    WdTrace(TRACE_TERMINAL, "AppendCursorPosition(%u,%u)\n", Row, Column);
    pWd->CursorIndex = Index;
    char Sequence[32]; // "\033[4294967296;4294967296H" fits
    int Length = snprintf(Sequence, sizeof Sequence, "\033[%u;%uH", Row + 1, Column + 1);
    return BufferAppend(pWd, reinterpret_cast<const UCHAR*>(Sequence), (ULONG)Length);
}

NTSTATUS AppendCursorIndex(PWD pWd, ULONG Index) {
    if (Index == pWd->CursorIndex || pWd->ScreenColumns == 0)
        return STATUS_SUCCESS;
    return AppendCursorPosition(pWd, Index / pWd->ScreenColumns, Index % pWd->ScreenColumns);
}

NTSTATUS AppendCursorAttributes(PWD pWd, ULONG Size, UCHAR fVisible) {
    ULONG Visible = (pWd->Flags & WDF_CURSOR_VISIBLE) ? 1 : 0;
    if (fVisible == Visible && Size == pWd->CursorSize)
        return STATUS_SUCCESS;
    WdTrace(TRACE_TERMINAL, "AppendCursorAttributes:  size=%u, visible=%u\n", Size, fVisible);
    pWd->CursorSize = Size;
    if (fVisible)
        pWd->Flags |= WDF_CURSOR_VISIBLE;
    else
        pWd->Flags &= ~WDF_CURSOR_VISIBLE;
    static constexpr UCHAR Show[] = {0x1B, '[', '?', '2', '5', 'h'}; // DECTCEM set
    static constexpr UCHAR Hide[] = {0x1B, '[', '?', '2', '5', 'l'}; // DECTCEM reset
    return BufferAppend(pWd, fVisible ? Show : Hide, sizeof Show);
}

NTSTATUS AppendAttribute(PWD pWd, USHORT Attribute) {
    (void)pWd;
    (void)Attribute;
    return STATUS_NOT_SUPPORTED;
}

UCHAR TranslateAttribute(PWD pWd, USHORT Attribute) {
    (void)pWd;
    (void)Attribute;
    return 0;
}

NTSTATUS AppendNChar(PWD pWd, ULONG Index, UCHAR Byte, ULONG Count, USHORT Attribute) {
    (void)pWd;
    (void)Index;
    (void)Byte;
    (void)Count;
    (void)Attribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendNChar2(PWD pWd, ULONG Index, UCHAR Byte, ULONG Count) {
    (void)pWd;
    (void)Index;
    (void)Byte;
    (void)Count;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendFillRect(PWD pWd, const CELLRECT* pRect, UCHAR Byte, USHORT Attribute) {
    (void)pWd;
    (void)pRect;
    (void)Byte;
    (void)Attribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendClearScreen(PWD pWd, USHORT Attribute) {
    (void)pWd;
    (void)Attribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendErase(PWD pWd, ULONG Row, ULONG Column, ULONG Count, USHORT Attribute, UCHAR fEol) {
    (void)pWd;
    (void)Row;
    (void)Column;
    (void)Count;
    (void)Attribute;
    (void)fEol;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendScrollRectRight(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)pRect;
    (void)Count;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendScrollRectLeft(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)pRect;
    (void)Count;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendScrollRectDown(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)pRect;
    (void)Count;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendScrollRectUp(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte, USHORT FillAttribute) {
    (void)pWd;
    (void)pRect;
    (void)Count;
    (void)FillByte;
    (void)FillAttribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS TerminalOpen(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS TerminalClose(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS TerminalConnect(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS TerminalConnected(PWD pWd, ULONG Value) {
    (void)pWd;
    (void)Value;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS AppendVideoMode(PWD pWd, ULONG Rows, ULONG Columns, ULONG ModeIndex, ULONG CodePage) {
    (void)pWd;
    (void)Rows;
    (void)Columns;
    (void)ModeIndex;
    (void)CodePage;
    return STATUS_NOT_SUPPORTED;
}

const UCHAR MonitorTable[256] = {};
const WD_TEXTMODE TextModes[TEXTMODE_COUNT] = {};
