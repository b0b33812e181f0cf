// The line optimizer's input side: the stage's bytes read as the terminal
// reads them, each function carried out on the screen the input makes, and
// what the optimizer does not follow passed through (see optimizer.h).
#include "host/optimizer.h"
#include "host/optimizer_cost.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr int kParamLimit = 65535;     // larger parameter values are held at this
constexpr size_t kSequenceLimit = 256; // longer sequences stream through as they come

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
    int rows, columns, windowColumns;
    {
        std::lock_guard<std::mutex> lock(statsMutex_);
        windowColumns = windowColumns_;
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
    far_.fNoEdgeWrap = windowColumns > 0 && windowColumns != far_.Columns;
    if (fForget)
        ForgetBoth(); // a sequence cut at the end of the last write still completes
}

void LineOptimizer::SetWindowColumns(int columns) {
    std::lock_guard<std::mutex> lock(statsMutex_);
    windowColumns_ = std::max(columns, 0);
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
            // Each cell is its glyph over the same known, rendered cell; a
            // blank with the rendition it shows.
            const opt::CellBits base = opt::CellWord(opt::OptCell{0, want_.Rendition, true});
            const opt::CellBits blank =
                opt::CellWord(opt::OptCell{' ', opt::ShownRendition(' ', want_.Rendition), true});
            // The run's end found first, then its cells stored in one go.
            const uint8_t glyphsEnd = options_.fUtf8 ? 0x80 : 0;
            const size_t stop = i + std::min(n - i, size_t(room));
            size_t j = i;
            // Eight at a time while all are printable ASCII (no high bit, none
            // below a blank, no DEL), the common case; the rest byte by byte.
            constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
            while (j + 8 <= stop) {
                uint64_t x;
                memcpy(&x, p + j, sizeof x);
                if (((x | (x - 0x20 * kOnes) | (x + kOnes)) & kHigh) != 0)
                    break;
                j += 8;
            }
            if (glyphsEnd == 0) {
                while (j < stop && p[j] >= 0x20 && p[j] != 0x7F)
                    j++;
            } else {
                while (j < stop && p[j] >= 0x20 && p[j] < 0x7F)
                    j++;
            }
            opt::OptCell* pCell = pRow + first;
            for (size_t k = i; k < j; k++) {
                const uint8_t b = p[k];
                const opt::CellBits glyph = opt::CellWord(opt::OptCell{b, 0, false});
                opt::SetCellWord(pCell[k - i], b == ' ' ? blank : base | glyph);
            }
            const int column = first + int(j - i);
            i = j;
            if (column > first) {
                MarkDirty(row, first, column - 1);
                want_.Column = column;
                continue;
            }
        }
        // A control sequence whole within the write, the bulk of what is not
        // text, read and carried out in one go; else its introducer and
        // parameters without a call a byte.
        if (const size_t taken = WholeCsi(p + i, n - i)) {
            i += taken;
            continue;
        }
        if (const size_t taken = SequenceRun(p + i, n - i)) {
            i += taken;
            continue;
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

// What Byte makes of a CSI introducer in the ground state, or of a CSI
// sequence's parameter bytes, taken in one go: the bytes used (0: none
// here). Parameters stop short of the length at which a sequence streams
// through, so that Byte sees that byte.
size_t LineOptimizer::SequenceRun(const uint8_t* p, size_t n) {
    if (parse_ == Parse::Ground) {
        if (utf8Left_ != 0 || n < 2 || p[0] != kEsc || p[1] != '[')
            return 0;
        sequence_.assign("\x1b[", 2);
        parse_ = Parse::Csi;
        private_ = 0;
        intermediates_.clear();
        paramCount_ = 0;
        fParamsBad_ = false;
        return 2;
    }
    if (parse_ != Parse::Csi || !intermediates_.empty() || sequence_.size() + 1 >= kSequenceLimit)
        return 0;
    const size_t stop = std::min(n, kSequenceLimit - 1 - sequence_.size());
    size_t i = 0;
    for (; i < stop && ((p[i] >= '0' && p[i] <= '9') || p[i] == ';'); i++) {
        if (paramCount_ == 0)
            params_[paramCount_++] = -1;
        if (p[i] == ';') {
            if (paramCount_ < kMaxParams)
                params_[paramCount_++] = -1;
            else
                fParamsBad_ = true;
        } else {
            int& value = params_[paramCount_ - 1];
            value = std::min((value < 0 ? 0 : value) * 10 + (p[i] - '0'), kParamLimit);
        }
    }
    sequence_.append((const char*)p, i);
    return i;
}

// A CSI sequence that starts in the ground state and ends within [p, p + n),
// read as Byte would read it and dispatched: the bytes used, or 0 where it
// is not one Byte would take as it stands (cut by the write's end, a control
// inside it, parameters it would find bad, too long to hold), which then go
// the byte-by-byte way.
size_t LineOptimizer::WholeCsi(const uint8_t* p, size_t n) {
    if (parse_ != Parse::Ground || utf8Left_ != 0 || fSequenceSent_ || n < 3 || p[0] != kEsc ||
        p[1] != '[')
        return 0;
    const size_t limit = std::min(n, kSequenceLimit);
    size_t i = 2;
    char priv = 0;
    if (p[i] >= '<' && p[i] <= '?')
        priv = char(p[i++]);
    size_t count = 0;
    int params[kMaxParams];
    for (; i < limit && ((p[i] >= '0' && p[i] <= '9') || p[i] == ';'); i++) {
        if (count == 0)
            params[count++] = -1;
        if (p[i] == ';') {
            if (count == kMaxParams)
                return 0;
            params[count++] = -1;
        } else {
            int& value = params[count - 1];
            value = std::min((value < 0 ? 0 : value) * 10 + (p[i] - '0'), kParamLimit);
        }
    }
    const size_t middle = i;
    while (i < limit && p[i] >= 0x20 && p[i] < 0x30)
        i++;
    if (i >= limit || p[i] < 0x40 || p[i] >= 0x7F)
        return 0;
    const uint8_t final = p[i++];
    sequence_.assign((const char*)p, i);
    private_ = priv;
    if (i - 1 == middle)
        intermediates_.clear();
    else
        intermediates_.assign((const char*)p + middle, i - 1 - middle);
    std::copy(params, params + count, params_);
    paramCount_ = count;
    fParamsBad_ = false;
    CsiDispatch(final);
    return i;
}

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
            SequenceEnd();
        }
        return;

    case Parse::Other:
        if (b < 0x20) {
            ControlInSequence(b);
            return;
        }
        sequence_ += char(b);
        if (sequence_ == "\x1b(B" && !fSequenceSent_ && !fMarginRows_ && !fMarginColumns_) {
            // G0 as ASCII: the character set this stage takes glyphs in.
            parse_ = Parse::Ground;
            SyncAll();
            PassThrough(sequence_.data(), sequence_.size());
            sequence_.clear();
            return;
        }
        if (b >= 0x30 && b != 0x7F)
            SequenceEnd();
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
                SequenceEnd();
            else
                CsiDispatch(b);
        } else {
            SequenceEnd();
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
            SequenceEnd();
        break;

    case Parse::StringEscape:
        sequence_ += char(b);
        if (b == '\\')
            SequenceEnd();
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
        SequenceEnd();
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

// The end of a sequence this optimizer does not follow (or of one sent as it
// came): it goes to the far terminal with everything before it in place,
// and neither screen is known afterwards.
void LineOptimizer::SequenceEnd() {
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
    // The input saves or restores the cursor itself (DECSC, DECRC, their
    // CSI forms, the modes that do it): the save slot is its own from now
    // on, never used for the optimizer's moves.
    if (seq == "\x1b"
               "7" ||
        seq == "\x1b"
               "8" ||
        (fCsi && std::string_view("suhl").find(final) != std::string_view::npos))
        fInputSavesCursor_ = true;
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

} // namespace host
