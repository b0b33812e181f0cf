#include "support/vt420_model.h"
#include "support/screen_dump.h"

#include <algorithm>
#include <cstdio>

namespace vtmodel {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr int kParamLimit = 65535; // larger parameter values are held at this

// The page lengths the terminal offers with DECSLPP.
constexpr unsigned kPageLengths[] = {24, 25, 36, 48, 72, 144};

bool IsFillCharacter(unsigned ch) {
    // DECFRA honours only the graphic characters of GL and GR.
    return (ch >= 32 && ch <= 126) || (ch >= 160 && ch <= 255);
}

} // namespace

Screen::Screen(unsigned rows, unsigned columns)
    : rows_(rows ? rows : 1), columns_(columns ? columns : 1), cells_(size_t(rows_) * columns_) {}

void Screen::Feed(std::string_view bytes) {
    Feed(bytes.data(), bytes.size());
}

void Screen::Feed(const void* data, size_t length) {
    auto p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; i++, offset_++)
        Byte(p[i]);
}

const Cell& Screen::At(unsigned row, unsigned column) const {
    static const Cell outside{}; // off the page: a blank, so comparisons stay simple
    if (row >= rows_ || column >= columns_)
        return outside;
    return cells_[size_t(row) * columns_ + column];
}

std::string Screen::RowText(unsigned row) const {
    std::string text;
    for (unsigned c = 0; c < columns_; c++)
        text += char(At(row, c).ch);
    return text;
}

size_t Screen::Count(const std::string& name) const {
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
}

void Screen::Byte(uint8_t b) {
    switch (state_) {
    case State::Ground:
        if (b < 0x20)
            Control(b);
        else if (b == 0x7F)
            Record("DEL"); // the terminal ignores DEL
        else
            Print(b);
        return;

    case State::Escape:
        sequence_ += char(b);
        if (b < 0x20) {
            // The monitor form: ESC before a control byte shows the control's
            // glyph of the code page instead of acting on it.
            state_ = State::Ground;
            Record("MONITOR");
            Put(b);
        } else if (b < 0x30) {
            intermediates_ = char(b);
            state_ = State::EscapeIntermediate;
        } else if (b == '[') {
            state_ = State::Csi;
            private_ = 0;
            intermediates_.clear();
            params_.clear();
            paramsBad_ = false;
        } else if (b == 'P' || b == ']' || b == 'X' || b == '^' || b == '_') {
            state_ = State::String; // DCS, OSC, SOS, PM, APC: read to their end
        } else if (b < 0x7F) {
            state_ = State::Ground;
            EscapeFinal(b);
        } else if (b == 0x7F) {
            sequence_.pop_back(); // DEL is ignored inside sequences
        } else {
            state_ = State::Ground;
            RecordUnknown();
        }
        return;

    case State::EscapeIntermediate:
        if (b < 0x20) {
            if (b == kEsc || b == 0x18 || b == 0x1A) {
                RecordUnknown();
                state_ = State::Ground;
                if (b == kEsc)
                    Control(b);
            } else {
                Control(b); // C0 controls act in the middle of a sequence
            }
            return;
        }
        sequence_ += char(b);
        if (b < 0x30) {
            intermediates_ += char(b);
        } else if (b != 0x7F) {
            state_ = State::Ground;
            // The one ESC sequence with intermediates the driver sends: SCS
            // with ASCII as G0, which the PC code page's glyphs do not change.
            if (intermediates_ == "(" && b == 'B')
                Record("SCS");
            else
                RecordUnknown();
        }
        return;

    case State::Csi:
        if (b < 0x20) {
            if (b == kEsc || b == 0x18 || b == 0x1A) {
                RecordUnknown(); // cut short
                state_ = State::Ground;
                if (b == kEsc)
                    Control(b);
            } else {
                Control(b);
            }
            return;
        }
        if (b == 0x7F)
            return;
        sequence_ += char(b);
        if (b >= '0' && b <= '9') {
            if (!intermediates_.empty())
                paramsBad_ = true;
            if (params_.empty())
                params_.push_back(-1);
            int& value = params_.back();
            value = std::min((value < 0 ? 0 : value) * 10 + (b - '0'), kParamLimit);
        } else if (b == ';') {
            if (!intermediates_.empty())
                paramsBad_ = true;
            if (params_.empty())
                params_.push_back(-1);
            params_.push_back(-1);
        } else if (b == ':') {
            paramsBad_ = true; // sub-parameters: not a VT420 form
        } else if (b >= '<' && b <= '?') {
            if (sequence_.size() == 3)
                private_ = char(b);
            else
                paramsBad_ = true;
        } else if (b < 0x30) {
            intermediates_ += char(b);
        } else if (b >= 0x40 && b < 0x7F) {
            state_ = State::Ground;
            if (paramsBad_)
                RecordUnknown();
            else
                CsiDispatch(b);
        } else {
            state_ = State::Ground;
            RecordUnknown();
        }
        return;

    case State::String:
        if (b == 0x18 || b == 0x1A) {
            state_ = State::Ground;
            RecordUnknown();
            return;
        }
        sequence_ += char(b);
        if (b == kEsc) {
            state_ = State::StringEscape;
        } else if (b == 0x07 && sequence_.size() > 1 && sequence_[1] == ']') {
            state_ = State::Ground; // OSC may end with BEL
            RecordUnknown();
        }
        return;

    case State::StringEscape:
        sequence_ += char(b);
        if (b == '\\') {
            state_ = State::Ground;
            RecordUnknown();
        } else if (b != kEsc) {
            state_ = State::String;
        }
        return;
    }
}

void Screen::Control(uint8_t b) {
    switch (b) {
    case 0x00:
        Record("NUL"); // ignored
        return;
    case 0x07:
        bells_++;
        Record("BEL");
        return;
    case 0x08:
        Record("BS");
        if (column_ > 0)
            column_--;
        wrapPending_ = false;
        return;
    case 0x09:
        Record("HT");
        column_ = std::min((column_ / 8 + 1) * 8, columns_ - 1); // tab stops every 8 columns
        wrapPending_ = false;
        return;
    case 0x0A:
        Record("LF");
        LineFeed();
        return;
    case 0x0B:
        Record("VT"); // acts as LF
        LineFeed();
        return;
    case 0x0C:
        Record("FF"); // acts as LF
        LineFeed();
        return;
    case 0x0D:
        Record("CR");
        column_ = 0;
        wrapPending_ = false;
        return;
    case 0x11:
        Record("XON"); // flow control: nothing on the screen
        return;
    case 0x13:
        Record("XOFF");
        return;
    case kEsc:
        state_ = State::Escape;
        sequenceStart_ = offset_;
        sequence_.assign(1, char(kEsc));
        intermediates_.clear();
        return;
    default:
        unknowns_.push_back({offset_, std::string(1, char(b))});
        return;
    }
}

void Screen::Print(uint8_t b) {
    // In PC-Term mode every byte from 0x80 up is a glyph of the PC code page.
    Record("TEXT");
    Put(b);
}

void Screen::Put(uint8_t b) {
    if (wrapPending_ && autowrap_) {
        column_ = 0;
        LineFeed();
    }
    wrapPending_ = false;
    CellAt(row_, column_) = Cell{b, rendition_};
    if (column_ + 1 < columns_)
        column_++;
    else
        wrapPending_ =
            autowrap_; // stays on the last column; with autowrap off the next one overwrites
}

void Screen::EscapeFinal(uint8_t b) {
    // The driver sends no plain ESC sequences but the monitor form; the line
    // optimizer may save the cursor and restore it (DECSC, DECRC: position,
    // rendition and pending wrap; with nothing saved, home and no
    // rendition).
    if (b == '7') {
        Record("DECSC");
        saved_ = {row_, column_, rendition_, wrapPending_};
    } else if (b == '8') {
        Record("DECRC");
        row_ = std::min(saved_.row, rows_ - 1);
        column_ = std::min(saved_.column, columns_ - 1);
        rendition_ = saved_.rendition;
        wrapPending_ = saved_.wrapPending;
    } else {
        RecordUnknown();
    }
}

bool Screen::EmptyFrom(size_t n) const {
    for (size_t i = n; i < params_.size(); i++)
        if (params_[i] >= 0)
            return false;
    return true;
}

unsigned Screen::Param(size_t n, unsigned fallback) const {
    return ParamEmpty(n) ? fallback : unsigned(params_[n]);
}

void Screen::CsiDispatch(uint8_t final) {
    const bool plain = private_ == 0 && intermediates_.empty();
    const bool dec = private_ == '?' && intermediates_.empty();
    const bool dollar = private_ == 0 && intermediates_ == "$";

    if (plain && (final == 'H' || final == 'f')) {
        Record("CUP");
        unsigned r = std::clamp(Param(0, 1), 1u, rows_);
        unsigned c = std::clamp(Param(1, 1), 1u, columns_);
        row_ = r - 1;
        column_ = c - 1;
        wrapPending_ = false;
        return;
    }
    if (plain && params_.size() <= 1 &&
        (final == 'A' || final == 'B' || final == 'C' || final == 'D')) {
        // CUU, CUD, CUF, CUB: a count of 0 counts as 1; the cursor stops at
        // the page's edges.
        static const char* const kNames[] = {"CUU", "CUD", "CUF", "CUB"};
        Record(kNames[final - 'A']);
        const unsigned n = std::max(Param(0, 1), 1u);
        if (final == 'A')
            row_ = row_ >= n ? row_ - n : 0;
        else if (final == 'B')
            row_ = std::min(row_ + n, rows_ - 1);
        else if (final == 'C')
            column_ = std::min(column_ + n, columns_ - 1);
        else
            column_ = column_ >= n ? column_ - n : 0;
        wrapPending_ = false;
        return;
    }
    if (plain && final == 'X' && params_.size() <= 1) {
        // ECH: blanks from the cursor on, the cursor unmoved.
        Record("ECH");
        const unsigned n = std::max(Param(0, 1), 1u);
        Erase(row_, column_, std::min(column_ + n - 1, columns_ - 1));
        wrapPending_ = false;
        return;
    }
    if (plain && final == 'm') {
        Record("SGR");
        bool understood = true;
        size_t count = std::max<size_t>(params_.size(), 1);
        for (size_t i = 0; i < count; i++) {
            switch (Param(i, 0)) {
            case 0:
                rendition_ = 0;
                break;
            case 1:
                rendition_ |= kBold;
                break;
            case 4:
                rendition_ |= kUnderline;
                break;
            case 5:
                rendition_ |= kBlink;
                break;
            case 7:
                rendition_ |= kReverse;
                break;
            case 22:
                rendition_ &= uint8_t(~kBold);
                break;
            case 24:
                rendition_ &= uint8_t(~kUnderline);
                break;
            case 25:
                rendition_ &= uint8_t(~kBlink);
                break;
            case 27:
                rendition_ &= uint8_t(~kReverse);
                break;
            default:
                understood = false;
                break;
            }
        }
        if (!understood)
            RecordUnknown();
        return;
    }
    if (plain && final == 'K' && params_.size() <= 1) {
        switch (Param(0, 0)) {
        case 0:
            Erase(row_, column_, columns_ - 1);
            break;
        case 1:
            Erase(row_, 0, column_);
            break;
        case 2:
            Erase(row_, 0, columns_ - 1);
            break;
        default:
            RecordUnknown();
            return;
        }
        Record("EL");
        wrapPending_ = false;
        return;
    }
    if (plain && final == 'J' && params_.size() <= 1) {
        switch (Param(0, 0)) {
        case 0:
            Erase(row_, column_, columns_ - 1);
            for (unsigned r = row_ + 1; r < rows_; r++)
                Erase(r, 0, columns_ - 1);
            break;
        case 1:
            for (unsigned r = 0; r < row_; r++)
                Erase(r, 0, columns_ - 1);
            Erase(row_, 0, column_);
            break;
        case 2:
            ClearPage();
            break;
        default:
            RecordUnknown();
            return;
        }
        Record("ED");
        wrapPending_ = false;
        return;
    }
    if ((plain || dec) && (final == 'h' || final == 'l') && !params_.empty()) {
        const bool set = final == 'h';
        bool understood = true;
        for (size_t i = 0; i < params_.size(); i++) {
            unsigned mode = Param(i, 0);
            if (plain && mode == 2) {
                Record("KAM");
                keyboardLocked_ = set;
            } else if (dec && mode == 3) {
                // DECCOLM: the new width, the page erased, the cursor home.
                Record("DECCOLM");
                Resize(rows_, set ? 132 : 80);
                ClearPage();
                row_ = column_ = 0;
            } else if (dec && mode == 7) {
                Record("DECAWM");
                autowrap_ = set;
            } else if (dec && mode == 25) {
                Record("DECTCEM");
                cursorVisible_ = set;
            } else if (plain && !set && (mode == 4 || mode == 20)) {
                // IRM and LNM reset: the replace mode and the LF the model
                // has anyway; setting them is not modelled.
                Record(mode == 4 ? "IRM" : "LNM");
            } else if (dec && !set && mode == 6) {
                // DECOM reset: the origin is the page's corner, the cursor home.
                Record("DECOM");
                row_ = column_ = 0;
                wrapPending_ = false;
            } else if (dec && !set && mode == 69) {
                Record("DECVSSM"); // no left and right margins, as the model has
            } else {
                understood = false;
            }
        }
        if (!understood)
            RecordUnknown();
        return;
    }
    if (plain && final == 'r' && Param(0, 1) == 1 && (ParamEmpty(1) || Param(1, 0) == rows_) &&
        params_.size() <= 2) {
        // DECSTBM of the whole page (the only margins the model has): the
        // cursor goes home.
        Record("DECSTBM");
        row_ = column_ = 0;
        wrapPending_ = false;
        return;
    }
    if (dec && final == 'r' && params_.size() <= 2 && Param(0, 0) <= 1) {
        // DECPCTERM: the first parameter enters (1) or leaves (0) PC-Term
        // mode, the second names the keyboard's character set.
        Record("DECPCTERM");
        pcTerm_ = Param(0, 0) == 1;
        return;
    }
    if (plain && final == 't' && params_.size() == 1 &&
        std::find(std::begin(kPageLengths), std::end(kPageLengths), Param(0, 0)) !=
            std::end(kPageLengths)) {
        Record("DECSLPP");
        Resize(Param(0, 0), columns_);
        return;
    }
    if (dollar && final == '|' && params_.size() <= 1) {
        unsigned n = Param(0, 80);
        if (n == 0 || n == 80 || n == 132) {
            Record("DECSCPP");
            Resize(rows_, n == 132 ? 132 : 80);
            return;
        }
    }
    if (dollar && final == 'x' && params_.size() <= 5) {
        // DECFRA Pch;Pt;Pl;Pb;Pr: fill with the current rendition, cursor unmoved.
        Record("DECFRA");
        unsigned ch = Param(0, 0);
        if (!IsFillCharacter(ch))
            return; // the whole sequence is ignored
        unsigned top = std::max(Param(1, 1), 1u), left = std::max(Param(2, 1), 1u);
        unsigned bottom = Param(3, rows_), right = Param(4, columns_);
        if (bottom == 0 || bottom > rows_)
            bottom = rows_;
        if (right == 0 || right > columns_)
            right = columns_;
        wrapPending_ = false;
        for (unsigned r = top; r <= bottom; r++)
            for (unsigned c = left; c <= right; c++)
                CellAt(r - 1, c - 1) = Cell{uint8_t(ch), rendition_};
        return;
    }
    if (dollar && final == 'v' && EmptyFrom(8) && Param(4, 1) <= 1 && Param(7, 1) <= 1) {
        // DECCRA Pts;Pls;Pbs;Prs;Pps;Ptd;Pld;Ppd on the one page there is
        // (a trailing empty parameter after Ppd is common and harmless):
        // characters and renditions, as if through a scratch copy so that
        // overlapping areas come out right; what falls off the page is lost.
        Record("DECCRA");
        unsigned top = std::max(Param(0, 1), 1u), left = std::max(Param(1, 1), 1u);
        unsigned bottom = Param(2, rows_), right = Param(3, columns_);
        if (bottom == 0 || bottom > rows_)
            bottom = rows_;
        if (right == 0 || right > columns_)
            right = columns_;
        unsigned toTop = std::max(Param(5, 1), 1u), toLeft = std::max(Param(6, 1), 1u);
        wrapPending_ = false;
        if (top > bottom || left > right || toTop > rows_ || toLeft > columns_)
            return;
        unsigned height = std::min(bottom - top + 1, rows_ - toTop + 1);
        unsigned width = std::min(right - left + 1, columns_ - toLeft + 1);
        std::vector<Cell> scratch(size_t(height) * width);
        for (unsigned r = 0; r < height; r++)
            for (unsigned c = 0; c < width; c++)
                scratch[size_t(r) * width + c] = CellAt(top - 1 + r, left - 1 + c);
        for (unsigned r = 0; r < height; r++)
            for (unsigned c = 0; c < width; c++)
                CellAt(toTop - 1 + r, toLeft - 1 + c) = scratch[size_t(r) * width + c];
        return;
    }
    RecordUnknown();
}

void Screen::RecordUnknown() {
    unknowns_.push_back({sequenceStart_, sequence_});
}

void Screen::LineFeed() {
    wrapPending_ = false;
    if (row_ + 1 < rows_)
        row_++;
    else
        ScrollUp();
}

void Screen::ScrollUp() {
    std::move(cells_.begin() + columns_, cells_.end(), cells_.begin());
    std::fill(cells_.end() - columns_, cells_.end(), Cell{});
}

void Screen::Erase(unsigned row, unsigned from, unsigned to) {
    // Erased cells lose their renditions as well.
    for (unsigned c = from; c <= to && c < columns_; c++)
        CellAt(row, c) = Cell{};
}

void Screen::ClearPage() {
    std::fill(cells_.begin(), cells_.end(), Cell{});
}

void Screen::Resize(unsigned rows, unsigned columns) {
    // The page keeps what still fits, from the top left; new cells are blank.
    std::vector<Cell> cells(size_t(rows) * columns);
    for (unsigned r = 0; r < std::min(rows, rows_); r++)
        for (unsigned c = 0; c < std::min(columns, columns_); c++)
            cells[size_t(r) * columns + c] = CellAt(r, c);
    cells_ = std::move(cells);
    rows_ = rows;
    columns_ = columns;
    row_ = std::min(row_, rows_ - 1);
    column_ = std::min(column_, columns_ - 1);
    wrapPending_ = false;
}

std::string Screen::Dump() const {
    std::string out;
    char line[256];
    snprintf(
        line, sizeof line,
        "page %ux%u, cursor %u;%u%s%s, autowrap %s, rendition 0x%02x, bells %zu, unknown %zu\n",
        rows_, columns_, row_ + 1, column_ + 1, cursorVisible_ ? "" : ", hidden",
        wrapPending_ ? ", wrap pending" : "", autowrap_ ? "on" : "off", rendition_, bells_,
        unknowns_.size());
    out += line;
    for (const Unknown& u : unknowns_)
        out += "  unknown at " + std::to_string(u.offset) + ": \"" + Escape(u.bytes) + "\"\n";
    screendump::AppendRows(out, *this, rows_, columns_);
    return out;
}

std::string Escape(std::string_view bytes) {
    std::string out;
    char hex[8];
    for (unsigned char b : bytes) {
        if (b == '\\' || b == '"') {
            out += '\\';
            out += char(b);
        } else if (b >= 0x20 && b < 0x7F) {
            out += char(b);
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

} // namespace vtmodel
