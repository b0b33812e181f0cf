#include "terminal.h"

#include "tables.h"
#include "../common/buffer.h"

#include <algorithm>
#include <cstring>

namespace {

// A control sequence built in a small local buffer: the parameters are
// formatted by hand, one-based where the caller adds one, in decimal without
// leading zeros. The longest, DECCRA with six 10-digit numbers, would take 72
// bytes; a byte past the buffer is a fault of the caller, reported and not
// written.
class Sequence {
  public:
    Sequence& Text(const char* pText) {
        while (*pText)
            Put((UCHAR)*pText++);
        return *this;
    }
    Sequence& Char(char Byte) {
        Put((UCHAR)Byte);
        return *this;
    }
    Sequence& Number(ULONG Value) {
        UCHAR Digits[10];
        int Count = 0;
        do {
            Digits[Count++] = (UCHAR)('0' + Value % 10);
            Value /= 10;
        } while (Value);
        while (Count)
            Put(Digits[--Count]);
        return *this;
    }
    // The last byte, e.g. a parameter's trailing ';', becomes Final.
    void ReplaceLast(char Final) { Bytes_[Length_ - 1] = (UCHAR)Final; }
    ULONG Length() const { return Length_; }
    [[nodiscard]] NTSTATUS Append(PWD pWd) const { return BufferAppend(pWd, Bytes_, Length_); }

  private:
    void Put(UCHAR Byte) {
        WD_ASSERT(Length_ < sizeof Bytes_);
        if (Length_ < sizeof Bytes_)
            Bytes_[Length_++] = Byte;
    }
    UCHAR Bytes_[96];
    ULONG Length_ = 0;
};

[[nodiscard]] NTSTATUS AppendText(PWD pWd, const char* pText) {
    return BufferAppend(pWd, reinterpret_cast<const UCHAR*>(pText), (ULONG)strlen(pText));
}

// DECFRA accepts only these fill characters; the terminal drops a fill with
// any other and leaves the cells as they were.
bool IsFillByte(UCHAR Byte) {
    return (Byte >= 32 && Byte <= 126) || Byte >= 160;
}

// Rectangle corners are signed 16-bit; wider sums are brought back into range
// (off the page either way, where the fill clips them away).
SHORT ToShort(long long Value) {
    return (SHORT)(Value < -32768 ? -32768 : Value > 32767 ? 32767 : Value);
}

// A fill or a copy acts at the cursor's true position and may end a pending
// wrap, after which the next printable byte would land in the old last column.
void EndPendingWrap(PWD pWd) {
    if (pWd->CursorState == CURSOR_WRAP_PENDING)
        pWd->CursorState = CURSOR_UNKNOWN;
}

} // namespace

// ---------------------------------------------------------------- cursor placement

NTSTATUS AppendCursorPosition(PWD pWd, ULONG Row, ULONG Column) {
    ULONG Index = Row * pWd->ScreenColumns + Column;
    if (Index == pWd->CursorIndex && pWd->CursorState == CURSOR_KNOWN)
        return STATUS_SUCCESS;
    WdTrace(TRACE_TERMINAL, "AppendCursorPosition(%u,%u)\n", Row, Column);
    pWd->CursorIndex = Index;
    pWd->CursorState = CURSOR_KNOWN;
    Sequence Cup; // CUP
    Cup.Text("\033[").Number(Row + 1).Char(';').Number(Column + 1).Char('H');
    return Cup.Append(pWd);
}

NTSTATUS AppendCursorIndex(PWD pWd, ULONG Index) {
    if (Index == pWd->CursorIndex && pWd->CursorState == CURSOR_KNOWN)
        return STATUS_SUCCESS;
    if (pWd->ScreenColumns == 0)
        return STATUS_SUCCESS;
    return AppendCursorPosition(pWd, Index / pWd->ScreenColumns, Index % pWd->ScreenColumns);
}

NTSTATUS AppendTextCursorIndex(PWD pWd, ULONG Index) {
    if (Index == pWd->CursorIndex && pWd->CursorState != CURSOR_UNKNOWN)
        return STATUS_SUCCESS;
    return AppendCursorIndex(pWd, Index);
}

void AdvanceTextCursor(PWD pWd, ULONG Count) {
    if (Count == 0)
        return;
    unsigned long long End = (unsigned long long)pWd->CursorIndex + Count;
    if (End > pWd->LastCellIndex) {
        // The last cell is written with autowrap off: the cursor stays on it.
        pWd->CursorIndex = pWd->LastCellIndex;
        pWd->CursorState = CURSOR_KNOWN;
        return;
    }
    pWd->CursorIndex = (ULONG)End;
    bool fRowFilled = pWd->ScreenColumns != 0 && (ULONG)End % pWd->ScreenColumns == 0;
    pWd->CursorState = fRowFilled ? CURSOR_WRAP_PENDING : CURSOR_KNOWN;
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

// ---------------------------------------------------------------- rendition

NTSTATUS AppendAttribute(PWD pWd, USHORT Attribute) {
    ULONG Tables = pWd->Flags & WDF_ATTR_TABLES;
    if (Attribute == pWd->LastAttribute && Tables == pWd->LastAttrTables)
        return STATUS_SUCCESS;
    UCHAR New = TranslateAttribute(pWd, Attribute);
    if (New == pWd->LastTermAttributes) {
        // The terminal is right already. After a switch of tables the record
        // must name an attribute translated with the tables now in force, as
        // the fill form fills in the rendition of LastAttribute.
        if (Tables != pWd->LastAttrTables) {
            pWd->LastAttribute = Attribute;
            pWd->LastAttrTables = Tables;
        }
        return STATUS_SUCCESS;
    }
    WdTrace(TRACE_RENDITION, "AppendAttribute: 0x%02x (0x%02x)\n", New, Attribute);

    // Only the renditions that change are named: parameter when it turns on,
    // parameter when it turns off.
    static constexpr struct {
        UCHAR Bit;
        const char* pOn;
        const char* pOff;
    } Parameters[] = {
        {RENDITION_BOLD, "1;", "22;"},      // bold
        {RENDITION_UNDERLINE, "4;", "24;"}, // underline
        {RENDITION_BLINK, "5;", "25;"},     // blink
        {RENDITION_REVERSE, "7;", "27;"},   // reverse video
    };
    UCHAR Changed = New ^ pWd->LastTermAttributes;
    Sequence Sgr; // SGR
    Sgr.Text("\033[");
    ULONG Empty = Sgr.Length();
    for (const auto& Parameter : Parameters)
        if (Changed & Parameter.Bit)
            Sgr.Text((New & Parameter.Bit) ? Parameter.pOn : Parameter.pOff);

    pWd->LastAttribute = Attribute;
    pWd->LastTermAttributes = New;
    pWd->LastAttrTables = Tables;
    if (Sgr.Length() == Empty)
        return STATUS_SUCCESS; // only RENDITION_INVISIBLE changed: never sent
    Sgr.ReplaceLast('m');
    return Sgr.Append(pWd);
}

UCHAR TranslateAttribute(PWD pWd, USHORT Attribute) {
    bool fBlink = (Attribute & 0x80) != 0;
    const UCHAR* pTable;
    if (pWd->Flags & WDF_ATTR_TABLES)
        pTable = fBlink ? AttrColorBlink : AttrColor;
    else
        pTable = fBlink ? AttrMonoBlink : AttrMono;
    return pTable[Attribute & 0x7F];
}

// ---------------------------------------------------------------- runs, fills and erases

NTSTATUS AppendNChar(PWD pWd, ULONG Index, UCHAR Byte, ULONG Count, USHORT Attribute) {
    WdTrace(TRACE_DETAIL, "AppendNChar(%u): #%u, %x/%x\n", Index, Count, Byte, Attribute);
    // Copies past the last cell of the screen are dropped.
    if (!PageKnown(pWd) || Index > pWd->LastCellIndex)
        return STATUS_SUCCESS;
    WD_RETURN_IF_FAILED(AppendAttribute(pWd, Attribute));
    ULONG Room = pWd->LastCellIndex - Index; // cells before the last one
    if (Count <= Room)
        return AppendNChar2(pWd, Index, Byte, Count);

    // The last cell is written with autowrap off, so the page does not scroll.
    WD_RETURN_IF_FAILED(AppendNChar2(pWd, Index, Byte, Room));
    WD_RETURN_IF_FAILED(AppendText(pWd, "\033[?7l")); // DECAWM reset
    WD_RETURN_IF_FAILED(AppendCursorIndex(pWd, pWd->LastCellIndex));
    WD_RETURN_IF_FAILED(AppendNChar2(pWd, pWd->LastCellIndex, Byte, 1));
    return AppendText(pWd, "\033[?7h"); // DECAWM set
}

NTSTATUS AppendNChar2(PWD pWd, ULONG Index, UCHAR Byte, ULONG Count) {
    if (Count == 0)
        return STATUS_SUCCESS;

    if (Byte != 0 && MonitorTable[Byte]) {
        // The two-byte form is not relied on to keep a pending wrap: the
        // cursor is placed explicitly before it and is unknown after it when
        // it filled a row.
        WD_RETURN_IF_FAILED(AppendCursorIndex(pWd, Index));
        WdTrace(TRACE_RENDITION, "AppendNChar2(%u): #%u, char %x (monitor)\n", Index, Count, Byte);
        UCHAR Pairs[64];
        for (ULONG k = 0; k < sizeof Pairs; k += 2) {
            Pairs[k] = 0x1B;
            Pairs[k + 1] = Byte;
        }
        for (ULONG Left = Count; Left != 0;) {
            ULONG Now = Left < sizeof Pairs / 2 ? Left : (ULONG)(sizeof Pairs / 2);
            WD_RETURN_IF_FAILED(BufferAppend(pWd, Pairs, Now * 2));
            Left -= Now;
        }
        NTSTATUS Status = STATUS_SUCCESS;
        if (Byte == 0x13) { // DC3 would stop the terminal's output: DC1 starts it again
            static constexpr UCHAR Dc1 = 0x11;
            Status = BufferAppend(pWd, &Dc1, 1);
        }
        AdvanceTextCursor(pWd, Count);
        EndPendingWrap(pWd);
        return Status;
    }

    WD_RETURN_IF_FAILED(AppendTextCursorIndex(pWd, Index));
    UCHAR Shown = Byte == 0 ? 0x20 : Byte; // 0x00 shows as a blank
    if (Count > 16 && IsFillByte(Shown)) {
        WdTrace(TRACE_RENDITION, "AppendNChar2(%u): #%u, char %x (fill)\n", Index, Count, Byte);
        // The copies lie on the row of the first one. The fill leaves the
        // cursor where it is, at Index.
        ULONG Column = Index % pWd->ScreenColumns;
        CELLRECT Rect;
        Rect.Left = ToShort(Column);
        Rect.Top = ToShort(Index / pWd->ScreenColumns);
        Rect.Right = ToShort((long long)Column + Count - 1);
        Rect.Bottom = Rect.Top;
        return AppendFillRect(pWd, &Rect, Shown, pWd->LastAttribute);
    }

    WdTrace(TRACE_RENDITION, "AppendNChar2(%u): #%u, char %x (NChar)\n", Index, Count, Byte);
    NTSTATUS Status = BufferAppendRepeat(pWd, Shown, Count);
    AdvanceTextCursor(pWd, Count); // also after a failed append
    return Status;
}

NTSTATUS AppendFillRect(PWD pWd, const CELLRECT* pRect, UCHAR Byte, USHORT Attribute) {
    WdTrace(TRACE_RENDITION, "AppendFillRect (l%d,t%d,r%d,b%d), %02x/%02x\n", pRect->Left,
            pRect->Top, pRect->Right, pRect->Bottom, Byte, Attribute);
    if (Byte == 0)
        Byte = 0x20;
    if (!PageKnown(pWd))
        return STATUS_SUCCESS;

    // Clipped to the page: an edge of -1 would otherwise read as the page edge
    // (a parameter of 0 is the default), and an empty rectangle sends nothing.
    long long Left = pRect->Left < 0 ? 0 : pRect->Left;
    long long Top = pRect->Top < 0 ? 0 : pRect->Top;
    long long Right = pRect->Right;
    long long Bottom = pRect->Bottom;
    if (Right > (long long)pWd->ScreenColumns - 1)
        Right = (long long)pWd->ScreenColumns - 1;
    if (Bottom > (long long)pWd->ScreenRows - 1)
        Bottom = (long long)pWd->ScreenRows - 1;
    if (Right < Left || Bottom < Top)
        return STATUS_SUCCESS;

    if (MonitorTable[Byte] || !IsFillByte(Byte)) {
        // Bytes DECFRA cannot fill with go out row by row as runs.
        NTSTATUS Status = STATUS_SUCCESS;
        for (long long Row = Top; Row <= Bottom; Row++) {
            Status = AppendNChar(pWd, (ULONG)(Row * pWd->ScreenColumns + Left), Byte,
                                 (ULONG)(Right - Left + 1), Attribute);
            if (!NT_SUCCESS(Status))
                return Status;
        }
        return Status;
    }

    WD_RETURN_IF_FAILED(AppendAttribute(pWd, Attribute)); // DECFRA fills in the current rendition
    EndPendingWrap(pWd);
    Sequence Decfra; // DECFRA: character, top, left, bottom, right
    Decfra.Text("\033[").Number(Byte).Char(';').Number((ULONG)Top + 1).Char(';');
    Decfra.Number((ULONG)Left + 1).Char(';').Number((ULONG)Bottom + 1).Char(';');
    Decfra.Number((ULONG)Right + 1).Text("$x");
    return Decfra.Append(pWd);
}

NTSTATUS AppendClearScreen(PWD pWd, USHORT Attribute) {
    WdTrace(TRACE_TERMINAL, "AppendClearScreen, 0x%02x\n", Attribute);
    if (!PageKnown(pWd))
        return STATUS_SUCCESS;
    if (Attribute == 7) {
        WD_RETURN_IF_FAILED(AppendText(pWd, "\033[2J")); // ED 2
        EndPendingWrap(pWd);
    } else {
        CELLRECT Rect;
        Rect.Left = 0;
        Rect.Top = 0;
        Rect.Right = ToShort((long long)pWd->ScreenColumns - 1);
        Rect.Bottom = ToShort((long long)pWd->ScreenRows - 1);
        WD_RETURN_IF_FAILED(AppendFillRect(pWd, &Rect, 0x20, Attribute));
    }
    return AppendCursorPosition(pWd, 0, 0);
}

NTSTATUS AppendErase(PWD pWd, ULONG Row, ULONG Column, ULONG Count, USHORT Attribute, UCHAR fEol) {
    WdTrace(TRACE_RENDITION, "AppendErase(%u,%u): #%u, attr %02x, eol=%u\n", Row, Column, Count,
            Attribute, fEol);
    if (Count == 0 || !PageKnown(pWd))
        return STATUS_SUCCESS;
    if (fEol && Attribute == 7) {
        WD_RETURN_IF_FAILED(AppendCursorPosition(pWd, Row, Column));
        return AppendText(pWd, "\033[0K"); // EL 0
    }
    CELLRECT Rect;
    Rect.Left = ToShort(Column);
    Rect.Top = ToShort(Row);
    Rect.Right = ToShort((long long)Column + Count - 1);
    Rect.Bottom = Rect.Top;
    return AppendFillRect(pWd, &Rect, 0x20, Attribute);
}

// ---------------------------------------------------------------- rectangle scrolling

namespace {

// DECCRA with both page parameters left empty; the copy leaves the cursor
// where it is.
[[nodiscard]] NTSTATUS AppendCopyRect(PWD pWd, long long Top, long long Left, long long Bottom,
                                      long long Right, long long ToTop, long long ToLeft) {
    EndPendingWrap(pWd);
    Sequence Deccra; // DECCRA
    Deccra.Text("\033[").Number((ULONG)(Top + 1)).Char(';').Number((ULONG)(Left + 1)).Char(';');
    Deccra.Number((ULONG)(Bottom + 1)).Char(';').Number((ULONG)(Right + 1)).Text(";;");
    Deccra.Number((ULONG)(ToTop + 1)).Char(';').Number((ULONG)(ToLeft + 1)).Text(";;$v");
    return Deccra.Append(pWd);
}

// The strip the move uncovered, unless fill byte and attribute are both 0.
[[nodiscard]] NTSTATUS FillStrip(PWD pWd, long long Left, long long Top, long long Right,
                                 long long Bottom, UCHAR FillByte, USHORT FillAttribute) {
    if (FillByte == 0 && FillAttribute == 0)
        return STATUS_SUCCESS;
    CELLRECT Strip;
    Strip.Left = ToShort(Left);
    Strip.Top = ToShort(Top);
    Strip.Right = ToShort(Right);
    Strip.Bottom = ToShort(Bottom);
    return AppendFillRect(pWd, &Strip, FillByte, FillAttribute);
}

// Copies the rectangle moved by (dx, dy), as much of it as DECCRA can take:
// the source is cut to the page, and its leading part is cut off where the
// destination would start before row or column 0. A destination whose corner
// lies past the page's last row or column copies nothing (the terminal would
// copy onto the edge instead); one whose far side runs off the page is cut
// there by the terminal. Destination cells whose source lies off the page
// are not copied: the caller, who holds the cells, draws them.
[[nodiscard]] NTSTATUS CopyOnPage(PWD pWd, const CELLRECT& R, long long dx, long long dy) {
    long long Left = std::max({(long long)R.Left, 0LL, -dx});
    long long Top = std::max({(long long)R.Top, 0LL, -dy});
    long long Right = std::min((long long)R.Right, (long long)pWd->ScreenColumns - 1);
    long long Bottom = std::min((long long)R.Bottom, (long long)pWd->ScreenRows - 1);
    if (Right < Left || Bottom < Top || Left + dx >= (long long)pWd->ScreenColumns ||
        Top + dy >= (long long)pWd->ScreenRows)
        return STATUS_SUCCESS;
    return AppendCopyRect(pWd, Top, Left, Bottom, Right, Top + dy, Left + dx);
}

} // namespace

// Each copies what it can (CopyOnPage), then fills the strip the move
// uncovered, cut to the page by the fill.

NTSTATUS AppendScrollRectRight(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                               USHORT FillAttribute) {
    WdTrace(TRACE_TERMINAL, "AppendScrollRectRight: (L%u,T%u,R%u,B%u), %u, %02x/%02x\n",
            (ULONG)pRect->Left, (ULONG)pRect->Top, (ULONG)pRect->Right, (ULONG)pRect->Bottom, Count,
            FillByte, FillAttribute);
    if (!PageKnown(pWd))
        return STATUS_SUCCESS;
    const CELLRECT& R = *pRect;
    WD_RETURN_IF_FAILED(CopyOnPage(pWd, R, Count, 0));
    return FillStrip(pWd, R.Left, R.Top,
                     std::min((long long)R.Left + Count - 1, (long long)R.Right), R.Bottom,
                     FillByte, FillAttribute);
}

NTSTATUS AppendScrollRectLeft(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                              USHORT FillAttribute) {
    WdTrace(TRACE_TERMINAL, "AppendScrollRectLeft: (L%u,T%u,R%u,B%u), %u, %02x/%02x\n",
            (ULONG)pRect->Left, (ULONG)pRect->Top, (ULONG)pRect->Right, (ULONG)pRect->Bottom, Count,
            FillByte, FillAttribute);
    if (!PageKnown(pWd))
        return STATUS_SUCCESS;
    const CELLRECT& R = *pRect;
    WD_RETURN_IF_FAILED(CopyOnPage(pWd, R, -(long long)Count, 0));
    return FillStrip(pWd, std::max((long long)R.Right - Count + 1, (long long)R.Left), R.Top,
                     R.Right, R.Bottom, FillByte, FillAttribute);
}

NTSTATUS AppendScrollRectDown(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                              USHORT FillAttribute) {
    WdTrace(TRACE_TERMINAL, "AppendScrollRectDown: (L%u,T%u,R%u,B%u), %u, %02x/%02x\n",
            (ULONG)pRect->Left, (ULONG)pRect->Top, (ULONG)pRect->Right, (ULONG)pRect->Bottom, Count,
            FillByte, FillAttribute);
    if (!PageKnown(pWd))
        return STATUS_SUCCESS;
    const CELLRECT& R = *pRect;
    WD_RETURN_IF_FAILED(CopyOnPage(pWd, R, 0, Count));
    return FillStrip(pWd, R.Left, R.Top, R.Right,
                     std::min((long long)R.Top + Count - 1, (long long)R.Bottom), FillByte,
                     FillAttribute);
}

NTSTATUS AppendScrollRectUp(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                            USHORT FillAttribute) {
    WdTrace(TRACE_TERMINAL, "AppendScrollRectUp: (L%u,T%u,R%u,B%u), %u, %02x/%02x\n",
            (ULONG)pRect->Left, (ULONG)pRect->Top, (ULONG)pRect->Right, (ULONG)pRect->Bottom, Count,
            FillByte, FillAttribute);
    if (!PageKnown(pWd))
        return STATUS_SUCCESS;
    const CELLRECT& R = *pRect;
    WD_RETURN_IF_FAILED(CopyOnPage(pWd, R, 0, -(long long)Count));
    return FillStrip(pWd, R.Left, std::max((long long)R.Bottom - Count + 1, (long long)R.Top),
                     R.Right, R.Bottom, FillByte, FillAttribute);
}

// ---------------------------------------------------------------- terminal hooks and text modes

NTSTATUS TerminalOpen(PWD pWd) {
    pWd->RepeatThreshold = 16;
    pWd->pAppendScrollRectRight = AppendScrollRectRight;
    pWd->pAppendScrollRectLeft = AppendScrollRectLeft;
    pWd->pAppendScrollRectDown = AppendScrollRectDown;
    pWd->pAppendScrollRectUp = AppendScrollRectUp;
    // The recorded rendition 0 stands for the colour tables, which the
    // instance selects right after this call.
    pWd->LastAttrTables = WDF_ATTR_TABLES;
    return STATUS_SUCCESS;
}

NTSTATUS TerminalClose(PWD pWd) {
    (void)pWd;
    return STATUS_SUCCESS;
}

// Size of the module record handed to the host, and the one field set in it.
#define WD_MODULE_LENGTH 72
#define WD_MODULE_FIELD_OFFSET 66
#define WD_MODULE_FIELD_VALUE 4

NTSTATUS TerminalConnect(PWD pWd) {
    PWDCLIENTDATA pClient = pWd->pClient;
    pClient->TextModeCount = TEXTMODE_COUNT;
    pClient->pTextModes = TextModes;

    PVOID pModule = nullptr;
    WD_RETURN_IF_FAILED(MemoryAllocate(WD_MODULE_LENGTH, &pModule));
    memset(pModule, 0, WD_MODULE_LENGTH);
    WD_ASSERT(pWd->pClient->pWdModule == NULL);
    pClient->pWdModule = pModule;
    USHORT Value = WD_MODULE_FIELD_VALUE;
    memcpy(static_cast<UCHAR*>(pModule) + WD_MODULE_FIELD_OFFSET, &Value, sizeof Value);

    NTSTATUS Status = BufferAppend(pWd, reinterpret_cast<const UCHAR*>(SetupString),
                                   (ULONG)(sizeof SetupString - 1));
    Sleep(100 /* ms: the terminal settles after the reset */);
    if (!NT_SUCCESS(Status))
        return Status;

    // What the setup string leaves behind: the page length is unknown until
    // the next video mode (size 0, so that mode goes out), no renditions,
    // and the cursor home.
    pWd->ScreenRows = 0;
    pWd->ScreenColumns = 0;
    pWd->LastCellIndex = pWd->ScreenRows * pWd->ScreenColumns - 1;
    pWd->LastAttribute = 0;
    pWd->LastTermAttributes = 0;
    pWd->LastAttrTables = pWd->Flags & WDF_ATTR_TABLES;
    pWd->CursorIndex = 0;
    pWd->CursorState = CURSOR_KNOWN;
    return AppendCursorAttributes(pWd, 10, 1);
}

NTSTATUS TerminalConnected(PWD pWd, ULONG Value) {
    (void)pWd;
    (void)Value;
    return STATUS_SUCCESS;
}

NTSTATUS AppendVideoMode(PWD pWd, ULONG Rows, ULONG Columns, ULONG ModeIndex, ULONG CodePage) {
    (void)CodePage;
    // A request must name a mode of the table with that mode's own size.
    ULONG Entry = 0;
    while (Entry < TEXTMODE_COUNT && TextModes[Entry].ModeIndex != ModeIndex)
        Entry++;
    if (Entry == TEXTMODE_COUNT || TextModes[Entry].Rows != Rows ||
        TextModes[Entry].Columns != Columns)
        return STATUS_INVALID_PARAMETER;
    if (Columns == pWd->ScreenColumns && Rows == pWd->ScreenRows)
        return STATUS_SUCCESS;
    WD_RETURN_IF_FAILED(AppendText(pWd, PageSizes[Entry]));
    pWd->ScreenRows = Rows;
    pWd->ScreenColumns = Columns;
    pWd->LastCellIndex = Rows * Columns - 1;
    // A new page size leaves the cursor where the driver cannot follow it.
    pWd->CursorState = CURSOR_UNKNOWN;
    return STATUS_SUCCESS;
}
