#include "text.h"

#include "buffer.h"
#include "../vt420/terminal.h"

#include <algorithm>

namespace {

// ---------------------------------------------------------------- row segment encoding

// Walks one segment of wide characters as bytes, converted piece by piece
// into the instance's conversion buffer, and sends them as literal strings
// and runs. The scan keeps its state across pieces, so a segment of any
// length goes out as the same bytes as if it had been converted at once.
// What the pieces change is only where a literal string is cut in two; two
// strings that follow each other on the terminal give the same bytes as one.
class SegmentEncoder {
  public:
    SegmentEncoder(PWD pWd, ULONG Index, const WCHAR* pChars, ULONG Count, USHORT Attribute)
        : pWd_(pWd), Attribute_(Attribute), Index_(Index), pNext_(pChars), Unconverted_(Count),
          pBytes_(pWd->pConvertBuffer), Capacity_(pWd->ConvertBufferLength) {}

    [[nodiscard]] NTSTATUS Run();

  private:
    // Converts the next piece into the buffer from its start.
    void Convert();
    // Sends bytes as one literal string at Index_.
    [[nodiscard]] NTSTATUS String(const UCHAR* pBytes, ULONG Length);
    // Sends Count copies of Byte as literal strings (carried over a piece
    // boundary as a count, since they are all alike).
    [[nodiscard]] NTSTATUS Copies(UCHAR Byte, ULONG Count);
    // Sends the run of Byte that starts with Carried copies before position
    // *pAt of the buffer, counting on through the pieces to its end.
    [[nodiscard]] NTSTATUS Repeat(UCHAR Byte, ULONG Carried, ULONG* pAt);

    PWD pWd_;
    USHORT Attribute_;
    ULONG Index_;        // cell of the first byte not yet sent
    const WCHAR* pNext_; // first character not yet converted
    ULONG Unconverted_;
    UCHAR* pBytes_;
    ULONG Capacity_;
    ULONG Avail_ = 0; // converted bytes in the buffer
};

void SegmentEncoder::Convert() {
    ULONG Cells = Unconverted_ < Capacity_ ? Unconverted_ : Capacity_;
    // One byte per cell; the sizes go to the conversion as 16-bit quantities.
    ULONG Produced = 0;
    NTSTATUS Status = RtlUnicodeToMultiByteN(reinterpret_cast<PCHAR>(pBytes_), Cells, &Produced,
                                             pNext_, Cells * 2);
    if (Produced < Cells) {
        // Cells and bytes must agree; a short conversion shows the default
        // character rather than stale bytes.
        WdTrace(TRACE_ERROR, "AppendRunLengthEncodeW: converted %u of %u, Status=0x%x\n", Produced,
                Cells, Status);
        for (ULONG k = Produced; k < Cells; k++)
            pBytes_[k] = '?';
    }
    pNext_ += Cells;
    Unconverted_ -= Cells;
    Avail_ = Cells;
}

NTSTATUS SegmentEncoder::String(const UCHAR* pBytes, ULONG Length) {
    if (Length == 0)
        return STATUS_SUCCESS;
    NTSTATUS Status = pWd_->pAppendStringAttr(pWd_, Index_, pBytes, Length, Attribute_);
    Index_ += Length;
    return Status;
}

NTSTATUS SegmentEncoder::Copies(UCHAR Byte, ULONG Count) {
    UCHAR Same[32];
    for (UCHAR& b : Same)
        b = Byte;
    while (Count != 0) {
        ULONG Now = Count < sizeof Same ? Count : (ULONG)sizeof Same;
        WD_RETURN_IF_FAILED(String(Same, Now));
        Count -= Now;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SegmentEncoder::Repeat(UCHAR Byte, ULONG Carried, ULONG* pAt) {
    ULONG Count = Carried;
    ULONG At = *pAt;
    for (;;) {
        while (At < Avail_ && pBytes_[At] == Byte) {
            At++;
            Count++;
        }
        if (At < Avail_ || Unconverted_ == 0)
            break;
        Convert();
        At = 0;
    }
    *pAt = At;
    NTSTATUS Status = AppendNChar(pWd_, Index_, Byte, Count, Attribute_);
    Index_ += Count;
    return Status;
}

NTSTATUS SegmentEncoder::Run() {
    const UCHAR* B = pBytes_;
    ULONG Threshold = pWd_->RepeatThreshold;
    ULONG q = 0; // read position in the buffer
    for (;;) {
        // A scan starts afresh: its first byte counts as a repeat of itself.
        if (q == Avail_) {
            if (Unconverted_ == 0)
                return STATUS_SUCCESS;
            Convert();
            q = 0;
        }
        ULONG Literal = q;  // start of the literal in the buffer
        ULONG RunStart = q; // start of the latest stretch of equal bytes
        ULONG Carried = 0;  // copies of Prev of that stretch before the buffer's start
        UCHAR Prev = B[q];
        ULONG n = 0;
        bool fThreshold = false;
        for (;;) {
            if (q == Avail_) {
                if (Unconverted_ == 0)
                    break; // end of the segment
                // Before the next piece replaces the buffer: what lies before
                // the stretch is literal whatever follows; the stretch itself
                // is carried as a count.
                if (Carried == 0) {
                    WD_RETURN_IF_FAILED(String(B + Literal, RunStart - Literal));
                    Carried = Avail_ - RunStart;
                } else {
                    Carried += Avail_;
                }
                Convert();
                q = 0;
                Literal = 0;
                RunStart = 0;
            }
            UCHAR b = B[q];
            if (MonitorTable[b])
                break;
            if (b == Prev) {
                if (++n >= Threshold) {
                    fThreshold = true;
                    break;
                }
            } else {
                if (Carried != 0) {
                    // The carried stretch ended short of a run: literal.
                    WD_RETURN_IF_FAILED(Copies(Prev, Carried));
                    Carried = 0;
                }
                n = 0;
                RunStart = q;
            }
            Prev = b;
            q++;
        }

        if (fThreshold) {
            // The literal ends where the stretch began; the stretch, with what
            // follows of it, is one run.
            ULONG At = RunStart;
            if (Carried == 0)
                WD_RETURN_IF_FAILED(String(B + Literal, RunStart - Literal));
            else
                At = 0;
            WD_RETURN_IF_FAILED(Repeat(Prev, Carried, &At));
            q = At;
            continue;
        }
        // A monitor byte or the end of the segment: everything before is literal.
        WD_RETURN_IF_FAILED(Copies(Prev, Carried));
        WD_RETURN_IF_FAILED(String(B + Literal, q - Literal));
        if (q == Avail_ && Unconverted_ == 0)
            return STATUS_SUCCESS;
        ULONG At = q; // a monitor byte, with the equal bytes after it
        WD_RETURN_IF_FAILED(Repeat(B[q], 0, &At));
        q = At;
    }
}

// ---------------------------------------------------------------- region rendering

// The run under Column among the row's RunCount runs: its position and the
// cells from Column to its end. False when the runs end before Column, or a
// negative length makes the rest of them meaningless.
bool FindRunInRow(const ATTRRUN* pRuns, LONG RunCount, LONG Column, LONG* pRun, LONG* pCells) {
    LONG Sum = 0;
    for (LONG k = 0; k < RunCount; k++) {
        LONG Length = pRuns[k].Length;
        if (Length < 0)
            return false;
        if (Column < Sum + Length) {
            *pRun = k;
            *pCells = Sum + Length - Column;
            return true;
        }
        Sum += Length;
    }
    return false;
}

bool BufferIsBlank(PSCREENINFO pScreenInfo) {
    for (LONG y = 0; y < pScreenInfo->BufferHeight; y++) {
        const SCREENROW& Row = pScreenInfo->pRows[y];
        if (Row.Left < Row.Right)
            return false;
    }
    return true;
}

} // namespace

NTSTATUS AppendWriteRegion(PWD pWd, PSCREENINFO pScreenInfo, const CELLRECT* pRegion) {
    WdTrace(TRACE_TERMINAL, "*** AppendWriteRegion (l%d,t%d,r%d,b%d)\n", pRegion->Left,
            pRegion->Top, pRegion->Right, pRegion->Bottom);
    WD_ASSERT(pScreenInfo->Flags & CONSOLE_TEXTMODE_BUFFER);
    // Rows and runs of any other kind of buffer are not to be relied on.
    if (!(pScreenInfo->Flags & CONSOLE_TEXTMODE_BUFFER) || !PageKnown(pWd))
        return STATUS_SUCCESS;
    const LONG Width = pScreenInfo->BufferWidth;
    const LONG Height = pScreenInfo->BufferHeight;
    if (Height > 0 && pScreenInfo->pRows == nullptr)
        return STATUS_SUCCESS;

    if (BufferIsBlank(pScreenInfo))
        return AppendClearScreen(pWd, pScreenInfo->ClearAttribute);

    // Only cells of the buffer that the terminal shows are drawn: a region
    // left over from a larger mode must neither write past the page (where
    // a cell index aliases into the next row, or the last row scrolls) nor
    // read past the buffer.
    const LONG WindowLeft = pScreenInfo->WindowLeft;
    const LONG WindowTop = pScreenInfo->WindowTop;
    const LONG Left = std::max<LONG>({pRegion->Left, 0, WindowLeft});
    const LONG Top = std::max<LONG>({pRegion->Top, 0, WindowTop});
    const LONG Right = std::min<LONG>(
        {pRegion->Right, Width - 1, WindowLeft + PageExtent(pWd->ScreenColumns) - 1});
    const LONG Bottom =
        std::min<LONG>({pRegion->Bottom, Height - 1, WindowTop + PageExtent(pWd->ScreenRows) - 1});
    if (Bottom < Top || Right < Left)
        return STATUS_SUCCESS;

    const bool fByExtent = (pScreenInfo->UpdateFlags & UPDATE_BY_EXTENT) != 0;
    const bool fSingleRowRegion = Top == Bottom;
    LONG TermRow = Top - WindowTop;
    LONG RowIndex = ((pScreenInfo->TopRowIndex + Top) % Height + Height) % Height;

    for (LONG y = Top; y <= Bottom; y++, TermRow++) {
        const SCREENROW& Row = pScreenInfo->pRows[RowIndex];
        if (++RowIndex == Height)
            RowIndex = 0;
        if (Row.pChars == nullptr || Row.pRuns == nullptr || Row.RunCount <= 0)
            continue; // no runs: no cell of the row can be drawn

        // The segment: columns [x, x + RunLength) of one run, clipped to the
        // region; a row is drawn only as far as its runs reach.
        const bool fSingleRun = Row.RunCount == 1;
        LONG Run = 0;
        LONG RunLength = 0;
        if (fSingleRun) {
            RunLength = std::min<LONG>(Row.pRuns[0].Length, Width) - Left;
            if (RunLength <= 0)
                continue;
        } else if (!FindRunInRow(Row.pRuns, Row.RunCount, Left, &Run, &RunLength)) {
            continue;
        }
        LONG x = Left;
        LONG TermCol = Left - WindowLeft;

        for (;;) {
            RunLength = std::min<LONG>(RunLength, Right - x + 1);
            LONG EraseStart, EraseEnd, TextStart, TextLength, TextTermCol;
            if (fByExtent && fSingleRun) {
                EraseStart =
                    Row.OldLeft == -1
                        ? TermCol
                        : std::max<LONG>(std::min<LONG>(Row.Left, Row.OldLeft), x) - WindowLeft;
                // With no old right edge recorded the erase reaches the
                // segment's end, and never past it.
                EraseEnd =
                    Row.OldRight != -1
                        ? std::min<LONG>(std::max<LONG>(Row.Right, Row.OldRight), x + RunLength) -
                              WindowLeft
                        : TermCol + RunLength;
                TextStart = std::max<LONG>(Row.Left, x);
                LONG TextEnd = std::min<LONG>(x + RunLength, Row.Right);
                TextLength = TextEnd - TextStart;
                TextTermCol = TextStart - WindowLeft;
                WdTrace(TRACE_DETAIL,
                        "%u TRect1(l%d,t%d,r%d,b%d), CRow(l%d,ol%d,r%d,or%d), TL %d, LC %d, "
                        "RC %d, CA %d, #%d\n",
                        (ULONG)x, EraseStart, TermRow, EraseEnd, TermRow, Row.Left, Row.OldLeft,
                        Row.Right, Row.OldRight, TextTermCol, TextStart, TextEnd, RunLength,
                        TextLength);
            } else {
                EraseStart = TermCol;
                EraseEnd = TermCol + RunLength;
                TextStart = x;
                TextLength = std::min<LONG>(RunLength, Row.Right - x);
                TextTermCol = TermCol;
                WdTrace(TRACE_DETAIL,
                        "%u TRect2(l%d,t%d,r%d,b%d), CRow(l%d,ol%d,r%d,or%d), TL%d, LC%d, CA%d, "
                        "#%d\n",
                        (ULONG)x, TermCol, TermRow, TermCol + RunLength, TermRow, Row.Left,
                        Row.OldLeft, Row.Right, Row.OldRight, TermCol, x, RunLength, TextLength);
            }

            USHORT Attribute = Row.pRuns[Run].Attribute;
            if (TextLength < 0)
                TextLength = 0;
            if (TextTermCol - EraseStart > 0)
                WD_RETURN_IF_FAILED(AppendErase(pWd, (ULONG)TermRow, (ULONG)EraseStart,
                                                (ULONG)(TextTermCol - EraseStart), Attribute, 0));
            if (pScreenInfo->pConsole)
                pScreenInfo->pConsole->WriteAttribute = Attribute;
            if (TextLength > 0)
                WD_RETURN_IF_FAILED(AppendRunLengthEncodeW(pWd, (ULONG)TermRow, (ULONG)TextTermCol,
                                                           &Row.pChars[TextStart],
                                                           (ULONG)TextLength, Attribute));
            LONG After = EraseEnd - TextLength - TextTermCol;
            if (After > 0)
                WD_RETURN_IF_FAILED(AppendErase(pWd, (ULONG)TermRow,
                                                (ULONG)(TextTermCol + TextLength), (ULONG)After,
                                                Attribute, fSingleRun ? 1 : 0));

            if (fSingleRowRegion && fSingleRun)
                break;
            x += RunLength;
            if (x > Right)
                break;
            TermCol += RunLength;
            if (++Run >= Row.RunCount || Row.pRuns[Run].Length < 0)
                break; // the runs end before the region does
            RunLength = Row.pRuns[Run].Length;
        }
    }
    return STATUS_SUCCESS;
}

bool FindAttrRun(const ATTRRUN* pRuns, LONG RunCount, SHORT Column, const ATTRRUN** ppRun,
                 SHORT* pCells) {
    LONG Run = 0;
    LONG Cells = 0;
    if (Column < 0 || !FindRunInRow(pRuns, RunCount, Column, &Run, &Cells))
        return false;
    *ppRun = &pRuns[Run];
    *pCells = (SHORT)Cells; // at most the run's own length
    return true;
}

NTSTATUS AppendRunLengthEncodeW(PWD pWd, ULONG Row, ULONG Column, const WCHAR* pChars, ULONG Count,
                                USHORT Attribute) {
    if (Count == 0 || !PageKnown(pWd))
        return STATUS_SUCCESS;
    if (pWd->pConvertBuffer == nullptr || pWd->ConvertBufferLength == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG Index = Row * pWd->ScreenColumns + Column;
    SegmentEncoder Encoder(pWd, Index, pChars, Count, Attribute);
    if (DbgTraceEnabled(WD_TRACE_CLASS, TRACE_DETAIL)) {
        // The bytes traced are those of the first piece, converted here once.
        ULONG Produced = 0;
        ULONG Cells = Count < pWd->ConvertBufferLength ? Count : pWd->ConvertBufferLength;
        UCHAR First[5] = {};
        (void)RtlUnicodeToMultiByteN(reinterpret_cast<PCHAR>(pWd->pConvertBuffer), Cells, &Produced,
                                     pChars, Cells * 2);
        for (ULONG k = 0; k < 5 && k < Produced; k++)
            First[k] = pWd->pConvertBuffer[k];
        DbgTrace(WD_TRACE_CLASS, TRACE_DETAIL,
                 "AppendRunLengthEncodeW(%u) #%u, (%02x %02x %02x %02x %02x) %x\n", Index, Count,
                 First[0], First[1], First[2], First[3], First[4], Attribute);
    }
    return Encoder.Run();
}

NTSTATUS xAppendStringAttr(PWD pWd, ULONG Index, const UCHAR* pBytes, ULONG Length,
                           USHORT Attribute) {
    if (DbgTraceEnabled(WD_TRACE_CLASS, TRACE_RENDITION)) {
        UCHAR First[5] = {};
        for (ULONG k = 0; k < 5 && k < Length; k++)
            First[k] = pBytes[k];
        DbgTrace(WD_TRACE_CLASS, TRACE_RENDITION,
                 "xAppendStringAttr(%u): #%u (%02x %02x %02x %02x %02x) %x\n", Index, Length,
                 First[0], First[1], First[2], First[3], First[4], Attribute);
    }
    // Bytes past the last cell of the screen are dropped.
    if (!PageKnown(pWd) || Index > pWd->LastCellIndex)
        return STATUS_SUCCESS;
    WD_RETURN_IF_FAILED(AppendTextCursorIndex(pWd, Index));
    WD_RETURN_IF_FAILED(AppendAttribute(pWd, Attribute));
    ULONG Room = pWd->LastCellIndex - pWd->CursorIndex; // cells before the last one
    if (Length <= Room) {
        NTSTATUS Status = BufferAppend(pWd, pBytes, Length);
        AdvanceTextCursor(pWd, Length); // the bookkeeping follows the bytes handed on
        return Status;
    }
    // The last cell goes through the run writer, which writes it with
    // autowrap off so that the page does not scroll.
    NTSTATUS Status = BufferAppend(pWd, pBytes, Room);
    AdvanceTextCursor(pWd, Room);
    if (!NT_SUCCESS(Status))
        return Status;
    return AppendNChar(pWd, pWd->LastCellIndex, pBytes[Room], 1, Attribute);
}
