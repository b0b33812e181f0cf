#include "console.h"

#include "rt/rt.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// What a write-region request costs beyond its cells (cursor move, rendition),
// in cells, when deciding whether to merge two rows into one rectangle.
constexpr int kRegionOverhead = 8;

// The page a console lives on: the smallest text mode that holds it, 80x24
// when none does (the caller checks the size first).
const TextMode& PageOf(unsigned columns, unsigned rows) {
    const TextMode* mode = EnclosingTextMode(columns, rows);
    return mode ? *mode : FittingTextMode(0, 0);
}

// A console side within its page; 0 takes the page's.
unsigned Clamp(unsigned value, unsigned limit) {
    return value == 0 ? limit : std::min(value, limit);
}

} // namespace

// ---------------------------------------------------------------- set-up

Console::Console(unsigned columns, unsigned rows)
    : live_(Clamp(columns, PageOf(columns, rows).Columns), Clamp(rows, PageOf(columns, rows).Rows),
            Glyphs::Callback, &glyphs_) {
    const TextMode& mode = PageOf(columns, rows);
    pageColumns_ = mode.Columns;
    pageRows_ = mode.Rows;
    modeIndex_ = mode.ModeIndex;
    columns_ = live_.Columns();
    rows_ = live_.Rows();
    BuildRecord();
}

Console::~Console() = default;

// ---------------------------------------------------------------- live side

void Console::Write(const void* pBytes, size_t count) {
    live_.Write(pBytes, count);
    stats_.BytesIn += count;
}

void Console::Key(int vtermKey, int vtermModifier) {
    live_.Key(vtermKey, vtermModifier);
}

void Console::Char(uint32_t codepoint, int vtermModifier) {
    live_.Char(codepoint, vtermModifier);
}

std::string Console::TakeInput() {
    return live_.TakeInput();
}

bool Console::Resize(unsigned columns, unsigned rows) {
    const TextMode* mode = EnclosingTextMode(columns, rows);
    if (!mode)
        return false;
    if (columns == columns_ && rows == rows_)
        return true;
    // The live screen forgets its moves (they are in the old geometry) and
    // damages every row.
    live_.Resize(columns, rows);
    columns_ = columns;
    rows_ = rows;
    if (mode->Columns != pageColumns_ || mode->Rows != pageRows_) {
        pageColumns_ = mode->Columns;
        pageRows_ = mode->Rows;
        modeIndex_ = mode->ModeIndex;
        BuildRecord();
        fVideoModePending_ = true;
    }
    fRedrawAll_ = true;
    return true;
}

// ---------------------------------------------------------------- record side

void Console::GetCursor(int& x, int& y) const {
    live_.Cursor(x, y);
    x = std::clamp(x, 0, (int)pageColumns_ - 1);
    y = std::clamp(y, 0, (int)pageRows_ - 1);
}

bool Console::Dirty() const {
    if (live_.AnyDamage() || !live_.Moves().empty() || live_.Bells() || fVideoModePending_ ||
        fRedrawAll_ || fOwing_)
        return true;
    int x, y;
    GetCursor(x, y);
    return x != sentCursorX_ || y != sentCursorY_ ||
           (int)live_.CursorVisible() != sentCursorVisible_;
}

void Console::Invalidate() {
    fRedrawAll_ = true;
    sentCursorX_ = sentCursorY_ = sentCursorVisible_ = -1;
}

void Console::LiveCell(unsigned x, unsigned y, WCHAR& ch, USHORT& attribute) const {
    live_.Cell(x, y, ch, attribute);
}

// Moves the cells of a region the way the terminal's rectangle copy does:
// the region less the distance moves, the cells it leaves that the copy does
// not cover become blanks, and when the distance is more than half the
// region the cells between source and destination stay as they were.
void Console::MoveCells(const Move& move) {
    USHORT* attributes = attributeScratch_.data();
    USHORT* sourceAttributes = attributes + pageColumns_;
    auto blank = [](const SCREENROW& row) { return row.Right == 0 && row.RunCount == 1; };
    // Row y's columns [Left, Right) take those of row fromY (unchanged yet).
    auto copyRow = [&](int fromY, int y) {
        SCREENROW& from = Row((unsigned)fromY);
        SCREENROW& to = Row((unsigned)y);
        if (blank(from) && blank(to))
            return;
        WCHAR* chars = EditRow(to, attributes);
        LoadAttributes(from, sourceAttributes);
        std::copy_n(&from.pChars[move.Left], move.Right - move.Left, &chars[move.Left]);
        std::copy_n(&sourceAttributes[move.Left], move.Right - move.Left, &attributes[move.Left]);
        FinishRow(to, attributes);
    };
    auto blankCells = [&](WCHAR* chars, int x, int count) {
        std::fill_n(&chars[x], count, u' ');
        std::fill_n(&attributes[x], count, kBlankAttribute);
    };
    auto blankRow = [&](int y) {
        SCREENROW& row = Row((unsigned)y);
        if (blank(row))
            return;
        blankCells(EditRow(row, attributes), move.Left, move.Right - move.Left);
        FinishRow(row, attributes);
    };
    if (move.Down > 0) {
        int n = move.Down;
        for (int y = move.Bottom - 1; y >= move.Top + n; y--)
            copyRow(y - n, y);
        for (int y = move.Top; y < std::min(move.Top + n, move.Bottom - n); y++)
            blankRow(y);
        return;
    }
    if (move.Down < 0) {
        int n = -move.Down;
        for (int y = move.Top; y < move.Bottom - n; y++)
            copyRow(y + n, y);
        for (int y = std::max(move.Bottom - n, move.Top + n); y < move.Bottom; y++)
            blankRow(y);
        return;
    }
    for (int y = move.Top; y < move.Bottom; y++) {
        SCREENROW& row = Row((unsigned)y);
        if (blank(row))
            continue; // blanks moved over blanks
        WCHAR* chars = EditRow(row, attributes);
        auto copyCell = [&](int fromX, int toX) {
            chars[toX] = chars[fromX];
            attributes[toX] = attributes[fromX];
        };
        if (move.RightBy > 0) {
            int n = move.RightBy;
            for (int x = move.Right - 1; x >= move.Left + n; x--)
                copyCell(x - n, x);
            int end = std::min(move.Left + n, move.Right - n);
            if (end > move.Left)
                blankCells(chars, move.Left, end - move.Left);
        } else {
            int n = -move.RightBy;
            for (int x = move.Left; x < move.Right - n; x++)
                copyCell(x + n, x);
            int start = std::max(move.Right - n, move.Left + n);
            if (start < move.Right)
                blankCells(chars, start, move.Right - start);
        }
        FinishRow(row, attributes);
    }
}

// Applies one move to the record; false when it is better redrawn.
bool Console::ApplyMove(const Move& move) {
    int height = move.Bottom - move.Top;
    int width = move.Right - move.Left;
    if (move.Top < 0 || move.Left < 0 || move.Bottom > (int)pageRows_ ||
        move.Right > (int)pageColumns_ || height <= 0 || width <= 0)
        return false;
    if ((move.Down != 0) == (move.RightBy != 0))
        return false; // diagonal, or no move at all
    if (std::abs(move.Down) >= height || std::abs(move.RightBy) >= width)
        return false; // everything in the region was replaced
    bool fullWidth = move.Left == 0 && move.Right == (int)pageColumns_;
    bool wholePage = fullWidth && move.Top == 0 && move.Bottom == (int)pageRows_;
    if (wholePage && move.Down < 0) {
        // The whole screen scrolls up: only the ring's start moves.
        int n = -move.Down;
        info_.TopRowIndex = (SHORT)(((unsigned)info_.TopRowIndex + n) % pageRows_);
        // The terminal's rows scroll too: what it still owes moves up with
        // them, and the rows that come in are blank on both sides.
        if (fOwing_) {
            std::copy(owedRows_.begin() + n, owedRows_.end(), owedRows_.begin());
            std::fill(owedRows_.end() - n, owedRows_.end(), false);
        }
        // The rows that come in are blanks on the terminal too.
        for (int y = (int)pageRows_ - n; y < (int)pageRows_; y++) {
            SCREENROW& row = Row((unsigned)y);
            BlankRow(row);
            row.OldLeft = row.Left;
            row.OldRight = row.Right;
        }
        return true;
    }
    // A copy carries cells the terminal still owes within the region; every
    // row of it is drawn whole.
    if (fOwing_ && std::any_of(owedRows_.begin() + move.Top, owedRows_.begin() + move.Bottom,
                               [](bool fOwed) { return fOwed; }))
        std::fill(owedRows_.begin() + move.Top, owedRows_.begin() + move.Bottom, true);
    MoveCells(move);
    // The terminal's copy of these rows is exact, but a driver that cannot
    // copy rectangles redraws them: it must not skip cells by their extents.
    for (int y = move.Top; y < move.Bottom; y++) {
        Row((unsigned)y).OldLeft = -1;
        Row((unsigned)y).OldRight = -1;
        movedRows_[y] = true;
    }
    return true;
}

// Copies columns from to to (inclusive) of live row y into the record; true
// when the row changed, with the first and last changed columns.
bool Console::SyncRow(unsigned y, unsigned from, unsigned to, int& firstChanged, int& lastChanged) {
    SCREENROW& row = Row(y);
    // The row's characters, its own once something changes in it.
    const WCHAR* chars = row.pChars;
    WCHAR* writable = nullptr;
    USHORT* attributes = attributeScratch_.data();
    LoadAttributes(row, attributes);
    bool singleBefore = row.RunCount == 1;
    USHORT attributeBefore = row.pRuns[0].Attribute;
    SHORT leftBefore = row.Left, rightBefore = row.Right;
    const WCHAR* liveChars = y < rows_ ? live_.RowChars(y) : nullptr;
    const PenCode* livePens = y < rows_ ? live_.RowPens(y) : nullptr;
    bool reversed = live_.Reversed();
    firstChanged = -1;
    to = std::min(to, pageColumns_ - 1);
    for (unsigned x = from; x <= to; x++) {
        WCHAR ch = u' ';
        USHORT attribute = kBlankAttribute;
        if (liveChars && x < columns_) {
            ch = ShownChar(liveChars[x]);
            attribute = PenAttribute(livePens[x], reversed);
        }
        if (chars[x] != ch || attributes[x] != attribute) {
            if (firstChanged < 0)
                firstChanged = (int)x;
            lastChanged = (int)x;
            if (!writable) {
                writable = EditRow(row, attributes);
                chars = writable;
            }
            writable[x] = ch;
            attributes[x] = attribute;
        }
    }
    if (firstChanged < 0)
        return false;
    FinishRow(row, attributes);
    // The extents before the change describe the terminal's row only when
    // its blanks keep their attribute: one run before and after, the same.
    if (!movedRows_[y] && singleBefore && row.RunCount == 1 &&
        row.pRuns[0].Attribute == attributeBefore) {
        row.OldLeft = leftBefore;
        row.OldRight = rightBefore;
    } else {
        row.OldLeft = -1;
        row.OldRight = -1;
    }
    return true;
}

UpdatePlan Console::Sync() {
    UpdatePlan plan;
    if (fVideoModePending_) {
        plan.fVideoMode = true;
        plan.PageColumns = pageColumns_;
        plan.PageRows = pageRows_;
        plan.ModeIndex = modeIndex_;
        fVideoModePending_ = false;
    }

    // Rows no request of this update touches have had no change; after a
    // redraw of everything no row's terminal state is known.
    std::fill(movedRows_.begin(), movedRows_.end(), fRedrawAll_);
    for (SCREENROW& row : recordRows_) {
        row.OldLeft = fRedrawAll_ ? -1 : row.Left;
        row.OldRight = fRedrawAll_ ? -1 : row.Right;
    }

    stats_.MovesDropped += live_.MovesDropped();
    if (!fRedrawAll_) {
        for (const Move& move : live_.Moves()) {
            if (!ApplyMove(move)) {
                // The record no longer follows the live screen's rows: every
                // row is compared whole.
                stats_.MovesDropped++;
                live_.DamageAll();
                continue;
            }
            PlannedScroll scroll;
            bool wholePage = move.Left == 0 && move.Right == (int)pageColumns_ && move.Top == 0 &&
                             move.Bottom == (int)pageRows_;
            scroll.Kind = wholePage && move.Down < 0 ? SCROLL_SCREEN_UP : SCROLL_RECTANGLE;
            scroll.Region = CELLRECT{(SHORT)move.Left, (SHORT)move.Top, (SHORT)(move.Right - 1),
                                     (SHORT)(move.Bottom - 1)};
            scroll.Down = (SHORT)move.Down;
            scroll.Right = (SHORT)move.RightBy;
            plan.Scrolls.push_back(scroll);
        }
    }

    std::vector<CELLRECT> changed;
    for (unsigned y = 0; y < pageRows_; y++) {
        unsigned from = 0, to = pageColumns_ - 1;
        // A row a cut update did not draw is drawn whole, changed or not:
        // the terminal shows an older row there.
        const bool fOwed = fOwing_ && owedRows_[y];
        if (!fRedrawAll_ && !fOwed) {
            // Outside the damage the record already holds what the live
            // screen shows; the rows below the console never change.
            if (y >= rows_)
                continue;
            RowDamage damage = live_.Damage(y);
            if (damage.First > damage.Last)
                continue;
            from = damage.First;
            to = damage.Last;
        }
        int first, last;
        if (SyncRow(y, from, to, first, last) || fOwed) {
            if (fOwed) {
                first = 0;
                last = (int)pageColumns_ - 1;
                Row(y).OldLeft = -1;
                Row(y).OldRight = -1;
            }
            changed.push_back(CELLRECT{(SHORT)first, (SHORT)y, (SHORT)last, (SHORT)y});
        }
    }
    plan.Bells = live_.Bells() + owedBells_;
    owedBells_ = 0;
    std::fill(owedRows_.begin(), owedRows_.end(), false);
    fOwing_ = false;
    live_.TakeChanges();

    if (fRedrawAll_) {
        plan.Scrolls.clear();
        plan.Regions.push_back(CELLRECT{0, 0, (SHORT)(pageColumns_ - 1), (SHORT)(pageRows_ - 1)});
        fRedrawAll_ = false;
    } else {
        PlanRegions(changed, plan);
    }

    int x, y;
    GetCursor(x, y);
    CursorRowFirst(y, plan);
    bool visible = live_.CursorVisible();
    if ((int)visible != sentCursorVisible_) {
        plan.fCursorVisibility = true;
        sentCursorVisible_ = visible;
    }
    if (x != sentCursorX_ || y != sentCursorY_) {
        plan.fCursorPosition = true;
        sentCursorX_ = x;
        sentCursorY_ = y;
    }
    plan.CursorX = (SHORT)x;
    plan.CursorY = (SHORT)y;
    plan.fCursorVisible = visible;
    return plan;
}

// Groups changed rows into rectangles: adjacent rows share one when that
// costs fewer cells than two requests.
void Console::PlanRegions(const std::vector<CELLRECT>& changed, UpdatePlan& plan) const {
    auto area = [](const CELLRECT& r) { return (r.Right - r.Left + 1) * (r.Bottom - r.Top + 1); };
    for (const CELLRECT& row : changed) {
        if (!plan.Regions.empty()) {
            CELLRECT& last = plan.Regions.back();
            if (last.Bottom + 1 == row.Top) {
                CELLRECT merged{std::min(last.Left, row.Left), last.Top,
                                std::max(last.Right, row.Right), row.Bottom};
                if (area(merged) <= area(last) + area(row) + kRegionOverhead) {
                    last = merged;
                    continue;
                }
            }
        }
        plan.Regions.push_back(row);
    }
}

// A plan that holds more line time than a person should wait for an answer
// draws the cursor's row first: the prompt, the echo or the answer to a key
// shows before the rest of the screen is drawn.
void Console::CursorRowFirst(int cursorY, UpdatePlan& plan) const {
    if (!lineBytesPerSecond_)
        return;
    size_t cells = 0;
    for (const CELLRECT& r : plan.Regions)
        cells += (size_t)(r.Right - r.Left + 1) * (r.Bottom - r.Top + 1);
    if (cells <= lineBytesPerSecond_ / 4)
        return;
    auto holder = std::find_if(plan.Regions.begin(), plan.Regions.end(), [&](const CELLRECT& r) {
        return r.Top <= cursorY && cursorY <= r.Bottom;
    });
    if (holder == plan.Regions.end() ||
        (holder == plan.Regions.begin() && holder->Top == cursorY && holder->Bottom == cursorY))
        return;
    const CELLRECT r = *holder;
    std::vector<CELLRECT> ordered;
    ordered.reserve(plan.Regions.size() + 2);
    ordered.push_back(CELLRECT{r.Left, (SHORT)cursorY, r.Right, (SHORT)cursorY});
    ordered.insert(ordered.end(), plan.Regions.begin(), holder);
    if (r.Top < cursorY)
        ordered.push_back(CELLRECT{r.Left, r.Top, r.Right, (SHORT)(cursorY - 1)});
    if (cursorY < r.Bottom)
        ordered.push_back(CELLRECT{r.Left, (SHORT)(cursorY + 1), r.Right, r.Bottom});
    ordered.insert(ordered.end(), holder + 1, plan.Regions.end());
    plan.Regions.swap(ordered);
}

// The rows of region from fromRow down were not drawn.
void Console::Owe(const CELLRECT& region, SHORT fromRow) {
    for (int y = std::max<int>(fromRow, 0); y <= region.Bottom && y < (int)pageRows_; y++)
        owedRows_[(size_t)y] = true;
    fOwing_ = true;
}

// ---------------------------------------------------------------- requests

NTSTATUS Console::Send(const UpdatePlan& plan, ConsoleSink& sink,
                       const std::function<bool()>& fnCut) {
    if (plan.Empty())
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    auto failed = [&](NTSTATUS s, bool videoModeSent) {
        // What reached the terminal is unknown: start again from scratch.
        if (plan.fVideoMode && !videoModeSent)
            fVideoModePending_ = true;
        Invalidate();
        return s;
    };
    // An empty region that asks for the flush.
    auto flushNow = [&] {
        CELLRECT none{0, 0, 0, -1};
        WDWRITEREGION request{&info_, &none, 1};
        return sink.WriteRegion(request);
    };
    stats_.Updates++;

    if (plan.fVideoMode) {
        WDVIDEOMODE mode{0, plan.PageRows, plan.PageColumns, plan.ModeIndex, rt::CodePage()};
        WDSETINFORMATION set{WdSetVideoMode, &mode, sizeof mode, 0};
        status = sink.SetInformation(set);
        if (!NT_SUCCESS(status))
            return failed(status, false);
    }
    if (plan.fCursorVisibility) {
        WDCURSORATTRIBUTES cursor{0, kCursorSize, (UCHAR)(plan.fCursorVisible ? 1 : 0)};
        WDSETINFORMATION set{WdSetCursorAttributes, &cursor, sizeof cursor, 0};
        status = sink.SetInformation(set);
        if (!NT_SUCCESS(status))
            return failed(status, true);
    }
    if (plan.fCursorPosition) {
        WDCURSORPOSITION cursor{&info_, plan.CursorX, plan.CursorY,
                                (UCHAR)(plan.fCursorVisible ? 1 : 0), 0};
        WDSETINFORMATION set{WdSetCursorPosition, &cursor, sizeof cursor, 0};
        status = sink.SetInformation(set);
        if (!NT_SUCCESS(status))
            return failed(status, true);
    }

    const bool fCuttable = (bool)fnCut;
    size_t regionRequests = 0;
    for (const CELLRECT& region : plan.Regions)
        regionRequests += fCuttable ? (size_t)(region.Bottom - region.Top + 1) : 1;
    size_t flushable = plan.Scrolls.size() + regionRequests + (plan.Bells ? 1 : 0);
    size_t sent = 0;
    for (const PlannedScroll& scroll : plan.Scrolls) {
        const CELLRECT& r = scroll.Region;
        CELLRECT moved = r, fill = r;
        WDSCROLL request{};
        request.pScreenInfo = &info_;
        request.pScrollRect = &moved;
        request.FillChar = u' ';
        request.FillAttribute = kBlankAttribute;
        request.ScrollKind = scroll.Kind;
        if (scroll.Down < 0) {
            SHORT n = (SHORT)-scroll.Down;
            moved.Top = (SHORT)(r.Top + n);
            request.Destination = CELLPOS{r.Left, r.Top};
            fill.Top = (SHORT)(r.Bottom - n + 1);
            request.pFillRectY = &fill;
        } else if (scroll.Down > 0) {
            SHORT n = scroll.Down;
            moved.Bottom = (SHORT)(r.Bottom - n);
            request.Destination = CELLPOS{r.Left, (SHORT)(r.Top + n)};
            fill.Bottom = (SHORT)(r.Top + n - 1);
            request.pFillRectY = &fill;
        } else if (scroll.Right > 0) {
            SHORT n = scroll.Right;
            moved.Right = (SHORT)(r.Right - n);
            request.Destination = CELLPOS{(SHORT)(r.Left + n), r.Top};
            fill.Right = (SHORT)(r.Left + n - 1);
            request.pFillRectX = &fill;
        } else {
            SHORT n = (SHORT)-scroll.Right;
            moved.Left = (SHORT)(r.Left + n);
            request.Destination = CELLPOS{r.Left, r.Top};
            fill.Left = (SHORT)(r.Right - n + 1);
            request.pFillRectX = &fill;
        }
        request.fFlush = ++sent == flushable;
        status = sink.Scroll(request);
        if (!NT_SUCCESS(status))
            return failed(status, true);
        if (scroll.Kind == SCROLL_SCREEN_UP)
            stats_.ScreenScrolls++;
        else
            stats_.RectScrolls++;
    }
    size_t rowsSent = 0;
    for (size_t i = 0; i < plan.Regions.size(); i++) {
        const CELLRECT& region = plan.Regions[i];
        for (int top = region.Top; top <= region.Bottom;) {
            if (fCuttable && rowsSent > 0 && fnCut()) {
                // A newer update takes over: what this one has not drawn is
                // owed to it, and what it has drawn goes out now.
                Owe(region, (SHORT)top);
                for (size_t j = i + 1; j < plan.Regions.size(); j++)
                    Owe(plan.Regions[j], plan.Regions[j].Top);
                owedBells_ += plan.Bells;
                stats_.Cuts++;
                status = flushNow();
                return NT_SUCCESS(status) ? status : failed(status, true);
            }
            const int bottom = fCuttable ? top : region.Bottom;
            CELLRECT rect{region.Left, (SHORT)top, region.Right, (SHORT)bottom};
            WDWRITEREGION request{&info_, &rect, (UCHAR)(++sent == flushable)};
            status = sink.WriteRegion(request);
            if (!NT_SUCCESS(status))
                return failed(status, true);
            stats_.Regions++;
            rowsSent++;
            top = bottom + 1;
        }
    }
    if (plan.Bells) {
        WDBEEP request{750, 100, (UCHAR)(++sent == flushable)};
        status = sink.Beep(request);
        if (!NT_SUCCESS(status))
            return failed(status, true);
        stats_.Beeps++;
    }
    if (flushable == 0) {
        // Only the cursor or the mode changed: the flush goes out alone, so
        // that a key release still sends it at once.
        status = flushNow();
        if (!NT_SUCCESS(status))
            return failed(status, true);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Console::Update(ConsoleSink& sink) {
    UpdatePlan plan = Sync();
    return Send(plan, sink);
}

} // namespace host
