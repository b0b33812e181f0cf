// The rewriting output stage (see rewriter.h for what it does and why): the
// parser of the driver's bytes and the stage's calls.
#include "host/rewriter.h"
#include "host/rewriter_impl.h"

#include <algorithm>

namespace host {

using namespace rewrite;

// Parses the driver's bytes one at a time into glyphs, control bytes and escape sequences, and
// hands each to the procedure that acts on it. The parser's state and the sequence read so far
// outlive a call, so a sequence split between two writes is completed by the second. Finished
// sequences go to Escape or Csi, and Csi cuts them into leader, parameters, intermediates and
// final byte to choose a handler. The public calls share one mutex; Filter feeds a whole write,
// settles the screens once and returns the collected output.
std::vector<int> Rewriter::Impl::Params(std::string_view body) {
    std::vector<int> params;
    // -1 marks an omitted parameter: "5;;7" gives 5, -1, 7 and an empty body gives a single -1.
    // The list is therefore never empty, and handlers may read p[0] unchecked.
    int value = -1;
    for (char ch : body) {
        if (ch >= '0' && ch <= '9') {
            // The cap is applied after every digit, so the product stays far below the int limit
            // however many digits come.
            value = std::min(65535, (value < 0 ? 0 : value) * 10 + (ch - '0'));
        } else if (ch == ';' || ch == ':') {
            params.push_back(value);
            value = -1;
        }
    }
    params.push_back(value);
    return params;
}

// An explicit 0 counts as omitted too, so both take the fallback.
int Rewriter::Impl::Param(const std::vector<int>& p, size_t i, int fallback) {
    return i < p.size() && p[i] > 0 ? p[i] : fallback;
}

void Rewriter::Impl::Csi() {
    // seq = ESC '[' [leader] params intermediates final
    char final = seq.back();
    // A fill changes only the VT420 screen: a scroll still to be
    // decided waits for it.
    bool fFill = final == 'x' && seq.size() >= 4 && seq[seq.size() - 2] == '$' && seq[2] != '?';
    // A page size still waiting is sent by FlushPageSize below, even ahead of a fill, so an
    // earlier scroll has to be decided first.
    if (!fFill || pendingPageRows > 0)
        ResolveScroll();
    std::string_view body(seq);
    body.remove_prefix(2);
    body.remove_suffix(1);
    char leader = 0;
    if (!body.empty() && body.front() >= 0x3C && body.front() <= 0x3F) {
        leader = body.front();
        body.remove_prefix(1);
    }
    std::string_view inter;
    // For "1;80$x" this leaves "1;80" as the parameters and "$" as the intermediates.
    size_t paramEnd = body.find_first_not_of("0123456789;:");
    if (paramEnd != std::string_view::npos) {
        inter = body.substr(paramEnd);
        body = body.substr(0, paramEnd);
    }
    if (inter.find_first_not_of(" !\"#$%&'()*+,-./") != std::string_view::npos) {
        Before();
        PassUnknown();
        return;
    }
    std::vector<int> p = Params(body);
    // Taken before FlushPageSize, which would send a waiting row count on its own; PageColumns
    // joins the two in one request.
    if (leader == 0 && inter == "$" && final == '|') {
        PageColumns(Param(p, 0, 80));
        return;
    }
    FlushPageSize();
    if (leader == 0 && inter.empty())
        Ansi(final, p);
    else if (leader == '?' && inter.empty())
        Private(final, p);
    else if (leader == 0 && inter == "$" && final == 'x')
        Fill(p);
    else if (leader == 0 && inter == "$" && final == 'v')
        Copy(p);
    else
        PassUnknown();
}

void Rewriter::Impl::Feed(uint8_t b) {
    switch (state) {
    case State::Ground:
        if (b == 0x1B) {
            seq.assign(1, char(b));
            state = State::Escape;
        } else if (b >= 0x20 && b < 0x7F) {
            Glyph(b);
        } else if (b < 0x20) {
            Control(b);
        } else {
            Glyph(GlyphOfByte(b));
        }
        return;
    case State::Escape:
        if (b < 0x20) {
            // The monitor form: the control byte's glyph.
            state = State::Ground;
            // This holds for ESC too: ESC ESC shows the glyph of 0x1B and does not begin a new
            // sequence.
            Glyph(GlyphOfByte(b));
        } else if (b == 0x7F) {
            // ignored inside a sequence
        } else if (b >= 0x80) {
            Drop();
        } else {
            seq += char(b);
            if (b == '[') {
                state = State::Csi;
            } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
                // A string (OSC, DCS and the like): passed on to its end.
                Before();
                // The opener goes out now and the string's bytes are appended to out as they
                // arrive, so a string is never buffered and needs no length limit.
                PassUnknown();
                state = State::String;
            } else if (b <= 0x2F) {
                state = State::EscapeIntermediate;
            } else {
                state = State::Ground;
                Escape();
            }
        }
        return;
    case State::EscapeIntermediate:
    case State::Csi:
    case State::CsiOverlong:
        if (b == 0x1B) {
            // Drop clears seq and returns to Ground, so it has to run before the new sequence is
            // set up.
            Drop(); // cut short by the next sequence
            seq.assign(1, char(b));
            state = State::Escape;
        } else if (b == 0x18 || b == 0x1A || b >= 0x80) {
            Drop(); // cancelled (CAN, SUB) or broken
        } else if (b < 0x20) {
            // A control inside a sequence acts and the sequence goes on.
            Control(b);
        } else if (b == 0x7F) {
            // ignored inside a sequence
        } else if (state == State::EscapeIntermediate) {
            seq += char(b);
            if (b >= 0x30) {
                state = State::Ground;
                Escape();
            } else if (seq.size() > 16) {
                state = State::CsiOverlong;
            }
        } else if (b >= 0x40) {
            seq += char(b);
            // The final byte of an overlong sequence is swallowed with it; otherwise it would show
            // as a letter.
            if (state == State::CsiOverlong) {
                Drop();
            } else {
                state = State::Ground;
                Csi();
            }
        } else if (state == State::Csi) {
            seq += char(b);
            if (seq.size() > 64)
                state = State::CsiOverlong; // longer than any sequence the screens follow
        }
        return;
    case State::String:
        out += char(b);
        if (b == 0x1B)
            state = State::StringEscape;
        else if (b == 0x07 || b == 0x18 || b == 0x1A)
            state = State::Ground;
        return;
    case State::StringEscape:
        out += char(b);
        state = b == 0x1B ? State::StringEscape : b == '\\' ? State::Ground : State::String;
        return;
    }
}

void Rewriter::Impl::Drop() {
    ++stats.Dropped;
    seq.clear();
    state = State::Ground;
}

Rewriter::Rewriter(int rows, int cols, RewriterOptions options)
    : impl_(std::make_unique<Impl>(rows, cols, options)) {}

Rewriter::~Rewriter() = default;

void Rewriter::Resize(int rows, int cols) {
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& s = *impl_;
    s.want.SetSize(rows, cols, kUnknown);
    // Both screens become equally unknown, so no row differs and none is marked dirty.
    s.far.SetSize(rows, cols, kUnknown);
    s.far.LoseCursor();
    s.dirty.assign(size_t(s.want.rows), 0);
    s.fAnyDirty = false;
    // Both name rows of the old size. The parser's state is kept, so a sequence cut by the resize
    // still completes.
    s.pendingScroll = {};
    s.pendingPageRows = 0;
}

void Rewriter::EraseOnNextWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->fErasePending = true;
}

void Rewriter::SetWindowColumns(int cols) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->windowCols = std::max(0, cols);
    impl_->far.LoseCursor();
}

std::string Rewriter::Filter(std::string_view driverBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& s = *impl_;
    s.out.clear();
    if (s.fErasePending) {
        s.fErasePending = false;
        // Has to precede the erase, or the blanks could take on underline or reverse.
        s.BlankSafe();
        s.Raw("\x1b[2J");
        s.far.SetSize(s.Rows(), s.Cols(), kBlank);
        s.far.LoseCursor();
        // Only the far screen went blank; marking all rows lets Settle write back what the page
        // still holds.
        s.MarkDirty(0, s.Rows() - 1);
    }
    for (char ch : driverBytes)
        s.Feed(uint8_t(ch));
    s.Settle();
    s.stats.BytesIn += driverBytes.size();
    s.stats.BytesOut += s.out.size();
    // The move leaves out in an unspecified state, which is why each call begins by clearing it.
    return std::move(s.out);
}

void Rewriter::Rewrite(const uint8_t* p, size_t n, std::string& out) {
    out += Filter(std::string_view(reinterpret_cast<const char*>(p), n));
}

RewriterStatistics Rewriter::Statistics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->stats;
}

} // namespace host
