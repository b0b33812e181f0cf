// The line optimizer's cost model and emitters (see optimizer_cost.h).
#include "host/optimizer_cost.h"
#include "host/utf8.h"

#include <climits>

namespace host::opt {

namespace {

// SGR parameters per rendition bit, in the bit order of optimizer_screen.h.
constexpr struct {
    uint8_t Bit;
    // The length functions count one byte for a switch-on code and two for a switch-off code
    // without measuring these strings, so a code of another length needs those counts changed too.
    const char* On;
    const char* Off;
} kSgr[] = {
    {kBold, "1", "22"},      // bold
    {kUnderline, "4", "24"}, // underline
    {kBlink, "5", "25"},     // blink
    {kReverse, "7", "27"},   // reverse
};

// Takes n >= 0. The digits come out lowest first and are then appended backwards; the do loop runs
// at least once, so 0 gives "0". Twelve places hold the ten digits of the largest 32-bit int.
void AppendNumber(std::string& out, int n) {
    char digits[12];
    int i = 0;
    do {
        digits[i++] = char('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (i > 0)
        out += digits[--i];
}

// Either form of SGR: the changed bits named one by one, or a reset (the
// empty first parameter) followed by the bits that are on.
int IncrementalSgrLength(const OptScreen& far, uint8_t rendition) {
    int length = 0;
    for (const auto& code : kSgr) {
        const bool fKnown = far.RenditionKnown & code.Bit;
        const bool fOn = rendition & code.Bit;
        if (fKnown && bool(far.Rendition & code.Bit) == fOn)
            continue;
        // A separator is counted before all but the first code. The 3 added at the end are ESC, [
        // and m.
        length += (length ? 1 : 0) + (fOn ? 1 : 2);
    }
    return length ? 3 + length : 0;
}

// Each bit that is on adds a separator and one digit. Going from bold to underline, "\e[;4m" takes
// 5 bytes, while "\e[22;4m" takes 7.
int ResetSgrLength(uint8_t rendition) {
    int length = 3;
    for (const auto& code : kSgr)
        if (rendition & code.Bit)
            length += 2;
    return length;
}

enum class Vertical : uint8_t { None, Lf, Cud, Cuu };
enum class Horizontal : uint8_t { None, Cr, Bs, Cub, Cuf, Resend, CrCuf, CrResend };

// One way to make a move. It holds no distances: AppendMove works them out again from the far
// screen, so that screen must not change between planning and sending.
struct Plan {
    int Cost = INT_MAX;
    bool fCup = false;
    bool fWrap = false; // the next glyph wraps to the position
    bool fCr = false;   // a CR first (ends a pending wrap)
    Vertical V = Vertical::None;
    Horizontal H = Horizontal::None;
};

// Bytes to send the cells [from, to) of a row again; INT_MAX if one of them
// may not be.
int ResendCost(const OptScreen& far, int row, int from, int to, bool fUtf8, int limit) {
    // The caller passes as limit the cost it has to beat. This test bounds the scan before any
    // cell is read, but wider glyphs or control bytes can still bring the returned sum to the
    // limit or above.
    if (to - from >= limit)
        return INT_MAX; // at least a byte a cell: no cheaper than what is known
    int cost = 0;
    for (int c = from; c < to; c++) {
        const OptCell& cell = far.At(row, c);
        if (!Resendable(far, cell))
            return INT_MAX;
        cost += GlyphCost(cell.Glyph, fUtf8);
    }
    return cost;
}

// The cheapest way along one row from column `from` to `to`, the cursor's
// wrap not pending.
void PlanHorizontal(const OptScreen& far, int row, int from, int to, bool fUtf8, int& cost,
                    Horizontal& how) {
    cost = 0;
    how = Horizontal::None;
    if (to == from)
        return;
    // The first candidate is taken whatever it costs, and a later one must be strictly cheaper.
    // From column 5 to column 1, four BS and "\e[4D" both take 4 bytes, so BS stays.
    auto consider = [&](int c, Horizontal h) {
        if (c < cost || how == Horizontal::None) {
            cost = c;
            how = h;
        }
    };
    if (to == 0) {
        consider(1, Horizontal::Cr);
        return;
    }
    if (to < from) {
        consider(from - to, Horizontal::Bs);
        consider(CountCost(from - to), Horizontal::Cub);
        consider(1 + CountCost(to), Horizontal::CrCuf);
        // The limit is one less than the best cost so far because the CR takes a byte of its own.
        const int resend = ResendCost(far, row, 0, to, fUtf8, cost - 1);
        if (resend != INT_MAX)
            consider(1 + resend, Horizontal::CrResend);
    } else {
        consider(CountCost(to - from), Horizontal::Cuf);
        // The cells sent end at to - 1, so the last column is not written and the move leaves no
        // wrap pending.
        const int resend = ResendCost(far, row, from, to, fUtf8, cost);
        if (resend != INT_MAX)
            consider(resend, Horizontal::Resend);
    }
}

// CUP is the starting choice since it works from an unknown cursor; relative moves replace it only
// when strictly cheaper. From (9,20) to (10,22), CUP takes 8 bytes, LF with "\e[2C" takes 5, and
// LF with two one-byte cells sent again takes 3.
Plan Best(const OptScreen& far, int row, int column, bool fGlyphNext, bool fUtf8) {
    Plan best;
    best.fCup = true;
    best.Cost = CupCost(row, column);
    if (!far.fCursorKnown)
        return best;
    if (far.fPending) {
        // The row below must exist: on the bottom row the wrapping glyph would scroll the page.
        // Without a glyph to follow, the wrap would not happen, and the cursor would stay where it
        // is.
        if (fGlyphNext && far.Autowrap == Mode::On && column == 0 && row == far.Row + 1 &&
            far.Row + 1 < far.Rows) {
            Plan wrap;
            wrap.Cost = 0;
            wrap.fWrap = true;
            return wrap;
        }
    } else if (row == far.Row && column == far.Column) {
        // Cost 0 with no step set tells AppendMove that there is nothing to send. A pending wrap
        // does not reach this line, even on the right cell, because it still has to be ended.
        return Plan{0};
    }
    // From the cursor (after a CR when a wrap is pending, since terminals
    // disagree about what the other moves do then).
    for (int pass = 0; pass < 2; pass++) {
        // The first pass starts from the cursor as it stands, the second from column 0 after a CR.
        const bool fCr = pass == 1;
        if (far.fPending && !fCr)
            continue;
        const int startColumn = fCr ? 0 : far.Column;
        int cost = fCr ? 1 : 0;
        Vertical v = Vertical::None;
        const int dr = row - far.Row;
        if (dr > 0) {
            // LF only moves down here: the rows it leaves are above the
            // target, so none of them is the bottom row.
            if (dr <= CountCost(dr)) {
                // LF wins ties: up to four rows down it takes no more bytes than CUD ("\e[4B" is
                // 4), and from five on CUD is shorter. The column is kept, since the terminal is
                // taken to be in line feed without return.
                v = Vertical::Lf;
                cost += dr;
            } else {
                v = Vertical::Cud;
                cost += CountCost(dr);
            }
        } else if (dr < 0) {
            v = Vertical::Cuu;
            cost += CountCost(-dr);
        }
        int hCost;
        Horizontal h;
        // Planned on the target row, because the vertical move goes out first; cells sent again
        // must be those of that row.
        PlanHorizontal(far, row, startColumn, column, fUtf8, hCost, h);
        if (fCr && (h == Horizontal::Cr || h == Horizontal::CrCuf || h == Horizontal::CrResend))
            continue; // a second CR is never needed
        cost += hCost;
        if (cost < best.Cost) {
            best = Plan{cost};
            best.fCr = fCr;
            best.V = v;
            best.H = h;
        }
    }
    return best;
}

// The far cursor must already stand on (row, from), in the model as on the terminal, because Put
// writes at the model's cursor.
void AppendResend(std::string& out, OptScreen& far, int row, int from, int to, bool fUtf8) {
    for (int c = from; c < to; c++) {
        const uint32_t glyph = far.At(row, c).Glyph;
        AppendGlyph(out, glyph, fUtf8);
        far.Put(glyph);
    }
}

} // namespace

// Must count exactly the bytes AppendCup writes, as plans are compared by this number alone. (0,6)
// gives "\e[;7H", 5 bytes; (11,39) gives "\e[12;40H", 8 bytes.
int CupCost(int row, int column) {
    if (column == 0)
        return row == 0 ? 3 : 3 + Digits(row + 1);
    return 4 + (row == 0 ? 0 : Digits(row + 1)) + Digits(column + 1);
}

void AppendCup(std::string& out, int row, int column) {
    out += "\x1b[";
    if (row != 0)
        AppendNumber(out, row + 1);
    if (column != 0) {
        out += ';';
        AppendNumber(out, column + 1);
    }
    out += 'H';
}

void AppendCount(std::string& out, int n, char final) {
    out += "\x1b[";
    if (n != 1)
        AppendNumber(out, n);
    out += final;
}

int SgrCost(const OptScreen& far, uint8_t rendition) {
    if (far.RenditionFullyKnown() && far.Rendition == rendition)
        return 0; // the common case: nothing changes
    const int incremental = IncrementalSgrLength(far, rendition);
    if (incremental == 0)
        return 0;
    const int reset = ResetSgrLength(rendition);
    return incremental < reset ? incremental : reset;
}

void AppendSgr(std::string& out, OptScreen& far, uint8_t rendition) {
    if (far.RenditionFullyKnown() && far.Rendition == rendition)
        return; // the common case: nothing changes
    const int incremental = IncrementalSgrLength(far, rendition);
    if (incremental == 0)
        return;
    out += "\x1b[";
    // The same comparison as in SgrCost, so the bytes sent match the cost given. On a tie the
    // changed bits are named: dropping bold from bold and underline takes 5 bytes either way.
    if (incremental <= ResetSgrLength(rendition)) {
        bool fFirst = true;
        for (const auto& code : kSgr) {
            const bool fKnown = far.RenditionKnown & code.Bit;
            const bool fOn = rendition & code.Bit;
            if (fKnown && bool(far.Rendition & code.Bit) == fOn)
                continue;
            if (!fFirst)
                out += ';';
            out += fOn ? code.On : code.Off;
            fFirst = false;
        }
    } else {
        for (const auto& code : kSgr) {
            if (rendition & code.Bit) {
                out += ';';
                out += code.On;
            }
        }
    }
    out += 'm';
    // Bits skipped above were already known and right, and a reset settles them all, so both forms
    // leave the whole rendition known.
    far.Rendition = rendition;
    far.RenditionKnown = kAllRenditions;
}

namespace {

// The parameters of a DECCRA as they go: -1 for one left out; the count of
// those that go (up to the last one given).
int DeccraValues(const int (&rect)[6], int rows, int columns, int (&values)[8]) {
    // With rows and columns given as 0, these defaults match no one-based bottom or right edge, so
    // both are written out.
    const int defaults[6] = {1, 1, rows, columns, 1, 1};
    for (int& value : values)
        value = -1;
    // The rectangle carries no page numbers: the index steps over slot 4, the source page, and
    // slot 7, the target page, stays left out.
    for (int i = 0; i < 6; i++)
        values[i < 4 ? i : i + 1] = rect[i] == defaults[i] ? -1 : rect[i];
    int count = 8;
    while (count > 0 && values[count - 1] < 0)
        count--;
    return count;
}

} // namespace

int DeccraCost(int top, int left, int bottom, int right, int toTop, int toLeft, int rows,
               int columns) {
    int values[8];
    const int count =
        DeccraValues({top, left, bottom, right, toTop, toLeft}, rows, columns, values);
    // Parameters left out before the last one given still cost their separators. On a 24 x 80
    // page, copying the whole page to column 5 gives "\e[;;;;;;5$v": 4 fixed bytes, six separators
    // and one digit, 11 in all.
    int cost = 4 + (count > 0 ? count - 1 : 0); // CSI, $ v, the separators
    for (int i = 0; i < count; i++)
        cost += values[i] >= 0 ? Digits(values[i]) : 0;
    return cost;
}

void AppendDeccra(std::string& out, int top, int left, int bottom, int right, int toTop, int toLeft,
                  int rows, int columns) {
    int values[8];
    const int count =
        DeccraValues({top, left, bottom, right, toTop, toLeft}, rows, columns, values);
    out += "\x1b[";
    for (int i = 0; i < count; i++) {
        if (i > 0)
            out += ';';
        if (values[i] >= 0)
            AppendNumber(out, values[i]);
    }
    out += "$v";
}

// Has to write as many bytes as GlyphCost counts, including the third one after 0x13, or the plans
// built on those costs would be wrong.
void AppendGlyph(std::string& out, uint32_t glyph, bool fUtf8) {
    if (glyph < 0x20) {
        out += '\x1b';
        out += char(glyph);
        if (glyph == 0x13)
            out += '\x11';
    } else if (!fUtf8 || glyph < 0x80) {
        out += char(glyph);
    } else {
        AppendUtf8(out, glyph);
    }
}

int MoveCost(const OptScreen& far, int row, int column, bool fGlyphNext, bool fUtf8) {
    return Best(far, row, column, fGlyphNext, fUtf8).Cost;
}

void AppendMove(std::string& out, OptScreen& far, int row, int column, bool fGlyphNext,
                bool fUtf8) {
    const Plan plan = Best(far, row, column, fGlyphNext, fUtf8);
    // For a wrap the far screen is left untouched, its wrap still pending, so that the glyph
    // written next carries it to the new row.
    if (plan.fWrap || plan.Cost == 0)
        return;
    if (plan.fCup) {
        AppendCup(out, row, column);
    } else {
        if (plan.fCr)
            out += '\r';
        // Taken before far.Row is overwritten below; the vertical steps need the old row.
        const int dr = row - far.Row;
        switch (plan.V) {
        case Vertical::None:
            break;
        case Vertical::Lf:
            out.append(size_t(dr), '\n');
            break;
        case Vertical::Cud:
            AppendCount(out, dr, 'B');
            break;
        case Vertical::Cuu:
            AppendCount(out, -dr, 'A');
            break;
        }
        const int from = plan.fCr ? 0 : far.Column;
        // The model is put at the start of the horizontal move, on the target row, before any cell
        // is sent again; otherwise those cells would be recorded in the wrong place.
        far.Row = row;
        far.Column = from;
        far.fPending = false;
        switch (plan.H) {
        case Horizontal::None:
            break;
        case Horizontal::Cr:
            out += '\r';
            break;
        case Horizontal::Bs:
            out.append(size_t(from - column), '\b');
            break;
        case Horizontal::Cub:
            AppendCount(out, from - column, 'D');
            break;
        case Horizontal::Cuf:
            AppendCount(out, column - from, 'C');
            break;
        case Horizontal::Resend:
            AppendResend(out, far, row, from, column, fUtf8);
            break;
        case Horizontal::CrCuf:
            out += '\r';
            AppendCount(out, column, 'C');
            break;
        case Horizontal::CrResend:
            out += '\r';
            far.Column = 0;
            AppendResend(out, far, row, 0, column, fUtf8);
            break;
        }
    }
    // Covers CUP and the plain moves, which have not set the column yet. After CUP the cursor
    // becomes known even if it was not before.
    far.Row = row;
    far.Column = column;
    far.fPending = false;
    far.fCursorKnown = true;
}

} // namespace host::opt
