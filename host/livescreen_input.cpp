// The live screen's input side: the scan of the child's output on its way
// to libvterm, and the fast path for runs of plain text.
//
// The scan follows libvterm's parser far enough to know three things: where
// a control sequence libvterm would mishandle ends (a repeat with nothing to
// repeat, more parameters than it holds), which of libvterm's modes could
// make a run of text do more than fill cells, move the cursor and scroll the
// whole screen, and where text may start. It mirrors libvterm 0.1's reading:
// C0 controls act inside sequences too, CAN and SUB end them, ESC starts a
// new one wherever it comes, a high byte ends a control sequence and is
// passed over inside an escape.
//
// The fast path never trusts the scan about the parser alone: libvterm puts
// a run's first character itself, and only a plain glyph at the cursor
// proves that it stands in text.
#include "livescreen.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {

namespace {

// The most bytes handed to libvterm in one call: it keeps scratch space on
// the stack in proportion to what one call is given.
constexpr size_t kWritePiece = 4096;
// libvterm holds 16 parameters of a control sequence.
constexpr unsigned kMaxCsiSeparators = 16;
// A parameter beyond this is not read for its value (libvterm's own reading
// of a huge number is not certain).
constexpr uint32_t kLongParameter = 99999;
// The most bytes kept back from libvterm at the end of a write.
constexpr size_t kMaxHeld = 8;
// Runs shorter than this go to libvterm whole: handing the cursor back
// costs about as much as libvterm spends on a dozen characters.
constexpr size_t kMinFastRun = 12;

constexpr unsigned char kEsc = 0x1B, kCan = 0x18, kSub = 0x1A, kShiftOut = 0x0E, kShiftIn = 0x0F;

inline bool Printable(unsigned char c) {
    return (unsigned char)(c - 0x20) < 0x5F;
}
// What a fast run is made of: printable ASCII, returns, line feeds and tabs.
constexpr struct RunBytes {
    bool Is[256] = {};
    constexpr RunBytes() {
        for (unsigned c = 0x20; c < 0x7F; c++)
            Is[c] = true;
        Is[(unsigned char)'\r'] = Is[(unsigned char)'\n'] = Is[(unsigned char)'\t'] = true;
    }
} kRunBytes;
inline bool RunByte(unsigned char c) {
    return kRunBytes.Is[c];
}

// How many bytes from p (at most limit) belong to a run, and how many are
// printable, copied as characters to chars: sixteen at a time where SSE2 is.
#if defined(__SSE2__)
// Printable bytes (0x20 to 0x7E) moved to -128 to -34, the rest above.
inline int PrintableMask(__m128i v) {
    const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(0x60));
    return _mm_movemask_epi8(_mm_cmplt_epi8(moved, _mm_set1_epi8(-33)));
}
#endif

size_t RunLength(const char* p, size_t limit) {
    size_t n = 0;
#if defined(__SSE2__)
    for (; n + 16 <= limit; n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        const int controls =
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
        const int mask = PrintableMask(v) | controls;
        if (mask != 0xFFFF)
            return n + (size_t)__builtin_ctz(~mask);
    }
#endif
    while (n < limit && RunByte((unsigned char)p[n]))
        n++;
    return n;
}

size_t CopyGlyphs(const char* p, size_t limit, WCHAR* chars) {
    size_t n = 0;
#if defined(__SSE2__)
    for (; n + 16 <= limit; n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        if (PrintableMask(v) != 0xFFFF)
            break;
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + n), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(chars + n + 8), _mm_unpackhi_epi8(v, zero));
    }
#endif
    while (n < limit && Printable((unsigned char)p[n])) {
        chars[n] = (unsigned char)p[n];
        n++;
    }
    return n;
}

// How many bytes a UTF-8 character takes, from its first byte.
inline size_t Utf8Length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// How many bytes at the end of bytes[0, count) libvterm must not be given
// yet: an incomplete UTF-8 character, with the high bytes right before it
// when there are only a few (a broken sequence ends alike whatever follows);
// 0 when the last character is whole.
size_t CutCharacter(const char* bytes, size_t count) {
    size_t cut = 0;
    for (size_t back = 1; back <= std::min<size_t>(3, count); back++) {
        const unsigned char c = (unsigned char)bytes[count - back];
        if ((c & 0xC0) == 0x80)
            continue;
        if ((c & 0xC0) != 0xC0 || c >= 0xF8)
            return 0;
        cut = Utf8Length(c) > back ? back : 0;
        break;
    }
    if (cut == 0)
        return 0;
    size_t run = cut;
    while (run < count && run < kMaxHeld && (unsigned char)bytes[count - run - 1] >= 0x80)
        run++;
    return run < count && (unsigned char)bytes[count - run - 1] >= 0x80 ? cut : run;
}

} // namespace

void LiveScreen::Feed(const char* pBytes, size_t count) {
    // Pieces are joined up again by libvterm: sequences may be cut anywhere,
    // characters only between them (see Write).
    for (size_t done = 0; done < count;) {
        size_t piece = std::min(count - done, kWritePiece);
        if (done + piece < count)
            piece -= CutCharacter(pBytes + done, piece);
        vterm_input_write(vt_, pBytes + done, piece);
        done += piece;
    }
}

// libvterm 0.1 shows a UTF-8 character cut by the end of a write, after
// other text in that write, as replacement characters and puts one more
// before the next text. A cut character is kept back and goes to libvterm
// with the bytes that end it, or with the byte that shows it never ends.
void LiveScreen::Write(const void* pBytes, size_t count) {
    const char* bytes = static_cast<const char*>(pBytes);
    if (heldCount_) {
        size_t lead = heldCount_ - 1;
        while (lead > 0 && ((unsigned char)held_[lead] & 0xC0) == 0x80)
            lead--;
        const size_t need = lead + Utf8Length((unsigned char)held_[lead]);
        char joined[kMaxHeld + 4];
        std::memcpy(joined, held_, heldCount_);
        size_t n = heldCount_, used = 0;
        while (used < count && n < need && ((unsigned char)bytes[used] & 0xC0) == 0x80)
            joined[n++] = bytes[used++];
        if (n < need && used == count) {
            // Still cut short.
            std::memcpy(held_, joined, n);
            heldCount_ = (uint8_t)n;
            return;
        }
        if (n < need && (unsigned char)bytes[used] < 0x80)
            joined[n++] = bytes[used++];
        heldCount_ = 0;
        Scan(joined, n);
        bytes += used;
        count -= used;
    }
    const size_t held = CutCharacter(bytes, count);
    std::memcpy(held_, bytes + count - held, held);
    heldCount_ = (uint8_t)held;
    Scan(bytes, count - held);
}

// libvterm repeats the last character for REP (CSI Pn b) by stepping the
// cursor by that character's width, and before any character, or after a
// mark with nothing to join, the width is 0: the repeat would never end.
// Such a REP is cancelled (CAN in place of its final byte). libvterm 0.1
// also reads past its parameters for a control sequence with more than 16
// of them: such a sequence is cancelled at its 16th separator and the rest
// of it dropped, as a terminal ignores a sequence too long for it.
void LiveScreen::Scan(const char* bytes, size_t count) {
    size_t start = 0; // the bytes before it are libvterm's already
    size_t i = 0;
    while (i < count) {
        if (scan_ != Scan::Ground) {
            const unsigned char c = (unsigned char)bytes[i];
            if (scan_ == Scan::Csi && c >= 0x80) {
                // libvterm ends the control sequence there and takes the
                // byte as text.
                scan_ = Scan::Ground;
                continue;
            }
            if (scan_ == Scan::Escape)
                Escape(c, bytes, i, start);
            else if (scan_ == Scan::String)
                String(c);
            else
                ControlSequence(c, bytes, i, start);
            i++;
            continue;
        }
        const size_t end = i + RunLength(bytes + i, count - i);
        // A run the fast path gave back at a line feed it leaves to
        // libvterm goes on after it.
        for (size_t from = i, stopped = 0; end - from >= kMinFastRun && FastTextAllowed();
             from = stopped) {
            start = FastText(bytes, start, from, end, stopped);
            if (!stopped)
                break;
        }
        if (fHighText_ &&
            std::any_of(bytes + i, bytes + end, [](char c) { return Printable((unsigned char)c); }))
            fHighText_ = false;
        if (end == count)
            break;
        const unsigned char c = (unsigned char)bytes[end];
        i = end + 1;
        if (c == kEsc) {
            scan_ = Scan::Escape;
            escapeIntermediates_ = 0;
        } else if (c < 0x20) {
            Control(c);
        } else if (c == 0xC2 && i < count && ((unsigned char)bytes[i] & 0xE0) == 0x80) {
            // A C1 control in UTF-8: libvterm would put it as a glyph of
            // width -1, stepping the cursor back (off the screen at the left
            // edge). It is dropped, as a terminal drops a control it does
            // not know.
            Feed(bytes + start, end - start);
            start = ++i;
        } else if (c >= 0x80) {
            // Text that is not ASCII: on over all of it at once, up to a
            // C1 control in UTF-8.
            fHighText_ = true;
            while (i < count && (unsigned char)bytes[i] >= 0x80 &&
                   !((unsigned char)bytes[i] == 0xC2 && i + 1 < count &&
                     ((unsigned char)bytes[i + 1] & 0xE0) == 0x80))
                i++;
        }
    }
    Feed(bytes + start, count - start);
}

void LiveScreen::Control(unsigned char c) {
    if (c == kShiftOut)
        modes_.GlIsG0 = false;
    else if (c == kShiftIn)
        modes_.GlIsG0 = true;
}

void LiveScreen::Escape(unsigned char c, const char* bytes, size_t i, size_t& start) {
    if (c == kEsc) {
        escapeIntermediates_ = 0;
    } else if (c == kCan || c == kSub) {
        scan_ = Scan::Ground;
    } else if (c < 0x20) {
        Control(c);
    } else if (c >= 0x7F) {
        // libvterm keeps the escape open through them.
    } else if (c < 0x30) {
        if (escapeIntermediates_ == 0 || c == '(')
            escapeFirst_ = escapeIntermediates_ == 0 ? c : 0;
        if (escapeIntermediates_ < UINT8_MAX)
            escapeIntermediates_++;
    } else if (c == '[') {
        // Also after intermediates.
        scan_ = Scan::Csi;
        csiSeparators_ = 0;
        csiLeaders_ = csiPart_ = csiIntermediates_ = 0;
        fCsiLong_ = false;
        csiGiven_[0] = false;
        csiParameters_[0] = 0;
    } else if ((c == ']' || c == 'P') && escapeIntermediates_ == 0) {
        scan_ = Scan::String; // OSC, DCS
    } else {
        scan_ = Scan::Ground;
        EscapeDone(c);
        if (c == '8' && escapeIntermediates_ == 0)
            KeepCursorOnScreen(bytes, i, start); // DECRC
    }
}

// An operating system command or device control string: its bytes are not
// text, and BEL, CAN, SUB or an escape end it (ST is ESC \).
void LiveScreen::String(unsigned char c) {
    if (c == kEsc) {
        scan_ = Scan::Escape;
        escapeIntermediates_ = 0;
    } else if (c == 0x07 || c == kCan || c == kSub) {
        scan_ = Scan::Ground;
    } else if (c < 0x20) {
        Control(c);
    }
}

// escapeFirst_ is the first intermediate, or 0 when a '(' came after
// another one.
void LiveScreen::EscapeDone(unsigned char final) {
    if (escapeIntermediates_ == 0) {
        if (final == 'c')
            HardReset();
        else if (final == 'n' || final == 'o')
            modes_.GlIsG0 = false; // LS2, LS3
        else if (final == 'H')
            modes_.DefaultTabs = false; // HTS
        return;
    }
    if (escapeFirst_ == '(' || escapeFirst_ == 0)
        modes_.G0Ascii = escapeFirst_ == '(' && escapeIntermediates_ == 1 && final == 'B';
    else if (escapeFirst_ == '#' &&
             (escapeIntermediates_ > 1 || final == '3' || final == '4' || final == '6'))
        modes_.DoubleLines = true; // DECDHL, DECDWL
}

void LiveScreen::ControlSequence(unsigned char c, const char* bytes, size_t i, size_t& start) {
    if (scan_ == Scan::Swallow) {
        if (c == kEsc) {
            start = i; // the next sequence goes to libvterm
            scan_ = Scan::Escape;
            escapeIntermediates_ = 0;
        } else {
            start = i + 1; // dropped: libvterm never sees it
            if ((c >= 0x40 && c <= 0x7E) || c == kCan || c == kSub)
                scan_ = Scan::Ground;
        }
        return;
    }
    if (c == kEsc) {
        scan_ = Scan::Escape;
        escapeIntermediates_ = 0;
        return;
    }
    if (c == kCan || c == kSub) {
        scan_ = Scan::Ground;
        return;
    }
    if (c < 0x20) {
        Control(c);
        return;
    }
    if (c == 0x7F)
        return;
    if (c >= 0x3C && c <= 0x3F && csiPart_ == 0) {
        if (csiLeaders_ == 0)
            csiLeader_ = c;
        csiLeaders_ = (uint8_t)std::min(csiLeaders_ + 1, 2); // one, or more
        return;
    }
    if (c >= 0x30 && c <= 0x3F) {
        if (csiPart_ == 2 || c >= 0x3C) {
            // A parameter after an intermediate, a leader among the
            // parameters: libvterm gives the sequence up there.
            scan_ = Scan::Ground;
            return;
        }
        csiPart_ = 1;
        if (c == ';' || c == ':') {
            if (++csiSeparators_ >= kMaxCsiSeparators) {
                Feed(bytes + start, i - start);
                const char cancel = kCan;
                vterm_input_write(vt_, &cancel, 1);
                start = i + 1;
                scan_ = Scan::Swallow;
                return;
            }
            csiGiven_[csiSeparators_] = false;
            csiParameters_[csiSeparators_] = 0;
        } else {
            uint32_t& value = csiParameters_[csiSeparators_];
            csiGiven_[csiSeparators_] = true;
            if (value > kLongParameter)
                fCsiLong_ = true;
            else
                value = value * 10 + (c - '0');
        }
        return;
    }
    if (c < 0x30) {
        csiPart_ = 2;
        if (csiIntermediates_ < UINT8_MAX)
            csiIntermediates_++;
        return;
    }
    // The final byte.
    scan_ = Scan::Ground;
    if (c == 'b') {
        Feed(bytes + start, i - start);
        start = i + 1;
        char final = lastGlyphWidth_ > 0 ? 'b' : (char)kCan;
        vterm_input_write(vt_, &final, 1);
    }
    if (ControlSequenceDone(c))
        KeepCursorOnScreen(bytes, i, start);
}

// The modes a run of text depends on: set and reset mode (IRM, LNM), the
// private modes (DECAWM, DECLRMM) and the scroll region. True for a control
// that restores a saved cursor: the end of the alternate screen with the
// cursor saved, and SCORC where libvterm has it (0.1 does not).
bool LiveScreen::ControlSequenceDone(unsigned char final) {
    if (csiIntermediates_ || csiLeaders_ > 1)
        return false; // not these controls to libvterm
    const unsigned char leader = csiLeaders_ ? csiLeader_ : 0;
    if (final == 'u')
        return leader == 0;
    if (final == 'g' || final == 'W')
        modes_.DefaultTabs = false; // TBC, tab stop controls
    if (final != 'h' && final != 'l' && final != 'r')
        return false;
    if (fCsiLong_ || (final == 'r' && leader == '?')) {
        // A value the scan cannot be sure of; a restore of private modes.
        modes_.Unsure = true;
        return false;
    }
    const unsigned count = csiSeparators_ + 1;
    if (final == 'r') {
        if (leader)
            return false;
        const uint32_t top = csiGiven_[0] ? csiParameters_[0] : 0;
        const uint32_t bottom = count > 1 && csiGiven_[1] ? csiParameters_[1] : 0;
        modes_.WholeRegion = top <= 1 && (bottom == 0 || bottom >= rows_);
        return false;
    }
    const bool fSet = final == 'h';
    bool fRestores = false;
    for (unsigned n = 0; n < count; n++) {
        if (!csiGiven_[n])
            continue;
        const uint32_t mode = csiParameters_[n];
        if (leader == 0 && mode == 4)
            modes_.Insert = fSet;
        else if (leader == 0 && mode == 20)
            modes_.NewLine = fSet;
        else if (leader == '?' && mode == 7)
            modes_.AutoWrap = fSet;
        else if (leader == '?' && mode == 69)
            modes_.LeftRight = fSet;
        else if (leader == '?' && (mode == 1048 || mode == 1049))
            fRestores = fRestores || !fSet;
    }
    return fRestores;
}

// libvterm restores a saved cursor as it was saved, also outside a screen
// made smaller since, and then reads its line records past their end. Such
// a cursor is brought back onto the screen at once.
void LiveScreen::KeepCursorOnScreen(const char* bytes, size_t i, size_t& start) {
    Feed(bytes + start, i + 1 - start);
    start = i + 1;
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    if (pos.row >= 0 && pos.row < (int)rows_ && pos.col >= 0 && pos.col < (int)columns_)
        return;
    const std::string place = CursorPositionAfterResize(state_, columns_, rows_);
    vterm_input_write(vt_, place.data(), place.size());
}

void LiveScreen::HardReset() {
    modes_ = TextModes{};
}

bool LiveScreen::FastTextAllowed() const {
    const TextModes& m = modes_;
    return fFastText_ && m.DefaultTabs && m.G0Ascii && m.GlIsG0 && !m.Insert && !m.LeftRight &&
           m.WholeRegion && !m.DoubleLines && !m.Unsure && columns_ >= 2 && rows_ >= 2;
}

// ---------------------------------------------------------------- fast text

// The run's first character goes to libvterm with everything before it; if
// libvterm put it as a plain glyph where the cursor stood, the run up to its
// last character is put here the way libvterm would have: a glyph fills the
// cursor's cell and steps on, or waits at the last column to wrap (DECAWM)
// or stays there; a return goes to column 0; a line feed steps down or, at
// the bottom, scrolls the whole screen (and returns too under LNM). A wrap
// that is pending when libvterm's cursor is placed is made again by putting
// the glyph it waits after once more, which changes nothing in the cells.
// A tab steps to the next of the stops libvterm starts with, every eight
// columns, as long as none was set or cleared.
size_t LiveScreen::FastText(const char* bytes, size_t start, size_t i, size_t end,
                            size_t& stopped) {
    stopped = 0;
    // After text that is not ASCII, libvterm may hold part of a character
    // or have given up a sequence on a high byte, and how it ends that
    // depends on where its writes end: the run goes to it whole.
    if (fHighText_)
        return start;
    size_t first = i;
    while (first < end && !Printable((unsigned char)bytes[first]))
        first++;
    size_t last = end;
    while (last > first && !Printable((unsigned char)bytes[last - 1]))
        last--;
    if (last < first + 3)
        return start;             // nothing between the first character and the last
    const size_t stop = last - 1; // libvterm puts this one and what follows
    Feed(bytes + start, first - start);
    put_.Seen = false;
    vterm_input_write(vt_, bytes + first, 1);
    start = first + 1;
    if (!put_.Seen || !put_.Plain || put_.Char != (unsigned char)bytes[first])
        return start;

    const unsigned columns = columns_, rows = rows_;
    unsigned row = (unsigned)put_.Row, column = (unsigned)put_.Column;
    bool fWrapPending = false;
    if (column + 1 < columns)
        column++;
    else
        fWrapPending = modes_.AutoWrap;
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    if (pos.row != (int)row || pos.col != (int)column)
        return start;

    const PenCode pen = (PenCode)(pen_ | (put_.Protected ? kPenProtected : 0));
    const bool fNewLine = modes_.NewLine, fAutoWrap = modes_.AutoWrap;
    // The glyph in the last column a pending wrap waits after (tabs that
    // cannot move may come between).
    char wrapGlyph = bytes[first];
    size_t k = first + 1;
    while (k < stop) {
        const unsigned char c = (unsigned char)bytes[k];
        if (c == '\r') {
            column = 0;
            fWrapPending = false;
            k++;
            continue;
        }
        if (c == '\t') {
            // To the next stop (every eight columns) or the last column; a
            // wrap stays pending where the cursor does not move.
            const unsigned next = std::min((column / 8 + 1) * 8, columns - 1);
            if (next > column) {
                column = next;
                fWrapPending = false;
            }
            k++;
            continue;
        }
        if (c == '\n') {
            if (row + 1 == rows) {
                // libvterm keeps a pending wrap through a line feed at the
                // bottom that does not return: left to it.
                if (fWrapPending && !fNewLine) {
                    stopped = k;
                    break;
                }
                ScrollPage(1);
            } else {
                row++;
            }
            if (fNewLine)
                column = 0;
            fWrapPending = false;
            k++;
            continue;
        }
        // Glyphs, a row's worth at a time, copied as they are found.
        do {
            if (fWrapPending) {
                if (row + 1 == rows)
                    ScrollPage(1);
                else
                    row++;
                column = 0;
                fWrapPending = false;
            }
            const size_t room = std::min<size_t>(stop - k, columns - column);
            WCHAR* chars = OwnRow(row);
            const size_t n = CopyGlyphs(bytes + k, room, chars + column);
            std::fill_n(chars + columns + column, n, pen);
            MarkCells(row, column, column + (unsigned)n - 1);
            k += n;
            if (column + n < columns) {
                column += (unsigned)n;
                break; // the run's end or another byte
            }
            column = columns - 1;
            if (fAutoWrap) {
                fWrapPending = true;
                wrapGlyph = bytes[k - 1];
            } else {
                // Without wrapping, the rest overwrite the last column.
                while (k < stop && Printable((unsigned char)bytes[k]))
                    chars[column] = (unsigned char)bytes[k++];
                break;
            }
        } while (k < stop && Printable((unsigned char)bytes[k]));
    }
    if (k == first + 1)
        return start; // nothing done: libvterm stands where it should
    fastBytes_ += k - start;
    if (fWrapPending) {
        PlaceCursor(row, columns - 1);
        vterm_input_write(vt_, &wrapGlyph, 1);
    } else {
        PlaceCursor(row, column);
    }
    return k;
}

// A position control to the same cell would leave a pending wrap pending:
// libvterm forgets one only when its cursor moves, so it is moved away first.
void LiveScreen::PlaceCursor(unsigned row, unsigned column) {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    char buffer[2 * kPositionBytes];
    size_t n = 0;
    if (pos.row == (int)row && pos.col == (int)column)
        n = FormatPosition(buffer, row, column == 0 ? 1 : column - 1);
    n += FormatPosition(buffer + n, row, column);
    vterm_input_write(vt_, buffer, n);
}

} // namespace host
