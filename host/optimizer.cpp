// The line optimizer's input side: the stage's bytes read as the terminal
// reads them, each function carried out on the screen the input makes, and
// what the optimizer does not follow passed through (see optimizer.h).
#include "host/optimizer.h"
#include "host/optimizer_cost.h"

#include <algorithm>

namespace host {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr int kParamLimit = 65535;     // larger parameter values are held at this
constexpr size_t kSequenceLimit = 256; // longer sequences stream through as they come

// The page lengths DECSLPP offers.
constexpr unsigned kPageLengths[] = {24, 25, 36, 48, 72, 144};

bool IsFillCharacter(unsigned ch) {
    return (ch >= 32 && ch <= 126) || (ch >= 160 && ch <= 255);
}

} // namespace

LineOptimizer::LineOptimizer(int rows, int columns, LineOptimizerOptions options)
    : options_(options) {
    want_.Reset(rows, columns);
    far_.Reset(rows, columns);
    dirtyLo_.assign(size_t(want_.Rows), -1);
    dirtyHi_.assign(size_t(want_.Rows), -1);
    sequence_.reserve(kSequenceLimit);
}

void LineOptimizer::TakeRequests() {
    bool fForget;
    int rows, columns;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        fForget = fForgetWanted_;
        rows = resizeRows_;
        columns = resizeColumns_;
        fForgetWanted_ = false;
        resizeRows_ = resizeColumns_ = 0;
    }
    if (rows > 0) {
        want_.Reset(rows, columns);
        far_.Reset(rows, columns);
        dirtyLo_.assign(size_t(want_.Rows), -1);
        dirtyHi_.assign(size_t(want_.Rows), -1);
        fDirty_ = false;
        fForget = true;
    }
    if (fForget)
        ForgetBoth(); // a sequence cut at the end of the last write still completes
}

void LineOptimizer::Rewrite(const uint8_t* p, size_t n, std::string& out) {
    pending_ = LineOptimizerStatistics{};
    TakeRequests();
    pOut_ = &out;
    const size_t start = out.size();
    for (size_t i = 0; i < n;) {
        // A run of printable bytes on one row, the common case, straight
        // into the input's screen; the row's last column goes the long way
        // (its wrap).
        if (parse_ == Parse::Ground && utf8Left_ == 0 && !fMarginRows_ && !fMarginColumns_ &&
            Optimizing() && !want_.fPending && p[i] >= 0x20 && p[i] != 0x7F &&
            (p[i] < 0x80 || !options_.fUtf8)) {
            const int row = want_.Row, first = want_.Column;
            const int room = want_.Columns - 1 - first;
            opt::OptCell* pRow = &want_.At(row, 0);
            const uint8_t rendition = want_.Rendition;
            int column = first;
            while (i < n && column - first < room && p[i] >= 0x20 && p[i] != 0x7F &&
                   (p[i] < 0x80 || !options_.fUtf8))
                pRow[column++] = opt::OptCell{p[i++], rendition, true};
            if (column > first) {
                MarkDirty(row, first, column - 1);
                want_.Column = column;
                continue;
            }
        }
        Byte(p[i++]);
    }
    // The write ends with the far terminal where the input left it; only a
    // control sequence or a glyph cut at the very end waits for the next
    // write, which completes it.
    SyncAll();
    pOut_ = nullptr;
    std::lock_guard<std::mutex> lock(statsMutex_);
    stats_.Writes++;
    stats_.BytesIn += n;
    stats_.BytesOut += out.size() - start;
    stats_.Forgotten += pending_.Forgotten;
    stats_.PassedBytes += pending_.PassedBytes;
    stats_.Fills += pending_.Fills;
}

void LineOptimizer::Forget() {
    std::lock_guard<std::mutex> lock(statsMutex_);
    fForgetWanted_ = true;
}

void LineOptimizer::Resize(int rows, int columns) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    resizeRows_ = std::max(rows, 1);
    resizeColumns_ = std::max(columns, 1);
}

LineOptimizerStatistics LineOptimizer::Statistics() const {
    std::lock_guard<std::mutex> lock(statsMutex_);
    return stats_;
}

void LineOptimizer::ForgetBoth(unsigned what) {
    for (opt::OptScreen* screen : {&want_, &far_}) {
        if (what & kForgetCells)
            screen->ForgetCells();
        if (what & kForgetCursor) {
            screen->fCursorKnown = false;
            screen->fPending = false;
        }
        if (what & kForgetRendition)
            screen->RenditionKnown = 0;
        if (what & kForgetModes) {
            screen->Autowrap = opt::Mode::Unknown;
            screen->CursorVisible = opt::Mode::Unknown;
        }
    }
    if (what & kForgetCells) {
        std::fill(dirtyLo_.begin(), dirtyLo_.end(), int16_t(-1));
        std::fill(dirtyHi_.begin(), dirtyHi_.end(), int16_t(-1));
        fDirty_ = false;
    }
    pending_.Forgotten++;
}

void LineOptimizer::PassThrough(const char* p, size_t n) {
    pOut_->append(p, n);
    pending_.PassedBytes += n;
}

// ------------------------------------------------------------------ parser

void LineOptimizer::Byte(uint8_t b) {
    switch (parse_) {
    case Parse::Ground:
        if (utf8Left_ > 0) {
            if ((b & 0xC0) == 0x80) {
                utf8Glyph_ = utf8Glyph_ << 6 | (b & 0x3F);
                if (--utf8Left_ == 0)
                    Glyph(utf8Glyph_);
                return;
            }
            utf8Left_ = 0;
            Glyph(0xFFFD);
        }
        if (b < 0x20) {
            Control(b);
        } else if (b == 0x7F) {
            // Ignored by the terminal.
        } else if (b >= 0x80 && options_.fUtf8) {
            if (b >= 0xC2 && b <= 0xF4) {
                utf8Left_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
                utf8Glyph_ = b & (b >= 0xF0 ? 0x07 : b >= 0xE0 ? 0x0F : 0x1F);
            } else {
                Glyph(0xFFFD);
            }
        } else {
            Glyph(b);
        }
        return;

    case Parse::Escape:
        sequence_ += char(b);
        if (b < 0x20) {
            // The monitor form: the control byte's glyph.
            parse_ = Parse::Ground;
            sequence_.clear();
            Glyph(b);
        } else if (b == '[') {
            parse_ = Parse::Csi;
            private_ = 0;
            intermediates_.clear();
            paramCount_ = 0;
            fParamsBad_ = false;
        } else if (b == 'P' || b == ']' || b == 'X' || b == '^' || b == '_') {
            parse_ = Parse::String;
        } else if (b < 0x30) {
            parse_ = Parse::Other;
        } else if (b == 0x7F) {
            sequence_.pop_back();
        } else {
            SequenceEnd(false);
        }
        return;

    case Parse::Other:
        if (b < 0x20) {
            ControlInSequence(b);
            return;
        }
        sequence_ += char(b);
        if (b >= 0x30 && b != 0x7F)
            SequenceEnd(false);
        return;

    case Parse::Csi:
        if (b < 0x20) {
            ControlInSequence(b);
            return;
        }
        if (b == 0x7F)
            return;
        sequence_ += char(b);
        if (b >= '0' && b <= '9') {
            if (!intermediates_.empty())
                fParamsBad_ = true;
            if (paramCount_ == 0)
                params_[paramCount_++] = -1;
            int& value = params_[paramCount_ - 1];
            value = std::min((value < 0 ? 0 : value) * 10 + (b - '0'), kParamLimit);
        } else if (b == ';') {
            if (!intermediates_.empty())
                fParamsBad_ = true;
            if (paramCount_ == 0)
                params_[paramCount_++] = -1;
            if (paramCount_ < kMaxParams)
                params_[paramCount_++] = -1;
            else
                fParamsBad_ = true;
        } else if (b == ':') {
            fParamsBad_ = true;
        } else if (b >= '<' && b <= '?') {
            if (sequence_.size() == 3)
                private_ = char(b);
            else
                fParamsBad_ = true;
        } else if (b < 0x30) {
            intermediates_ += char(b);
        } else if (b >= 0x40 && b < 0x7F) {
            parse_ = Parse::Ground;
            if (fParamsBad_ || fSequenceSent_)
                SequenceEnd(false);
            else
                CsiDispatch(b);
        } else {
            SequenceEnd(false);
        }
        break;

    case Parse::String:
        if (b == 0x18 || b == 0x1A) {
            ControlInSequence(b);
            return;
        }
        sequence_ += char(b);
        if (b == kEsc)
            parse_ = Parse::StringEscape;
        else if (b == 0x07 && sequence_.size() > 1 && sequence_[1] == ']')
            SequenceEnd(false);
        break;

    case Parse::StringEscape:
        sequence_ += char(b);
        if (b == '\\')
            SequenceEnd(false);
        else if (b != kEsc)
            parse_ = Parse::String;
        break;
    }
    // A sequence too long to hold goes out as it comes: everything before
    // it first, then its bytes; the terminal's state is forgotten at its end.
    if (parse_ != Parse::Ground && sequence_.size() >= kSequenceLimit) {
        if (!fSequenceSent_)
            SyncAll();
        fSequenceSent_ = true;
        PassThrough(sequence_.data(), sequence_.size());
        sequence_.clear();
    }
}

// A control byte inside a sequence. ESC, CAN and SUB cut the sequence
// short: it goes as it came, ended the same way for the terminal (ESC by a
// CAN, since what follows may come out otherwise). Any other control acts on
// the terminal at once and the sequence goes on: what came so far and the
// control go out, and the rest of the sequence follows as it comes.
void LineOptimizer::ControlInSequence(uint8_t b) {
    if (b == kEsc || b == 0x18 || b == 0x1A) {
        SequenceEnd(false);
        const char end = b == kEsc ? char(0x18) : char(b);
        PassThrough(&end, 1);
        if (b == kEsc)
            Control(b);
        return;
    }
    if (!fSequenceSent_)
        SyncAll();
    fSequenceSent_ = true;
    PassThrough(sequence_.data(), sequence_.size());
    sequence_.clear();
    const char c = char(b);
    PassThrough(&c, 1);
    if (b == 0x07)
        return;
    ForgetBoth(kForgetCells | kForgetCursor);
}

unsigned LineOptimizer::Param(size_t i, unsigned fallback) const {
    return ParamEmpty(i) ? fallback : unsigned(params_[i]);
}

// The end of a sequence this optimizer does not follow (or of one sent as it
// came): it goes to the far terminal with everything before it in place,
// and neither screen is known afterwards.
void LineOptimizer::SequenceEnd(bool fUnderstood) {
    (void)fUnderstood;
    parse_ = Parse::Ground;
    if (fMarginRows_ || fMarginColumns_) {
        PassThrough(sequence_.data(), sequence_.size());
        sequence_.clear();
        fSequenceSent_ = false;
        return;
    }
    if (!fSequenceSent_)
        SyncAll();
    PassThrough(sequence_.data(), sequence_.size());
    // What the sequence may have changed: a rendition it names, modes if it
    // sets or resets them (or resets the terminal), else anything on the
    // page, the cursor and the rendition.
    const std::string_view seq = sequence_;
    const char final = seq.empty() ? 0 : seq.back();
    const bool fCsi = seq.size() > 1 && seq[1] == '[';
    unsigned forget = kForgetCells | kForgetCursor | kForgetRendition;
    if (fSequenceSent_)
        forget = kForgetAll; // sent in pieces: what it was is not known here
    else if (fCsi && final == 'm' && private_ == 0 && intermediates_.empty())
        forget = kForgetRendition;
    else if (fCsi && private_ == 0 && intermediates_.empty() &&
             std::string_view("LMP@ST").find(final) != std::string_view::npos)
        forget = kForgetCells | kForgetCursor; // lines or characters inserted, deleted, scrolled
    else if ((fCsi && (final == 'h' || final == 'l')) || (fCsi && final == 'p') ||
             seq == "\x1b"
                    "c")
        forget = kForgetAll;
    sequence_.clear();
    fSequenceSent_ = false;
    ForgetBoth(forget);
}

void LineOptimizer::Control(uint8_t b) {
    if ((fMarginRows_ || fMarginColumns_) && b != kEsc) {
        const char c = char(b);
        PassThrough(&c, 1);
        return;
    }
    switch (b) {
    case 0x00:
    case 0x11: // DC1: the optimizer sends its own after a DC3 glyph
        return;
    case 0x07: // BEL: nothing on the screen
        pOut_->push_back(char(b));
        return;
    case 0x08: // BS
        if (want_.fCursorKnown) {
            if (want_.Column > 0)
                want_.Column--;
            want_.fPending = false;
            return;
        }
        break;
    case 0x0A: // LF, and VT and FF which act as it
    case 0x0B:
    case 0x0C:
        if (want_.fCursorKnown && b == 0x0A) {
            if (want_.Row + 1 < want_.Rows) {
                want_.Row++;
                want_.fPending = false;
            } else {
                ScrollAtBottom();
            }
            return;
        }
        break;
    case 0x0D: // CR
        if (want_.fCursorKnown) {
            want_.Column = 0;
            want_.fPending = false;
            return;
        }
        break;
    case kEsc:
        parse_ = Parse::Escape;
        sequence_.assign(1, char(kEsc));
        return;
    default:
        break;
    }
    // Anything else (HT with tab stops this optimizer does not know, other
    // control bytes, moves from an unknown place): through as it came. CR,
    // BS and HT only move the cursor; the others may scroll or show a glyph.
    SyncAll();
    const char c = char(b);
    PassThrough(&c, 1);
    ForgetBoth(b == 0x0D || b == 0x08 || b == 0x09 ? kForgetCursor : kForgetCells | kForgetCursor);
}

void LineOptimizer::Glyph(uint32_t glyph) {
    if (fMarginRows_ || fMarginColumns_) {
        std::string bytes;
        opt::AppendGlyph(bytes, glyph, options_.fUtf8);
        PassThrough(bytes.data(), bytes.size());
        return;
    }
    if (!Optimizing() ||
        (want_.fPending && want_.Autowrap == opt::Mode::On && want_.Row + 1 == want_.Rows)) {
        // The glyph's place or rendition is not known, or it scrolls the
        // page: it goes as it came, with everything before it in place.
        SyncAll();
        const bool fKnown = want_.fCursorKnown;
        std::string bytes;
        opt::AppendGlyph(bytes, glyph, options_.fUtf8);
        PassThrough(bytes.data(), bytes.size());
        if (fKnown) {
            want_.Put(glyph);
            far_.Put(glyph);
        } else {
            want_.ForgetCells();
            far_.ForgetCells();
        }
        return;
    }
    int row = want_.Row, column = want_.Column;
    if (want_.fPending && want_.Autowrap == opt::Mode::On) {
        row++;
        column = 0;
    }
    want_.Put(glyph);
    MarkDirty(row, column, column);
}

void LineOptimizer::CsiDispatch(uint8_t final) {
    const bool plain = private_ == 0 && intermediates_.empty();
    const bool dec = private_ == '?' && intermediates_.empty();
    const bool dollar = private_ == 0 && intermediates_ == "$";
    const int rows = want_.Rows, columns = want_.Columns;
    auto done = [&] { sequence_.clear(); };
    const bool fFullRows = plain && final == 'r' && paramCount_ <= 2 && Param(0, 1) <= 1 &&
                           (ParamEmpty(1) || Param(1, 0) == 0 || int(Param(1, 0)) >= rows);
    const bool fFullColumns = plain && final == 's' && paramCount_ == 2 && Param(0, 1) <= 1 &&
                              int(Param(1, 0)) >= columns;

    if (fMarginRows_ || fMarginColumns_) {
        // Inside margins that leave part of the page out, line feeds,
        // inserts and deletes act on the part only: everything passes as it
        // came until the margins take the whole page again. Renditions and
        // modes are followed on both screens alike.
        PassThrough(sequence_.data(), sequence_.size());
        if (plain && final == 'm') {
            for (opt::OptScreen* screen : {&want_, &far_}) {
                bool fUnderstood = true;
                for (size_t i = 0; i < std::max<size_t>(paramCount_, 1) && fUnderstood; i++)
                    fUnderstood = screen->ApplySgr(Param(i, 0));
                if (!fUnderstood)
                    screen->RenditionKnown = 0;
            }
        } else if (dec && (final == 'h' || final == 'l') && paramCount_ == 1 &&
                   (Param(0, 0) == 7 || Param(0, 0) == 25)) {
            const opt::Mode mode = final == 'h' ? opt::Mode::On : opt::Mode::Off;
            (Param(0, 0) == 7 ? want_.Autowrap : want_.CursorVisible) = mode;
            (Param(0, 0) == 7 ? far_.Autowrap : far_.CursorVisible) = mode;
        } else if ((plain || dec) && (final == 'h' || final == 'l')) {
            ForgetBoth(kForgetModes);
        }
        if (fFullRows)
            fMarginRows_ = false;
        if (fFullColumns)
            fMarginColumns_ = false;
        if (!fMarginRows_ && !fMarginColumns_)
            ForgetBoth(kForgetCells | kForgetCursor);
        return done();
    }

    if (plain && (final == 'H' || final == 'f')) {
        want_.Row = std::clamp(int(Param(0, 1)), 1, rows) - 1;
        want_.Column = std::clamp(int(Param(1, 1)), 1, columns) - 1;
        want_.fCursorKnown = true;
        want_.fPending = false;
        return done();
    }
    if (plain && want_.fCursorKnown && paramCount_ <= 1 &&
        (final == 'A' || final == 'B' || final == 'C' || final == 'D')) {
        const int n = std::max(int(Param(0, 1)), 1);
        if (final == 'A')
            want_.Row = std::max(want_.Row - n, 0);
        else if (final == 'B')
            want_.Row = std::min(want_.Row + n, rows - 1);
        else if (final == 'C')
            want_.Column = std::min(want_.Column + n, columns - 1);
        else
            want_.Column = std::max(want_.Column - n, 0);
        want_.fPending = false;
        return done();
    }
    if (plain && final == 'm') {
        // Applied to a copy first: an SGR with a parameter this optimizer
        // does not follow goes through as it came.
        uint8_t rendition = want_.Rendition, known = want_.RenditionKnown;
        const size_t count = std::max<size_t>(paramCount_, 1);
        bool fUnderstood = true;
        for (size_t i = 0; i < count && fUnderstood; i++)
            fUnderstood = want_.ApplySgr(Param(i, 0));
        if (!fUnderstood) {
            want_.Rendition = rendition;
            want_.RenditionKnown = known;
            return SequenceEnd(false);
        }
        return done();
    }
    if (plain && final == 'J' && paramCount_ == 1 && Param(0, 0) == 2 &&
        want_.RenditionFullyKnown()) {
        // The page erased: like any other erase, only where it makes a
        // difference by the end of the write (a page redrawn in the same
        // write costs only its changes); the encoder sends ED itself where
        // that is shorter.
        want_.ErasePage();
        for (int r = 0; r < rows; r++)
            MarkDirty(r, 0, columns - 1);
        fPageErased_ = true;
        want_.fPending = false;
        return done();
    }
    if (plain && final == 'J' && paramCount_ == 1 && Param(0, 0) == 2) {
        // The page erased: everything drawn before is overwritten, so only
        // the rendition (which some terminals give erased cells) is put in
        // place first.
        SyncRendition();
        PassThrough(sequence_.data(), sequence_.size());
        want_.ErasePage();
        far_.ErasePage();
        std::fill(dirtyLo_.begin(), dirtyLo_.end(), int16_t(-1));
        std::fill(dirtyHi_.begin(), dirtyHi_.end(), int16_t(-1));
        fDirty_ = false;
        if (far_.fPending)
            far_.fCursorKnown = false;
        far_.fPending = want_.fPending = false;
        return done();
    }
    if (plain && want_.fCursorKnown && paramCount_ <= 1 &&
        (final == 'X' || (final == 'K' && Param(0, 0) <= 2) ||
         (final == 'J' && Param(0, 0) <= 1))) {
        // Erases change only the cells; the encoder sends what differs. It
        // may need to change the rendition for that, so without a known one
        // to come back to the erase goes as it came, on both screens.
        const bool fDirect = !want_.RenditionFullyKnown();
        if (fDirect) {
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
        }
        const int row = want_.Row, column = want_.Column;
        const unsigned n = Param(0, 0);
        auto erase = [&](int r, int from, int to) {
            want_.Erase(r, from, to);
            if (fDirect)
                far_.Erase(r, from, to);
            else
                MarkDirty(r, from, to);
        };
        if (final == 'X') {
            erase(row, column, std::min(column + std::max(int(n), 1) - 1, columns - 1));
        } else if (final == 'K') {
            erase(row, n == 0 ? column : 0, n == 1 ? column : columns - 1);
        } else {
            const int first = n == 0 ? row + 1 : 0, last = n == 0 ? rows - 1 : row - 1;
            for (int r = first; r <= last; r++)
                erase(r, 0, columns - 1);
            erase(row, n == 0 ? column : 0, n == 0 ? columns - 1 : column);
        }
        want_.fPending = false;
        if (fDirect) {
            if (far_.fPending)
                far_.fCursorKnown = false; // terminals disagree whether an erase ends it
            far_.fPending = false;
        }
        return done();
    }
    if ((plain || dec) && (final == 'h' || final == 'l') && paramCount_ == 1) {
        const bool set = final == 'h';
        const unsigned mode = Param(0, 0);
        if (dec && mode == 7) {
            want_.Autowrap = set ? opt::Mode::On : opt::Mode::Off;
            return done();
        }
        if (dec && mode == 25) {
            want_.CursorVisible = set ? opt::Mode::On : opt::Mode::Off;
            return done();
        }
        if (plain && mode == 2) {
            // KAM: the keyboard, nothing on the screen.
            PassThrough(sequence_.data(), sequence_.size());
            return done();
        }
        if (dec && mode == 69) {
            // Left and right margins allowed: nothing moves.
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
            return done();
        }
        if (dec && mode == 3) {
            // DECCOLM: the page's width and contents change and the cursor
            // goes home, on terminals that honour it.
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
            want_.Resize(rows, set ? 132 : 80);
            far_.Resize(rows, set ? 132 : 80);
            want_.ForgetCells();
            far_.ForgetCells();
            want_.fCursorKnown = far_.fCursorKnown = false;
            dirtyLo_.assign(size_t(want_.Rows), -1);
            dirtyHi_.assign(size_t(want_.Rows), -1);
            fDirty_ = false;
            pending_.Forgotten++;
            return done();
        }
    }
    if (dec && final == 'r' && paramCount_ <= 2 && Param(0, 0) <= 1) {
        // DECPCTERM: the keyboard's mode, nothing on the screen.
        PassThrough(sequence_.data(), sequence_.size());
        return done();
    }
    if (plain && (final == 'r' || (final == 's' && paramCount_ == 2)) && !fFullRows &&
        !fFullColumns) {
        SyncAll();
        PassThrough(sequence_.data(), sequence_.size());
        ForgetBoth(kForgetCells | kForgetCursor);
        (final == 'r' ? fMarginRows_ : fMarginColumns_) = true;
        return done();
    }
    if (fFullRows) {
        // Scrolling margins that take the whole page: nothing but the cursor
        // moves (home, on terminals that have them), so it is taken as unknown.
        SyncAll();
        PassThrough(sequence_.data(), sequence_.size());
        want_.fCursorKnown = far_.fCursorKnown = false;
        want_.fPending = far_.fPending = false;
        return done();
    }
    if (fFullColumns) {
        // Left and right margins that take the whole page: the cursor moves as
        // above.
        SyncAll();
        PassThrough(sequence_.data(), sequence_.size());
        want_.fCursorKnown = far_.fCursorKnown = false;
        want_.fPending = far_.fPending = false;
        return done();
    }
    const bool fPageLength = plain && final == 't' && paramCount_ == 1 &&
                             std::find(std::begin(kPageLengths), std::end(kPageLengths),
                                       Param(0, 0)) != std::end(kPageLengths);
    const bool fPageWidth = dollar && final == '|' && paramCount_ <= 1 &&
                            (Param(0, 80) == 0 || Param(0, 80) == 80 || Param(0, 80) == 132);
    if (fPageLength || fPageWidth) {
        // DECSLPP, DECSCPP: a new page size; what it shows is taken as
        // unknown until written.
        SyncAll();
        PassThrough(sequence_.data(), sequence_.size());
        const int newRows = fPageLength ? int(Param(0, 0)) : rows;
        const int newColumns = fPageWidth ? (Param(0, 80) == 132 ? 132 : 80) : columns;
        want_.Resize(newRows, newColumns);
        far_.Resize(newRows, newColumns);
        want_.ForgetCells();
        far_.ForgetCells();
        want_.fCursorKnown = far_.fCursorKnown = false;
        dirtyLo_.assign(size_t(want_.Rows), -1);
        dirtyHi_.assign(size_t(want_.Rows), -1);
        fDirty_ = false;
        pending_.Forgotten++;
        return done();
    }
    if (dollar && final == 'x' && paramCount_ <= 5) {
        const unsigned ch = Param(0, 0);
        if (!IsFillCharacter(ch))
            return done(); // the terminal ignores the whole sequence
        const int top = std::max(int(Param(1, 1)), 1), left = std::max(int(Param(2, 1)), 1);
        int bottom = int(Param(3, unsigned(rows))), right = int(Param(4, unsigned(columns)));
        if (bottom == 0 || bottom > rows)
            bottom = rows;
        if (right == 0 || right > columns)
            right = columns;
        if (!want_.RenditionFullyKnown() || !want_.fCursorKnown) {
            // Without a known rendition the cells are not known either, and
            // without a known cursor nothing may move it: as it came.
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
            want_.Fill(top - 1, left - 1, bottom - 1, right - 1, opt::OptCell{ch, 0, false});
            far_.Fill(top - 1, left - 1, bottom - 1, right - 1, opt::OptCell{ch, 0, false});
            want_.fPending = far_.fPending = false;
            return done();
        }
        want_.fPending = false;
        if (top <= bottom && left <= right)
            Fill(top - 1, left - 1, bottom - 1, right - 1, ch);
        return done();
    }
    bool fEmptyFrom8 = true;
    for (size_t i = 8; i < paramCount_; i++)
        fEmptyFrom8 = fEmptyFrom8 && ParamEmpty(i);
    if (dollar && final == 'v' && options_.fRectangles && fEmptyFrom8 && Param(4, 1) <= 1 &&
        Param(7, 1) <= 1) {
        // DECCRA: goes as it came, once the cells it reads are in place.
        const int top = std::max(int(Param(0, 1)), 1), left = std::max(int(Param(1, 1)), 1);
        int bottom = int(Param(2, unsigned(rows))), right = int(Param(3, unsigned(columns)));
        if (bottom == 0 || bottom > rows)
            bottom = rows;
        if (right == 0 || right > columns)
            right = columns;
        const int toTop = std::max(int(Param(5, 1)), 1), toLeft = std::max(int(Param(6, 1)), 1);
        SyncCells();
        PassThrough(sequence_.data(), sequence_.size());
        if (far_.fPending)
            far_.fCursorKnown = false;
        want_.fPending = far_.fPending = false;
        if (top <= bottom && left <= right && toTop <= rows && toLeft <= columns) {
            want_.Copy(top - 1, left - 1, bottom - 1, right - 1, toTop - 1, toLeft - 1);
            far_.Copy(top - 1, left - 1, bottom - 1, right - 1, toTop - 1, toLeft - 1);
        }
        return done();
    }
    SequenceEnd(false);
}

} // namespace host
