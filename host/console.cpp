#include "console.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// The pages a terminal can show, smallest first within each width; the mode
// index is the one a video mode request names.
constexpr TextMode kTextModes[] = {
    {9, 80, 24},   // DECSLPP 24, DECSCPP 80
    {1, 80, 25},   // DECSLPP 25, DECSCPP 80
    {10, 80, 36},  // DECSLPP 36, DECSCPP 80
    {11, 80, 48},  // DECSLPP 48, DECSCPP 80
    {12, 80, 72},  // DECSLPP 72, DECSCPP 80
    {13, 80, 144}, // DECSLPP 144, DECSCPP 80
    {14, 132, 24}, // DECSLPP 24, DECSCPP 132
    {5, 132, 25},  // DECSLPP 25, DECSCPP 132
    {15, 132, 36}, // DECSLPP 36, DECSCPP 132
    {16, 132, 48}, // DECSLPP 48, DECSCPP 132
    {17, 132, 72}, // DECSLPP 72, DECSCPP 132
    {18, 132, 144} // DECSLPP 144, DECSCPP 132
};

// RGB of the 16 console colours, in console order (bit 0 blue, bit 1 green,
// bit 2 red, bit 3 intensity).
constexpr uint8_t kConsolePalette[16][3] = {
    {0, 0, 0},       // 0 black
    {0, 0, 128},     // 1 blue
    {0, 128, 0},     // 2 green
    {0, 128, 128},   // 3 cyan
    {128, 0, 0},     // 4 red
    {128, 0, 128},   // 5 magenta
    {128, 128, 0},   // 6 brown
    {192, 192, 192}, // 7 light grey
    {128, 128, 128}, // 8 dark grey
    {0, 0, 255},     // 9 bright blue
    {0, 255, 0},     // 10 bright green
    {0, 255, 255},   // 11 bright cyan
    {255, 0, 0},     // 12 bright red
    {255, 0, 255},   // 13 bright magenta
    {255, 255, 0},   // 14 yellow
    {255, 255, 255}, // 15 white
};

// ANSI colour numbers (bit 0 red, bit 2 blue) to console colours.
constexpr uint8_t kAnsiToConsole[16] = {
    0,  // black
    4,  // red
    2,  // green
    6,  // yellow (brown)
    1,  // blue
    5,  // magenta
    3,  // cyan
    7,  // white (light grey)
    8,  // bright black (dark grey)
    12, // bright red
    10, // bright green
    14, // bright yellow
    9,  // bright blue
    13, // bright magenta
    11, // bright cyan
    15, // bright white
};

// Beyond this many distinct moves in one interval the update redraws.
constexpr size_t kMaxMoves = 64;
// What a write-region request costs beyond its cells (cursor move, rendition),
// in cells, when deciding whether to merge two rows into one rectangle.
constexpr int kRegionOverhead = 8;
// The most bytes handed to libvterm in one call.
constexpr size_t kWritePiece = 4096;

unsigned ColourIndex(const VTermScreen* pScreen, VTermColor colour) {
    if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16)
        return kAnsiToConsole[colour.indexed.idx];
    vterm_screen_convert_color_to_rgb(pScreen, &colour);
    return NearestConsoleColour(colour.rgb.red, colour.rgb.green, colour.rgb.blue);
}

} // namespace

const TextMode* EnclosingTextMode(unsigned columns, unsigned rows) {
    if (columns == 0 || rows == 0)
        return nullptr;
    for (const TextMode& mode : kTextModes)
        if (mode.Columns >= columns && mode.Rows >= rows)
            return &mode;
    return nullptr;
}

const TextMode* ExactTextMode(unsigned columns, unsigned rows) {
    for (const TextMode& mode : kTextModes)
        if (mode.Columns == columns && mode.Rows == rows)
            return &mode;
    return nullptr;
}

const TextMode& FittingTextMode(unsigned columns, unsigned rows, bool* pfTooSmall) {
    const TextMode* best = nullptr;
    for (const TextMode& mode : kTextModes)
        if (mode.Columns <= columns && mode.Rows <= rows &&
            (!best || mode.Columns * mode.Rows > best->Columns * best->Rows))
            best = &mode;
    if (pfTooSmall)
        *pfTooSmall = best == nullptr;
    return best ? *best : kTextModes[0];
}

unsigned NearestConsoleColour(uint8_t red, uint8_t green, uint8_t blue) {
    unsigned best = 0;
    long bestDistance = -1;
    for (unsigned i = 0; i < 16; i++) {
        long dr = (long)red - kConsolePalette[i][0];
        long dg = (long)green - kConsolePalette[i][1];
        long db = (long)blue - kConsolePalette[i][2];
        long distance = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

USHORT MapCellAttribute(const VTermScreen* pScreen, const VTermScreenCell& cell) {
    unsigned fg = VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) ? 7 : ColourIndex(pScreen, cell.fg);
    unsigned bg = VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) ? 0 : ColourIndex(pScreen, cell.bg);
    if (cell.attrs.bold)
        fg |= 8;
    if (cell.attrs.reverse)
        std::swap(fg, bg);
    return (USHORT)((fg & 0xF) | ((bg & 0x7) << 4) | (cell.attrs.blink ? 0x80 : 0));
}

// ---------------------------------------------------------------- set-up

Console::Console(unsigned columns, unsigned rows) : columns_(columns), rows_(rows) {
    const TextMode* mode = EnclosingTextMode(columns, rows);
    if (!mode)
        mode = &kTextModes[0];
    pageColumns_ = mode->Columns;
    pageRows_ = mode->Rows;
    modeIndex_ = mode->ModeIndex;
    columns_ = std::min(columns_, pageColumns_);
    rows_ = std::min(rows_, pageRows_);
    if (columns_ == 0)
        columns_ = pageColumns_;
    if (rows_ == 0)
        rows_ = pageRows_;

    vt_ = vterm_new((int)rows_, (int)columns_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, OnOutput, this);
    state_ = vterm_obtain_state(vt_);
    screen_ = vterm_obtain_screen(vt_);
    static const VTermScreenCallbacks callbacks = {
        OnDamage, OnMoveRect, OnMoveCursor, OnSetTermProp, OnBell, OnResize, nullptr, nullptr};
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_CELL);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);

    dirtyRows_.assign(rows_, true);
    fAnyDirty_ = true;
    BuildRecord();
}

Console::~Console() { vterm_free(vt_); }

void Console::BuildRecord() {
    size_t cells = (size_t)pageColumns_ * pageRows_;
    chars_.assign(cells, u' ');
    attributes_.assign(cells, kBlankAttribute);
    runs_.assign(cells, ATTRRUN{});
    recordRows_.assign(pageRows_, SCREENROW{});
    movedRows_.assign(pageRows_, false);
    liveChars_.assign(pageColumns_, u' ');
    liveAttributes_.assign(pageColumns_, kBlankAttribute);
    for (unsigned i = 0; i < pageRows_; i++) {
        SCREENROW& row = recordRows_[i];
        row.pChars = &chars_[(size_t)i * pageColumns_];
        row.pRuns = &runs_[(size_t)i * pageColumns_];
        BlankRow(row);
        row.OldLeft = -1;
        row.OldRight = -1;
    }
    info_ = SCREENINFO{};
    info_.pConsole = &consoleRecord_;
    info_.Flags = CONSOLE_TEXTMODE_BUFFER;
    info_.BufferWidth = (SHORT)pageColumns_;
    info_.BufferHeight = (SHORT)pageRows_;
    info_.WindowLeft = 0;
    info_.WindowTop = 0;
    info_.ClearAttribute = kBlankAttribute;
    info_.pRows = recordRows_.data();
    info_.TopRowIndex = 0;
    info_.UpdateFlags = UPDATE_BY_EXTENT;
}

SCREENROW& Console::Row(unsigned y) {
    return recordRows_[((unsigned)info_.TopRowIndex + y) % pageRows_];
}

const SCREENROW& Console::Row(unsigned y) const {
    return recordRows_[((unsigned)info_.TopRowIndex + y) % pageRows_];
}

const SCREENROW& Console::RecordRow(unsigned y) const { return Row(y); }

size_t Console::Storage(const SCREENROW& row) const {
    return (size_t)(row.pChars - chars_.data()) / pageColumns_;
}

void Console::BlankRow(SCREENROW& row) {
    size_t base = Storage(row) * pageColumns_;
    std::fill_n(&chars_[base], pageColumns_, u' ');
    std::fill_n(&attributes_[base], pageColumns_, kBlankAttribute);
    FinishRow(row);
}

// Recomputes a row's runs and extents from its characters and attributes.
void Console::FinishRow(SCREENROW& row) {
    size_t base = Storage(row) * pageColumns_;
    const WCHAR* chars = &chars_[base];
    const USHORT* attributes = &attributes_[base];
    SHORT runs = 0;
    for (unsigned x = 0; x < pageColumns_;) {
        unsigned end = x + 1;
        while (end < pageColumns_ && attributes[end] == attributes[x])
            end++;
        row.pRuns[runs++] = ATTRRUN{(SHORT)(end - x), attributes[x]};
        x = end;
    }
    row.RunCount = runs;
    // A blank is a space in the blank attribute. A space in any other
    // attribute counts as a character: the driver clears a screen of blanks
    // and erases blanks outside the extents in ways that would lose its
    // colour.
    int left = -1, right = 0;
    for (unsigned x = 0; x < pageColumns_; x++) {
        if (chars[x] != u' ' || attributes[x] != kBlankAttribute) {
            if (left < 0)
                left = (int)x;
            right = (int)x + 1;
        }
    }
    row.Left = (SHORT)(left < 0 ? 0 : left);
    row.Right = (SHORT)right;
}

// ---------------------------------------------------------------- libvterm side

void Console::Write(const void* pBytes, size_t count) {
    // libvterm keeps scratch space on the stack in proportion to what one
    // call is given: a large burst goes in as pieces, which it joins up
    // again (sequences and characters may be cut anywhere).
    const char* bytes = static_cast<const char*>(pBytes);
    for (size_t done = 0; done < count;) {
        size_t piece = std::min(count - done, kWritePiece);
        vterm_input_write(vt_, bytes + done, piece);
        done += piece;
    }
    stats_.BytesIn += count;
}

void Console::Key(int vtermKey, int vtermModifier) {
    vterm_keyboard_key(vt_, (VTermKey)vtermKey, (VTermModifier)vtermModifier);
}

void Console::Char(uint32_t codepoint, int vtermModifier) {
    vterm_keyboard_unichar(vt_, codepoint, (VTermModifier)vtermModifier);
}

std::string Console::TakeInput() {
    std::string bytes;
    bytes.swap(input_);
    return bytes;
}

bool Console::Resize(unsigned columns, unsigned rows) {
    const TextMode* mode = EnclosingTextMode(columns, rows);
    if (!mode)
        return false;
    if (columns == columns_ && rows == rows_)
        return true;
    columns_ = columns;
    rows_ = rows;
    vterm_set_size(vt_, (int)rows, (int)columns);
    dirtyRows_.assign(rows_, true);
    fAnyDirty_ = true;
    // Moves recorded before the resize are in the old geometry.
    moves_.clear();
    fMovesOverflow_ = false;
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

void Console::MarkRows(int top, int bottom) {
    top = std::max(top, 0);
    bottom = std::min(bottom, (int)dirtyRows_.size());
    for (int y = top; y < bottom; y++)
        dirtyRows_[y] = true;
    if (top < bottom)
        fAnyDirty_ = true;
}

int Console::OnDamage(VTermRect rect, void* user) {
    static_cast<Console*>(user)->MarkRows(rect.start_row, rect.end_row);
    return 1;
}

int Console::OnMoveRect(VTermRect dest, VTermRect src, void* user) {
    auto* self = static_cast<Console*>(user);
    Move move;
    move.Top = std::min(dest.start_row, src.start_row);
    move.Bottom = std::max(dest.end_row, src.end_row);
    move.Left = std::min(dest.start_col, src.start_col);
    move.Right = std::max(dest.end_col, src.end_col);
    move.Down = dest.start_row - src.start_row;
    move.RightBy = dest.start_col - src.start_col;
    self->MarkRows(move.Top, move.Bottom);
    self->AddMove(move);
    // Handled: the moved cells need no damage of their own.
    return 1;
}

int Console::OnMoveCursor(VTermPos, VTermPos, int, void*) { return 1; }

int Console::OnSetTermProp(VTermProp prop, VTermValue* val, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE)
        static_cast<Console*>(user)->fCursorVisible_ = val->boolean != 0;
    return 1;
}

int Console::OnBell(void* user) {
    static_cast<Console*>(user)->bells_++;
    return 1;
}

int Console::OnResize(int, int, void*) { return 1; }

void Console::OnOutput(const char* s, size_t len, void* user) {
    static_cast<Console*>(user)->input_.append(s, len);
}

void Console::AddMove(const Move& move) {
    if (fMovesOverflow_)
        return;
    if (!moves_.empty()) {
        Move& last = moves_.back();
        bool sameRegion = last.Top == move.Top && last.Bottom == move.Bottom &&
                          last.Left == move.Left && last.Right == move.Right;
        // Two scrolls of one region in one direction are one longer scroll.
        if (sameRegion && last.RightBy == 0 && move.RightBy == 0 &&
            (last.Down < 0) == (move.Down < 0)) {
            last.Down += move.Down;
            return;
        }
        if (sameRegion && last.Down == 0 && move.Down == 0 &&
            (last.RightBy < 0) == (move.RightBy < 0)) {
            last.RightBy += move.RightBy;
            return;
        }
    }
    if (moves_.size() >= kMaxMoves) {
        moves_.clear();
        fMovesOverflow_ = true;
        stats_.MovesDropped += kMaxMoves + 1;
        return;
    }
    moves_.push_back(move);
}

// ---------------------------------------------------------------- record side

void Console::GetCursor(int& x, int& y) const {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    x = std::clamp(pos.col, 0, (int)pageColumns_ - 1);
    y = std::clamp(pos.row, 0, (int)pageRows_ - 1);
}

bool Console::Dirty() const {
    if (fAnyDirty_ || !moves_.empty() || bells_ || fVideoModePending_ || fRedrawAll_)
        return true;
    int x, y;
    GetCursor(x, y);
    return x != sentCursorX_ || y != sentCursorY_ || (int)fCursorVisible_ != sentCursorVisible_;
}

void Console::Invalidate() {
    fRedrawAll_ = true;
    sentCursorX_ = sentCursorY_ = sentCursorVisible_ = -1;
}

void Console::LiveCell(unsigned x, unsigned y, WCHAR& ch, USHORT& attribute) const {
    ch = u' ';
    attribute = kBlankAttribute;
    if (x >= columns_ || y >= rows_)
        return;
    VTermScreenCell cell;
    if (!vterm_screen_get_cell(screen_, VTermPos{(int)y, (int)x}, &cell))
        return;
    attribute = MapCellAttribute(screen_, cell);
    uint32_t c = cell.chars[0];
    if (c == (uint32_t)-1 || c == 0 || c < 0x20) {
        // Empty, or the second cell of a wide character: a blank.
        ch = u' ';
    } else if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ch = kDefaultChar;
    } else {
        ch = (WCHAR)c;
    }
}

// Moves the cells of a region the way the terminal's rectangle copy does:
// the region less the distance moves, the cells it leaves that the copy does
// not cover become blanks, and when the distance is more than half the
// region the cells between source and destination stay as they were.
void Console::MoveCells(const Move& move) {
    auto cellAt = [&](int x, int y) { return Storage(Row((unsigned)y)) * pageColumns_ + x; };
    auto copyCells = [&](int fromX, int fromY, int toX, int toY, int count) {
        std::copy_n(&chars_[cellAt(fromX, fromY)], count, &chars_[cellAt(toX, toY)]);
        std::copy_n(&attributes_[cellAt(fromX, fromY)], count, &attributes_[cellAt(toX, toY)]);
    };
    auto blankCells = [&](int x, int y, int count) {
        std::fill_n(&chars_[cellAt(x, y)], count, u' ');
        std::fill_n(&attributes_[cellAt(x, y)], count, kBlankAttribute);
    };
    int width = move.Right - move.Left;
    if (move.Down > 0) {
        int n = move.Down;
        for (int y = move.Bottom - 1; y >= move.Top + n; y--)
            copyCells(move.Left, y - n, move.Left, y, width);
        for (int y = move.Top; y < std::min(move.Top + n, move.Bottom - n); y++)
            blankCells(move.Left, y, width);
    } else if (move.Down < 0) {
        int n = -move.Down;
        for (int y = move.Top; y < move.Bottom - n; y++)
            copyCells(move.Left, y + n, move.Left, y, width);
        for (int y = std::max(move.Bottom - n, move.Top + n); y < move.Bottom; y++)
            blankCells(move.Left, y, width);
    } else if (move.RightBy > 0) {
        int n = move.RightBy;
        for (int y = move.Top; y < move.Bottom; y++) {
            for (int x = move.Right - 1; x >= move.Left + n; x--)
                copyCells(x - n, y, x, y, 1);
            int end = std::min(move.Left + n, move.Right - n);
            if (end > move.Left)
                blankCells(move.Left, y, end - move.Left);
        }
    } else {
        int n = -move.RightBy;
        for (int y = move.Top; y < move.Bottom; y++) {
            for (int x = move.Left; x < move.Right - n; x++)
                copyCells(x + n, y, x, y, 1);
            int start = std::max(move.Right - n, move.Left + n);
            if (start < move.Right)
                blankCells(start, y, move.Right - start);
        }
    }
    for (int y = move.Top; y < move.Bottom; y++)
        FinishRow(Row((unsigned)y));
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
        // The rows that come in are blanks on the terminal too.
        for (int y = (int)pageRows_ - n; y < (int)pageRows_; y++) {
            SCREENROW& row = Row((unsigned)y);
            BlankRow(row);
            row.OldLeft = row.Left;
            row.OldRight = row.Right;
        }
        return true;
    }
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

// Copies live row y into the record; true when it changed, with the first
// and last changed columns.
bool Console::SyncRow(unsigned y, int& firstChanged, int& lastChanged) {
    for (unsigned x = 0; x < pageColumns_; x++)
        LiveCell(x, y, liveChars_[x], liveAttributes_[x]);
    SCREENROW& row = Row(y);
    size_t base = Storage(row) * pageColumns_;
    WCHAR* chars = &chars_[base];
    USHORT* attributes = &attributes_[base];
    firstChanged = -1;
    for (unsigned x = 0; x < pageColumns_; x++) {
        if (chars[x] != liveChars_[x] || attributes[x] != liveAttributes_[x]) {
            if (firstChanged < 0)
                firstChanged = (int)x;
            lastChanged = (int)x;
        }
    }
    if (firstChanged < 0)
        return false;
    bool singleBefore = row.RunCount == 1;
    USHORT attributeBefore = row.pRuns[0].Attribute;
    SHORT leftBefore = row.Left, rightBefore = row.Right;
    std::copy(liveChars_.begin(), liveChars_.end(), chars);
    std::copy(liveAttributes_.begin(), liveAttributes_.end(), attributes);
    FinishRow(row);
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

    if (!fRedrawAll_) {
        for (const Move& move : moves_) {
            if (!ApplyMove(move)) {
                stats_.MovesDropped++;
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
    moves_.clear();
    fMovesOverflow_ = false;

    std::vector<CELLRECT> changed;
    for (unsigned y = 0; y < pageRows_; y++) {
        bool look = fRedrawAll_ || (y < dirtyRows_.size() && dirtyRows_[y]) || y >= rows_;
        if (!look)
            continue;
        int first, last;
        if (SyncRow(y, first, last))
            changed.push_back(CELLRECT{(SHORT)first, (SHORT)y, (SHORT)last, (SHORT)y});
    }
    std::fill(dirtyRows_.begin(), dirtyRows_.end(), false);
    fAnyDirty_ = false;

    if (fRedrawAll_) {
        plan.Scrolls.clear();
        plan.Regions.push_back(
            CELLRECT{0, 0, (SHORT)(pageColumns_ - 1), (SHORT)(pageRows_ - 1)});
        fRedrawAll_ = false;
    } else {
        PlanRegions(changed, plan);
    }

    int x, y;
    GetCursor(x, y);
    if ((int)fCursorVisible_ != sentCursorVisible_) {
        plan.fCursorVisibility = true;
        sentCursorVisible_ = fCursorVisible_;
    }
    if (x != sentCursorX_ || y != sentCursorY_) {
        plan.fCursorPosition = true;
        sentCursorX_ = x;
        sentCursorY_ = y;
    }
    plan.CursorX = (SHORT)x;
    plan.CursorY = (SHORT)y;
    plan.fCursorVisible = fCursorVisible_;
    plan.Bells = bells_;
    bells_ = 0;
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

// ---------------------------------------------------------------- requests

NTSTATUS Console::Send(const UpdatePlan& plan, ConsoleSink& sink) {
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
    stats_.Updates++;

    if (plan.fVideoMode) {
        WDVIDEOMODE mode{0, plan.PageRows, plan.PageColumns, plan.ModeIndex, 437};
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

    size_t flushable = plan.Scrolls.size() + plan.Regions.size() + (plan.Bells ? 1 : 0);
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
    for (const CELLRECT& region : plan.Regions) {
        CELLRECT rect = region;
        WDWRITEREGION request{&info_, &rect, (UCHAR)(++sent == flushable)};
        status = sink.WriteRegion(request);
        if (!NT_SUCCESS(status))
            return failed(status, true);
        stats_.Regions++;
    }
    if (plan.Bells) {
        WDBEEP request{750, 100, (UCHAR)(++sent == flushable)};
        status = sink.Beep(request);
        if (!NT_SUCCESS(status))
            return failed(status, true);
        stats_.Beeps++;
    }
    if (flushable == 0) {
        // Only the cursor or the mode changed: an empty region carries the
        // flush, so that a key release still sends it at once.
        CELLRECT none{0, 0, 0, -1};
        WDWRITEREGION request{&info_, &none, 1};
        status = sink.WriteRegion(request);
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
