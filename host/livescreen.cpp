#include "livescreen.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// Beyond this many distinct moves in one interval the update redraws.
constexpr size_t kMaxMoves = 64;

constexpr RowDamage kClean{UINT16_MAX, 0};
// Rows' cells kept for reuse after their rows were cleared.
constexpr size_t kSpareRows = 2;
// Room for moves kept from one interval to the next; a burst of more (a
// full-screen program's rectangle moves) gives its room back.
constexpr size_t kKeptMoves = 4;

} // namespace

LiveScreen::LiveScreen(unsigned columns, unsigned rows, GlyphConverter convert,
                       void* pConvertContext)
    : columns_(columns), rows_(rows), convert_(convert), pConvertContext_(pConvertContext) {
    blank_.assign(2 * (size_t)columns_, kErased);
    std::fill(blank_.begin() + columns_, blank_.end(), kBlankPen);
    BlankPage(primary_);
    damage_.assign(rows_, kClean);
    DamageAll();

    vt_ = vterm_new((int)rows_, (int)columns_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, OnOutput, this);
    state_ = vterm_obtain_state(vt_);
    static const VTermStateCallbacks callbacks = {
        OnPutGlyph,   OnMoveCursor,  OnScrollRect, OnMoveRect, OnErase, nullptr,
        OnSetPenAttr, OnSetTermProp, OnBell,       OnResize,   nullptr,
    };
    vterm_state_set_callbacks(state_, &callbacks, this);
    vterm_state_reset(state_, 1);
}

LiveScreen::~LiveScreen() {
    vterm_free(vt_);
}

void LiveScreen::BlankPage(Page& page) {
    page.Rows.clear();
    page.Rows.resize(rows_);
    page.Top = 0;
}

uint16_t* LiveScreen::MakeRow(RowCells& cells) {
    if (!spare_.empty()) {
        cells = std::move(spare_.back());
        spare_.pop_back();
    } else {
        cells.reset(new uint16_t[2 * (size_t)columns_]);
    }
    std::copy(blank_.begin(), blank_.end(), cells.get());
    return cells.get();
}

void LiveScreen::ReleaseRow(unsigned y) {
    RowCells& cells = page_->Rows[Slot(y)];
    if (cells && spare_.size() < kSpareRows)
        spare_.push_back(std::move(cells));
    cells.reset();
}

size_t LiveScreen::CellCount() const {
    size_t rows = 0;
    for (const Page* page : {&primary_, &alternate_})
        for (const RowCells& cells : page->Rows)
            rows += cells != nullptr;
    return rows * columns_;
}

// ---------------------------------------------------------------- input

void LiveScreen::Key(int vtermKey, int vtermModifier) {
    vterm_keyboard_key(vt_, (VTermKey)vtermKey, (VTermModifier)vtermModifier);
}

void LiveScreen::Char(uint32_t codepoint, int vtermModifier) {
    vterm_keyboard_unichar(vt_, codepoint, (VTermModifier)vtermModifier);
}

std::string LiveScreen::TakeInput() {
    std::string bytes;
    bytes.swap(input_);
    return bytes;
}

void LiveScreen::Resize(unsigned columns, unsigned rows) {
    if (columns == columns_ && rows == rows_)
        return;
    vterm_set_size(vt_, (int)rows, (int)columns);
    // libvterm keeps the scroll region of the old size, and scrolling in one
    // that reaches past the new bottom writes outside its rows. The new size
    // starts with the whole screen as the region, as xterm does, and the
    // cursor stays where it was (setting the region homes it).
    // That escape also ends whatever sequence the child's output had begun.
    std::string reset = "\x1b[r" + CursorPositionAfterResize(state_, columns, rows);
    vterm_input_write(vt_, reset.data(), reset.size());
    scan_ = Scan::Ground;
    modes_.WholeRegion = true;
}

size_t FormatPosition(char* buffer, unsigned row, unsigned column) {
    char* p = buffer;
    *p++ = '\x1b';
    *p++ = '[';
    p = std::to_chars(p, buffer + kPositionBytes, row + 1).ptr;
    *p++ = ';';
    p = std::to_chars(p, buffer + kPositionBytes, column + 1).ptr;
    *p++ = 'H';
    return (size_t)(p - buffer);
}

std::string CursorPositionAfterResize(VTermState* pState, unsigned columns, unsigned rows) {
    VTermPos pos;
    vterm_state_get_cursorpos(pState, &pos);
    char buffer[kPositionBytes];
    return std::string(buffer,
                       FormatPosition(buffer, (unsigned)std::clamp(pos.row, 0, (int)rows - 1),
                                      (unsigned)std::clamp(pos.col, 0, (int)columns - 1)));
}

// ---------------------------------------------------------------- reading

void LiveScreen::Cell(unsigned x, unsigned y, WCHAR& ch, USHORT& attribute) const {
    if (x >= columns_ || y >= rows_) {
        ch = u' ';
        attribute = PenAttribute(kBlankPen, false);
        return;
    }
    ch = ShownChar(RowChars(y)[x]);
    attribute = PenAttribute(RowPens(y)[x], fReversed_);
}

void LiveScreen::Cursor(int& x, int& y) const {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    x = pos.col;
    y = pos.row;
}

void LiveScreen::TakeChanges() {
    if (fAnyDamage_)
        std::fill(damage_.begin(), damage_.end(), kClean);
    fAnyDamage_ = false;
    moves_.clear();
    if (moves_.capacity() > kKeptMoves)
        moves_ = {};
    fMovesOverflow_ = false;
    bells_ = 0;
    movesDropped_ = 0;
}

void LiveScreen::DamageAll() {
    std::fill(damage_.begin(), damage_.end(), RowDamage{0, (uint16_t)(columns_ - 1)});
    fAnyDamage_ = true;
}

// ---------------------------------------------------------------- cells

void LiveScreen::MarkCells(unsigned y, unsigned first, unsigned last) {
    RowDamage& d = damage_[Slot(y)];
    d.First = (uint16_t)std::min<unsigned>(d.First, first);
    d.Last = (uint16_t)std::max<unsigned>(d.Last, last);
    fAnyDamage_ = true;
}

void LiveScreen::MarkRowsWhole(int top, int bottom) {
    for (int y = std::max(top, 0); y < std::min(bottom, (int)rows_); y++)
        MarkCells((unsigned)y, 0, columns_ - 1);
}

// Blanks a rectangle (exclusive ends) in one pen; a selective erase leaves
// the protected characters.
void LiveScreen::Fill(int top, int bottom, int left, int right, PenCode pen, bool fSelective) {
    top = std::max(top, 0);
    left = std::max(left, 0);
    bottom = std::min(bottom, (int)rows_);
    right = std::min(right, (int)columns_);
    if (left >= right)
        return;
    for (int y = top; y < bottom; y++) {
        MarkCells((unsigned)y, (unsigned)left, (unsigned)right - 1);
        // A blank row stays blank in the blank pen (it holds nothing a
        // selective erase would keep); a whole row cleared so is blank.
        const bool fBlank = !page_->Rows[Slot((unsigned)y)];
        if (pen == kBlankPen && (fBlank || (!fSelective && left == 0 && right == (int)columns_))) {
            ReleaseRow((unsigned)y);
            continue;
        }
        WCHAR* chars = OwnRow((unsigned)y);
        PenCode* pens = chars + columns_;
        if (fSelective) {
            for (int x = left; x < right; x++) {
                if (pens[x] & kPenProtected)
                    continue;
                chars[x] = kErased;
                pens[x] = pen;
            }
        } else {
            std::fill_n(&chars[left], right - left, kErased);
            std::fill_n(&pens[left], right - left, pen);
        }
    }
}

bool LiveScreen::OnScreen(VTermRect& rect) const {
    rect.start_row = std::max(rect.start_row, 0);
    rect.start_col = std::max(rect.start_col, 0);
    rect.end_row = std::min(rect.end_row, (int)rows_);
    rect.end_col = std::min(rect.end_col, (int)columns_);
    return rect.start_row < rect.end_row && rect.start_col < rect.end_col;
}

// Copies the cells of src to dest (the same size, possibly overlapping).
void LiveScreen::Copy(VTermRect dest, VTermRect src) {
    int height = dest.end_row - dest.start_row;
    int width = dest.end_col - dest.start_col;
    if (height <= 0 || width <= 0)
        return;
    auto copyRow = [&](int i) {
        const unsigned to = (unsigned)(dest.start_row + i), from = (unsigned)(src.start_row + i);
        const uint16_t* source = page_->Rows[Slot(from)].get();
        if (!source && !page_->Rows[Slot(to)])
            return; // blanks onto blanks
        uint16_t* target = OwnRow(to);
        if (!source)
            source = blank_.data();
        for (size_t half : {(size_t)0, (size_t)columns_})
            std::memmove(&target[half + dest.start_col], &source[half + src.start_col],
                         width * sizeof(uint16_t));
    };
    if (dest.start_row <= src.start_row) {
        for (int i = 0; i < height; i++)
            copyRow(i);
    } else {
        for (int i = height - 1; i >= 0; i--)
            copyRow(i);
    }
}

// Turns the ring: up rows leave at the top (up < 0: at the bottom). The
// damage of each row travels with it.
void LiveScreen::Rotate(int up) {
    if (up == 1) { // a line feed at the bottom
        page_->Top = page_->Top + 1 == rows_ ? 0 : page_->Top + 1;
        return;
    }
    int n = ((up % (int)rows_) + (int)rows_) % (int)rows_;
    page_->Top = (page_->Top + (unsigned)n) % rows_;
}

// The whole screen: only the ring turns, and the rows that come in are
// cleared.
void LiveScreen::ScrollPage(int lines) {
    const PenCode erase = ErasePen();
    Rotate(lines);
    if (lines > 0)
        Fill((int)rows_ - lines, (int)rows_, 0, (int)columns_, erase);
    else
        Fill(0, -lines, 0, (int)columns_, erase);
    AddMove(ScreenMove{0, (int)rows_, 0, (int)columns_, -lines, 0});
}

// A row holds nothing when every cell was erased: a space written there, or
// the second half of a wide character, is something (libvterm's screen
// keeps the rows below the cursor that hold anything when it shrinks).
bool LiveScreen::RowBlank(unsigned y) const {
    if (!page_->Rows[Slot(y)])
        return true;
    const WCHAR* chars = RowChars(y);
    return std::all_of(chars, chars + columns_, [](WCHAR c) { return c == kErased; });
}

void LiveScreen::AddMove(const ScreenMove& move) {
    if (fMovesOverflow_)
        return;
    if (!moves_.empty()) {
        ScreenMove& last = moves_.back();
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
        // The update redraws what changed instead.
        moves_.clear();
        fMovesOverflow_ = true;
        movesDropped_ += kMaxMoves + 1;
        DamageAll();
        return;
    }
    moves_.push_back(move);
}

// ---------------------------------------------------------------- libvterm's calls

int LiveScreen::OnPutGlyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* self = static_cast<LiveScreen*>(user);
    if (pos.row < 0 || pos.col < 0 || pos.row >= (int)self->rows_ || pos.col >= (int)self->columns_)
        return 0;
    WCHAR* chars = self->OwnRow((unsigned)pos.row);
    PenCode* pens = chars + self->columns_;
    self->lastGlyphWidth_ = info->width;
    self->put_ = PutGlyph{true,
                          info->chars[1] == 0 && info->width == 1,
                          info->protected_cell != 0,
                          info->chars[0],
                          pos.row,
                          pos.col};
    // Printable ASCII alone in its cell, nearly every glyph a program
    // writes, is its own character: no call for it.
    const uint32_t c = info->chars[0];
    chars[pos.col] = c >= 0x20 && c < 0x7F && info->chars[1] == 0
                         ? (WCHAR)c
                         : self->convert_(info->chars, self->pConvertContext_);
    pens[pos.col] = (PenCode)(self->pen_ | (info->protected_cell ? kPenProtected : 0));
    // The cells a wide character covers show as blanks and keep their pens.
    int end = std::min(pos.col + std::max(info->width, 1), (int)self->columns_);
    for (int x = pos.col + 1; x < end; x++)
        chars[x] = u' ';
    self->MarkCells((unsigned)pos.row, (unsigned)pos.col, (unsigned)end - 1);
    return 1;
}

int LiveScreen::OnMoveCursor(VTermPos, VTermPos, int, void*) {
    return 1;
}

// downward > 0 moves the cells up (a line feed at the bottom), rightward > 0
// moves them left (a deletion of characters).
int LiveScreen::OnScrollRect(VTermRect rect, int downward, int rightward, void* user) {
    auto* self = static_cast<LiveScreen*>(user);
    // libvterm's cursor can stand outside the screen (restored from before
    // a resize, or stepped back by a character of negative width), and so
    // can what it asks to move: only the part on the screen is moved.
    if (!self->OnScreen(rect))
        return 1;
    PenCode erase = self->ErasePen();
    int height = rect.end_row - rect.start_row, width = rect.end_col - rect.start_col;
    if (std::abs(downward) >= height || std::abs(rightward) >= width) {
        // Everything in the region goes: a clear, not a move.
        self->Fill(rect.start_row, rect.end_row, rect.start_col, rect.end_col, erase);
        return 1;
    }
    ScreenMove move{rect.start_row, rect.end_row, rect.start_col,
                    rect.end_col,   -downward,    -rightward};
    if (rightward == 0 && rect.start_row == 0 && rect.end_row == (int)self->rows_ &&
        rect.start_col == 0 && rect.end_col == (int)self->columns_) {
        self->ScrollPage(downward);
        return 1;
    }
    VTermRect dest = rect, src = rect;
    if (downward > 0) {
        dest.end_row -= downward;
        src.start_row += downward;
    } else if (downward < 0) {
        dest.start_row -= downward;
        src.end_row += downward;
    }
    if (rightward > 0) {
        dest.end_col -= rightward;
        src.start_col += rightward;
    } else if (rightward < 0) {
        dest.start_col -= rightward;
        src.end_col += rightward;
    }
    self->Copy(dest, src);
    // The rows the move happened in are compared whole at the next update.
    self->MarkRowsWhole(rect.start_row, rect.end_row);
    VTermRect vacated = rect;
    if (downward > 0)
        vacated.start_row = rect.end_row - downward;
    else if (downward < 0)
        vacated.end_row = rect.start_row - downward;
    if (rightward > 0)
        vacated.start_col = rect.end_col - rightward;
    else if (rightward < 0)
        vacated.end_col = rect.start_col - rightward;
    self->Fill(vacated.start_row, vacated.end_row, vacated.start_col, vacated.end_col, erase);
    self->AddMove(move);
    return 1;
}

int LiveScreen::OnMoveRect(VTermRect dest, VTermRect src, void* user) {
    auto* self = static_cast<LiveScreen*>(user);
    // Both shrink alike until both are on the screen.
    const int rows = (int)self->rows_, columns = (int)self->columns_;
    for (auto [a, b] : {std::pair{&dest, &src}, std::pair{&src, &dest}}) {
        if (a->start_row < 0) {
            b->start_row -= a->start_row;
            a->start_row = 0;
        }
        if (a->start_col < 0) {
            b->start_col -= a->start_col;
            a->start_col = 0;
        }
        if (a->end_row > rows) {
            b->end_row -= a->end_row - rows;
            a->end_row = rows;
        }
        if (a->end_col > columns) {
            b->end_col -= a->end_col - columns;
            a->end_col = columns;
        }
    }
    if (!self->OnScreen(dest) || !self->OnScreen(src))
        return 1;
    self->Copy(dest, src);
    ScreenMove move;
    move.Top = std::min(dest.start_row, src.start_row);
    move.Bottom = std::max(dest.end_row, src.end_row);
    move.Left = std::min(dest.start_col, src.start_col);
    move.Right = std::max(dest.end_col, src.end_col);
    move.Down = dest.start_row - src.start_row;
    move.RightBy = dest.start_col - src.start_col;
    self->MarkRowsWhole(move.Top, move.Bottom);
    self->AddMove(move);
    return 1;
}

int LiveScreen::OnErase(VTermRect rect, int selective, void* user) {
    auto* self = static_cast<LiveScreen*>(user);
    self->Fill(rect.start_row, rect.end_row, rect.start_col, rect.end_col, self->ErasePen(),
               selective != 0);
    return 1;
}

int LiveScreen::OnSetPenAttr(VTermAttr attr, VTermValue* val, void* user) {
    auto* self = static_cast<LiveScreen*>(user);
    switch (attr) {
    case VTERM_ATTR_BOLD:
        self->fBold_ = val->boolean != 0;
        break;
    case VTERM_ATTR_BLINK:
        self->fBlink_ = val->boolean != 0;
        break;
    case VTERM_ATTR_REVERSE:
        self->fReverse_ = val->boolean != 0;
        break;
    case VTERM_ATTR_FOREGROUND:
        self->foreground_ =
            VTERM_COLOR_IS_DEFAULT_FG(&val->color) ? 7 : ConsoleColour(self->state_, val->color);
        break;
    case VTERM_ATTR_BACKGROUND:
        self->background_ =
            VTERM_COLOR_IS_DEFAULT_BG(&val->color) ? 0 : ConsoleColour(self->state_, val->color);
        break;
    default:
        return 1;
    }
    self->pen_ = (PenCode)((self->foreground_ | (self->fBold_ ? 8 : 0)) | (self->background_ << 4) |
                           (self->fBlink_ ? kPenBlink : 0) | (self->fReverse_ ? kPenReverse : 0));
    return 1;
}

int LiveScreen::OnSetTermProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<LiveScreen*>(user);
    switch (prop) {
    case VTERM_PROP_CURSORVISIBLE:
        self->fCursorVisible_ = val->boolean != 0;
        break;
    case VTERM_PROP_ALTSCREEN:
        // libvterm clears the alternate screen after this call, every time
        // a program enters it: what it held is not kept past leaving it.
        if (val->boolean && !self->AlternateActive()) {
            self->BlankPage(self->alternate_);
            self->page_ = &self->alternate_;
        } else if (!val->boolean && self->AlternateActive()) {
            self->page_ = &self->primary_;
            self->alternate_.Rows.clear();
            self->alternate_.Rows.shrink_to_fit();
        }
        self->DamageAll();
        break;
    case VTERM_PROP_REVERSE:
        self->fReversed_ = val->boolean != 0;
        self->DamageAll();
        break;
    default:
        break;
    }
    return 1;
}

int LiveScreen::OnBell(void* user) {
    static_cast<LiveScreen*>(user)->bells_++;
    return 1;
}

// Copies what still fits of a page into the new size; scrolledUp rows leave
// at the top, and new cells are blanks in the pen.
void LiveScreen::ResizePage(Page& page, unsigned columns, unsigned rows, int scrolledUp) {
    std::vector<RowCells> resized(rows);
    unsigned width = std::min(columns, columns_);
    for (unsigned y = 0; y < rows; y++) {
        const uint16_t* from = nullptr;
        const bool fKept = y + scrolledUp < rows_;
        if (fKept)
            from = page.Rows[(page.Top + y + scrolledUp) % rows_].get();
        // A blank row stays blank when it gains no cells in another pen.
        if (fKept && !from && (pen_ == kBlankPen || columns <= columns_))
            continue;
        if (!fKept && pen_ == kBlankPen)
            continue;
        RowCells cells(new uint16_t[2 * (size_t)columns]);
        std::fill_n(cells.get(), columns, kErased);
        std::fill_n(cells.get() + columns, columns, pen_);
        if (fKept) {
            if (!from)
                from = blank_.data();
            std::copy_n(from, width, cells.get());
            std::copy_n(from + columns_, width, cells.get() + columns);
        }
        resized[y] = std::move(cells);
    }
    page.Rows.swap(resized);
    page.Top = 0;
}

int LiveScreen::OnResize(int rows, int cols, VTermPos* delta, void* user) {
    auto* self = static_cast<LiveScreen*>(user);
    int scrolledUp = 0;
    if (!self->AlternateActive() && rows < (int)self->rows_) {
        // Fewer rows: the rows below the new bottom that hold anything (or
        // the cursor) push the screen up, as libvterm's own screen does.
        VTermPos cursor;
        vterm_state_get_cursorpos(self->state_, &cursor);
        int y = (int)self->rows_ - 1;
        for (; y >= rows; y--)
            if (!self->RowBlank((unsigned)y) || cursor.row == y)
                break;
        if (y + 1 > rows) {
            scrolledUp = y + 1 - rows;
            delta->row -= scrolledUp;
        }
    }
    self->ResizePage(self->primary_, (unsigned)cols, (unsigned)rows, scrolledUp);
    if (self->AlternateActive())
        self->ResizePage(self->alternate_, (unsigned)cols, (unsigned)rows, 0);
    self->columns_ = (unsigned)cols;
    self->rows_ = (unsigned)rows;
    self->blank_.assign(2 * (size_t)self->columns_, kErased);
    std::fill(self->blank_.begin() + self->columns_, self->blank_.end(), kBlankPen);
    self->spare_.clear();
    self->damage_.assign(self->rows_, kClean);
    self->moves_.clear();
    self->fMovesOverflow_ = false;
    self->DamageAll();
    return 1;
}

void LiveScreen::OnOutput(const char* s, size_t len, void* user) {
    static_cast<LiveScreen*>(user)->input_.append(s, len);
}

} // namespace host
