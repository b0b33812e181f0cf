// The VT420 screen model on its own: what a stream leaves on a small page.
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;
using vtmodel::Screen;

namespace {

// Lets a case spell its rows without padding: "ab" followed by eight blanks comes back as "ab",
// and a blank row comes back empty, which is what a missing row stands for. A written space at the
// end of a row therefore looks the same as an untouched cell. The string is taken by value, so the
// caller's row keeps its blanks.
std::string TrimRight(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Turns the renditions of one row into text, so that a mismatch can be read cell by cell. Bold and
// reverse together print as 9, and a row without renditions gives an empty string.
std::string RenditionRow(const Screen& screen, unsigned row) {
    std::string out;
    for (unsigned c = 0; c < screen.Columns(); c++) {
        uint8_t r = screen.At(row, c).rendition;
        // The zero test looks at the whole value and the mask only at the low four bits, which
        // keeps the index inside the sixteen digits.
        out += r ? "0123456789abcdef"[r & 0xF] : '.';
    }
    // Trailing dots go for the same reason as trailing blanks in the text: the expected strings
    // stop at the last cell with a rendition. Dots in front stay, since they give the position, as
    // in "...11".
    while (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

// Text rows given by their 1-based number; the rows between are blank.
std::vector<std::string> Rows(std::initializer_list<std::pair<unsigned, std::string>> rows) {
    std::vector<std::string> out;
    for (const auto& [number, text] : rows) {
        // Fills the gap with empty rows, so the pushed text lands at index number - 1. For 24 and
        // then 36, the 24 rows grow to 35 and "bottom" becomes the 36th. The numbers must start at
        // 1 and rise, because a smaller one would cut off rows already placed.
        out.resize(number - 1);
        out.push_back(text);
    }
    return out;
}

// One stream and the state it must leave. This is an aggregate filled by position, so the order of
// the fields matters to each entry of the table. A case that needs its own page size must also
// spell out wrapPending, which stands before it.
struct ScreenCase {
    const char* name;
    // A std::string and not a plain pointer, so that a stream can carry a NUL. Such a literal
    // needs the s suffix, or the conversion would stop at the NUL.
    std::string stream;
    std::vector<std::string>
        text; // rows from the top, trailing blanks left out; missing rows blank
    std::vector<std::string>
        renditions;       // a hex digit per cell, '.' for none; missing rows have none
    unsigned row, column; // cursor, 1-based as in CUP
    // While a wrap is pending the cursor still stands on the last column: ten glyphs on ten
    // columns give column 10 and true, not column 11.
    bool wrapPending = false;
    // Small enough that ten glyphs fill a row and a fourth line feed from the top scrolls.
    unsigned rows = 4, columns = 10; // page
};

// Compares the whole page, the cursor and the wrap state, and reports every
// difference with the stream and the model's dump.
void ExpectScreen(const ScreenCase& c, const Screen& screen) {
    // The trace is added to each failure reported until the function returns. The checks below are
    // EXPECT and not ASSERT, so one wrong row does not hide the others.
    SCOPED_TRACE(std::string(c.name) + ": \"" + vtmodel::Escape(c.stream) + "\"\n" + screen.Dump());
    for (unsigned r = 0; r < screen.Rows(); r++) {
        // A row the case leaves out must be blank, not merely unchecked, so stray output elsewhere
        // on the page fails too.
        std::string want = r < c.text.size() ? c.text[r] : "";
        EXPECT_EQ(TrimRight(screen.RowText(r)), want) << "text of row " << r + 1;
        std::string wantRendition = r < c.renditions.size() ? c.renditions[r] : "";
        EXPECT_EQ(RenditionRow(screen, r), wantRendition) << "renditions of row " << r + 1;
    }
    // The model counts rows and columns from 0 and the table from 1, as CUP does, hence the added
    // 1 here and for the column.
    EXPECT_EQ(screen.CursorRow() + 1, c.row) << "cursor row";
    EXPECT_EQ(screen.CursorColumn() + 1, c.column) << "cursor column";
    EXPECT_EQ(screen.WrapPending(), c.wrapPending) << "pending wrap";
    // A sequence the model did not understand fails the case even when the page happens to look
    // right.
    EXPECT_TRUE(screen.Unknowns().empty()) << "unknown sequences";
    EXPECT_FALSE(screen.InSequence()) << "a sequence left open";
}

// Both table tests run these, each on a new screen. In "0123456789ab" the 9 fills column 10 and
// leaves the wrap pending, the a first moves to row 2, column 1, and the b leaves the cursor at
// 2;3. Where something clears the pending wrap, the next glyph lands on column 10 instead and sets
// it again, so those cases expect true. Literals are split after a hex escape when the next
// character is itself a hex digit, as in "\x0b" before "c", since the escape would swallow it.
const ScreenCase kScreenCases[] = {
    // Text and the pending wrap of the last column.
    {"text", "hello", {"hello"}, {}, 1, 6},
    {"last column leaves the wrap pending", "0123456789", {"0123456789"}, {}, 1, 10, true},
    {"the next glyph wraps first", "0123456789ab", {"0123456789", "ab"}, {}, 2, 3},
    {"CUP clears the pending wrap", "0123456789\x1b[3;3HX", {"0123456789", "", "  X"}, {}, 3, 4},
    {"CR clears it", "0123456789\rX", {"X123456789"}, {}, 1, 2},
    {"EL acts at the old position", "\x1b[1;8Habc\x1b[K", {"       ab"}, {}, 1, 10},
    {"ED clears it: the next glyph overwrites the last column",
     "0123456789\x1b[2JZ",
     {"         Z"},
     {},
     1,
     10,
     true},
    {"LF keeps the column and clears it",
     "0123456789\nX",
     {"0123456789", "         X"},
     {},
     2,
     10,
     true},
    {"DECFRA clears it", "0123456789\x1b[42;3;1;3;2$xQ", {"012345678Q", "", "**"}, {}, 1, 10, true},
    {"DECCRA clears it",
     "0123456789\x1b[1;1;1;2;;3;1;;$vQ",
     {"012345678Q", "", "01"},
     {},
     1,
     10,
     true},
    {"SGR keeps it", "0123456789\x1b[1mQ", {"0123456789", "Q"}, {"", "1"}, 2, 2},
    {"DECTCEM keeps it", "0123456789\x1b[?25lQ", {"0123456789", "Q"}, {}, 2, 2},
    {"KAM and DECPCTERM keep it", "0123456789\x1b[2l\x1b[?1;0rQ", {"0123456789", "Q"}, {}, 2, 2},
    {"BEL keeps it", "0123456789\x07Q", {"0123456789", "Q"}, {}, 2, 2},
    {"autowrap off: the last column is overwritten",
     "\x1b[?7l0123456789AB",
     {"012345678B"},
     {},
     1,
     10},
    {"a write with autowrap off drops the pending wrap",
     "0123456789\x1b[?7lQ\x1b[?7hR",
     {"012345678R"},
     {},
     1,
     10,
     true},
    {"the last cell written with autowrap off does not scroll",
     "top\x1b[4;7HAAA\x1b[?7lA\x1b[?7hB",
     {"top", "", "", "      AAAB"},
     {},
     4,
     10,
     true},
    {"a wrap on the bottom row scrolls the page",
     "top\x1b[4;1H0123456789X",
     {"", "", "0123456789", "X"},
     {},
     4,
     2},
    {"LF on the bottom row scrolls the page",
     "top\x1b[1m\x1b[2;1Hsecond\x1b[4;1Hbot\n",
     {"second", "", "bot"},
     {"111111", "", "111"},
     4,
     4},
    {"LF, VT and FF move down one row",
     "a\nb\x0b"
     "c\x0c"
     "d",
     {"a", " b", "  c", "   d"},
     {},
     4,
     5},
    {"BS and HT", "abc\x08X\tY", {"abX     Y"}, {}, 1, 10},

    // Renditions.
    {"each SGR parameter",
     "\x1b[1;4mAB\x1b[22mC\x1b[24;5;7mD\x1b[25mE\x1b[27mF\x1b[0mG",
     {"ABCDEFG"},
     {"332c8"},
     1,
     8},
    {"SGR without parameters resets", "\x1b[1;7mA\x1b[mB\x1b[5m\x1b[;4mC", {"ABC"}, {"9.2"}, 1, 4},
    {"the rendition goes with the glyph, not the cell",
     "\x1b[7mabc\x1b[0m\x1b[1;2HX",
     {"aXc"},
     {"8.8"},
     1,
     3},

    // Erases lose renditions, whatever the current one.
    {"EL 0 from the cursor", "\x1b[7mabcdefghij\x1b[1;4H\x1b[0K", {"abc"}, {"888"}, 1, 4},
    {"EL 1 and EL 2",
     "abcdefghij\r\nabcdefghij\x1b[1;4H\x1b[1K\x1b[2;1H\x1b[2K",
     {"    efghij"},
     {},
     2,
     1},
    {"ED 2 keeps the cursor", "abc\x1b[7m\x1b[2;5H\x1b[2J", {}, {}, 2, 5},
    {"ED 0 and ED 1",
     "aaaa\r\nbbbb\r\ncccc\x1b[2;3H\x1b[J\x1b[1;2H\x1b[1J",
     {"  aa", "bb"},
     {},
     1,
     2},

    // DECFRA: the current rendition, the cursor unmoved, the page as the limit.
    {"DECFRA", "\x1b[2;2H\x1b[7m\x1b[65;1;3;2;5$x", {"  AAA", "  AAA"}, {"..888", "..888"}, 2, 2},
    {"DECFRA clipped to the page",
     "\x1b[35;3;8;9;99$x",
     {"", "", "       ###", "       ###"},
     {},
     1,
     1},
    {"DECFRA with defaults fills the page",
     "\x1b[43$x",
     {"++++++++++", "++++++++++", "++++++++++", "++++++++++"},
     {},
     1,
     1},
    {"DECFRA with an empty rectangle", "\x1b[43;3;1;2;4$x", {}, {}, 1, 1},
    {"DECFRA fill character 160", "\x1b[160;1;1;1;2$x", {"\xa0\xa0"}, {}, 1, 1},
    {"DECFRA fill character 255", "\x1b[255;1;1;1;2$x", {"\xff\xff"}, {}, 1, 1},
    {"DECFRA fill character 126", "\x1b[126;1;1;1;2$x", {"~~"}, {}, 1, 1},
    {"DECFRA ignores 31", "\x1b[31;1;1;1;2$x", {}, {}, 1, 1},
    {"DECFRA ignores 127", "\x1b[127;1;1;1;2$x", {}, {}, 1, 1},
    {"DECFRA ignores 128", "\x1b[128;1;1;1;2$x", {}, {}, 1, 1},
    {"DECFRA ignores 159", "\x1b[159;1;1;1;2$x", {}, {}, 1, 1},
    {"DECFRA ignores 256", "\x1b[256;1;1;1;2$x", {}, {}, 1, 1},
    {"DECFRA ignores a missing character", "\x1b[;1;1;1;2$x", {}, {}, 1, 1},
    {"an ignored DECFRA keeps the pending wrap",
     "0123456789\x1b[7;1;1;1;2$xQ",
     {"0123456789", "Q"},
     {},
     2,
     2},

    // DECCRA: characters and renditions, overlaps as if through a copy.
    {"DECCRA copies renditions",
     "\x1b[1mab\x1b[0m\x1b[1;1;1;2;;3;4;;$v",
     {"ab", "", "   ab"},
     {"11", "", "...11"},
     1,
     3},
    {"DECCRA overlapping to the right", "abcdef\x1b[1;1;1;6;;1;3;;$v", {"ababcdef"}, {}, 1, 7},
    {"DECCRA overlapping to the left", "abcdef\x1b[1;3;1;6;;1;1;;$v", {"cdefef"}, {}, 1, 7},
    {"DECCRA overlapping downwards",
     "a\r\nb\r\nc\x1b[1;1;3;1;;2;1;;$v",
     {"a", "a", "b", "c"},
     {},
     3,
     2},
    {"DECCRA overlapping upwards", "a\r\nb\r\nc\x1b[2;1;3;1;;1;1;;$v", {"b", "c", "c"}, {}, 3, 2},
    {"DECCRA off the page is lost", "abcdef\x1b[1;1;1;6;;1;8;;$v", {"abcdef abc"}, {}, 1, 7},
    {"DECCRA with page 1 given", "ab\x1b[1;1;1;2;1;2;1;1$v", {"ab", "ab"}, {}, 1, 3},

    // Modes.
    {"DECAWM reset and set", "\x1b[?7l0123456789\x1b[?7hX", {"012345678X"}, {}, 1, 10, true},
    {"DECSCPP 132 keeps the page",
     "abc\x1b[2;70Hxyz\x1b[132$|\x1b[2;130Hend",
     {"abc", std::string(69, ' ') + "xyz" + std::string(57, ' ') + "end"},
     {},
     2,
     132,
     true,
     24,
     80},
    {"DECSCPP 80 cuts the page",
     "\x1b[132$|\x1b[1;100Hxyz\x1b[1;75Habc\x1b[80$|",
     {std::string(74, ' ') + "abc"},
     {},
     1,
     78,
     false,
     24,
     132},
    {"DECCOLM reset erases and homes",
     "\x1b[132$|text\x1b[5;5H\x1b[?3l",
     {},
     {},
     1,
     1,
     false,
     24,
     132},
    {"DECSLPP keeps what fits",
     "\x1b[24;1Hlast\x1b[36t\x1b[36;1Hbottom",
     Rows({{24, "last"}, {36, "bottom"}}),
     {},
     36,
     7,
     false,
     24,
     80},

    // The monitor form shows control glyphs; the cell holds the byte value.
    {"monitor form",
     "a\x1b\x07"
     "b\x1b\x1b"
     "c\x1b\x13\x11"
     "d",
     {"a\x07"
      "b\x1b"
      "c\x13"
      "d"},
     {},
     1,
     8},
    {"monitor form with a rendition on the last column",
     "\x1b[1;9H\x1b[5mx\x1b\x0a",
     {"        x\x0a"},
     {"........44"},
     1,
     10,
     true},

    // High bytes are glyphs; DEL and NUL do nothing.
    {"bytes from 0x80 up", "\x80\x9f\xa0\xe9\xff", {"\x80\x9f\xa0\xe9\xff"}, {}, 1, 6},
    {"DEL and NUL are ignored",
     "a\x7f"
     "b\0c"s,
     {"abc"},
     {},
     1,
     4},
    {"C0 controls act inside a sequence", "\x1b[2\x07;3H", {}, {}, 2, 3},

    // CUP limits.
    {"CUP past the page stops at its edge", "\x1b[99;99H", {}, {}, 4, 10},
    {"CUP zero and empty parameters mean 1",
     "\x1b[2;2H\x1b[0;0HA\x1b[;5HB\x1b[3HC",
     {"A   B", "", "C"},
     {},
     3,
     2},
};

TEST(Vt420Model, Screens) {
    for (const ScreenCase& c : kScreenCases) {
        // A new screen for each case, so no mode, rendition or cursor carries over from the one
        // before.
        Screen screen(c.rows, c.columns);
        screen.Feed(c.stream);
        ExpectScreen(c, screen);
    }
}

// Bytes may arrive in any pieces: one byte at a time leaves the same page.
TEST(Vt420Model, PiecesMakeNoDifference) {
    for (const ScreenCase& c : kScreenCases) {
        Screen whole(c.rows, c.columns), pieces(c.rows, c.columns);
        whole.Feed(c.stream);
        // Going through the string and not a C pointer also feeds the NUL of the case that has
        // one. The view points at the loop variable, so it is good for this one call only.
        for (char b : c.stream)
            pieces.Feed(std::string_view(&b, 1));
        // The dump also holds the autowrap and cursor visibility, the current rendition and the
        // bell count, which ExpectScreen does not compare. ExpectScreen then ties the pieces to
        // the expected page, so two equally wrong screens would not pass.
        EXPECT_EQ(pieces.Dump(), whole.Dump()) << c.name;
        ExpectScreen(c, pieces);
    }
}

TEST(Vt420Model, Modes) {
    Screen screen;
    // The starting state comes first: the next stream has to move each of the four modes away from
    // it, and the one after that back, so that both directions are real changes.
    EXPECT_TRUE(screen.CursorVisible());
    EXPECT_TRUE(screen.Autowrap());
    EXPECT_FALSE(screen.KeyboardLocked());
    EXPECT_FALSE(screen.PcTerm());

    // DECTCEM off, KAM on, DECAWM off and DECPCTERM on, in one stream, so a mode that disturbed
    // another would show.
    screen.Feed("\x1b[?25l\x1b[2h\x1b[?7l\x1b[?1;0r");
    EXPECT_FALSE(screen.CursorVisible());
    EXPECT_TRUE(screen.KeyboardLocked());
    EXPECT_FALSE(screen.Autowrap());
    EXPECT_TRUE(screen.PcTerm());

    screen.Feed("\x1b[?25h\x1b[2l\x1b[?7h\x1b[?0r");
    EXPECT_TRUE(screen.CursorVisible());
    EXPECT_FALSE(screen.KeyboardLocked());
    EXPECT_TRUE(screen.Autowrap());
    EXPECT_FALSE(screen.PcTerm());

    // Both parameters of one SGR add up: bold and reverse are separate bits of the rendition.
    screen.Feed("\x1b[1;7m");
    EXPECT_EQ(screen.Rendition(), vtmodel::kBold | vtmodel::kReverse);
    EXPECT_TRUE(screen.Unknowns().empty()) << screen.Dump();
}

TEST(Vt420Model, PageSizes) {
    // Each stream starts from the default 24 by 80 page. The rows and columns are both checked, so
    // a change of one that disturbed the other would fail: 48 rows followed by 132 columns must
    // give 48 by 132. Streams that end at a default size first leave it, otherwise a sequence that
    // did nothing would pass.
    struct {
        const char* stream;
        unsigned rows, columns;
    } const cases[] = {
        {"\x1b[25t", 25, 80},
        {"\x1b[36t", 36, 80},
        {"\x1b[48t", 48, 80},
        {"\x1b[72t", 72, 80},
        {"\x1b[144t", 144, 80},
        {"\x1b[132$|", 24, 132},
        {"\x1b[48t\x1b[132$|", 48, 132},
        {"\x1b[132$|\x1b[0$|", 24, 80},
        {"\x1b[132$|\x1b[$|", 24, 80},
        {"\x1b[?3h", 24, 132},
        {"\x1b[72t\x1b[24t", 24, 80},
    };
    for (const auto& c : cases) {
        Screen screen;
        screen.Feed(c.stream);
        EXPECT_EQ(screen.Rows(), c.rows) << vtmodel::Escape(c.stream);
        EXPECT_EQ(screen.Columns(), c.columns) << vtmodel::Escape(c.stream);
        EXPECT_TRUE(screen.Unknowns().empty()) << screen.Dump();
    }
}

// The cursor stays on the page when the page gets smaller.
TEST(Vt420Model, SmallerPageHoldsTheCursor) {
    // Starts larger than the default, so that both dimensions can shrink below the cursor.
    Screen screen(36, 132);
    screen.Feed("\x1b[30;120H");
    // Row 30 is held at 24 and column 120 at 80, which are 23 and 79 when counted from 0.
    screen.Feed("\x1b[24t\x1b[80$|");
    EXPECT_EQ(screen.CursorRow(), 23u);
    EXPECT_EQ(screen.CursorColumn(), 79u);
    // Writing a glyph shows that the held position is a real cell of the smaller page, not just a
    // number that looks right.
    screen.Feed("X");
    EXPECT_EQ(screen.At(23, 79).ch, 'X');
}

TEST(Vt420Model, BellsAreCounted) {
    Screen screen;
    // Two bells ring between the glyphs and a third inside the SGR sequence. The third must ring
    // without ending the sequence, so bold is still set afterwards. The literal is split because b
    // would be read as part of the hex escape.
    screen.Feed("a\x07\x07"
                "b\x1b[1\x07m");
    EXPECT_EQ(screen.BellCount(), 3u);
    // A bell takes no cell: b stands right after a.
    EXPECT_EQ(screen.RowText(0).substr(0, 3), "ab ");
    EXPECT_EQ(screen.Rendition(), vtmodel::kBold);
    // The monitor form shows the bell's glyph and does not ring.
    screen.Feed("\x1b\x07");
    EXPECT_EQ(screen.BellCount(), 3u);
    // After "ab" the next free cell is index 2, and it holds the byte value of the control itself.
    EXPECT_EQ(screen.At(0, 2).ch, 0x07);
    EXPECT_EQ(screen.Count("MONITOR"), 1u);
}

TEST(Vt420Model, CountsNameTheFunctions) {
    Screen screen;
    // Each function occurs once, apart from text. TEXT counts glyphs, so "ab" gives 2, and the 17
    // cells filled by DECFRA and those copied by DECCRA add nothing to it.
    screen.Feed("\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r\x1b[24t\x1b[80$|"
                "\x1b[3;6Hab\x1b[65;1;1;1;17$x\x1b[1;1;1;5;;2;1;;$v\x1b[0K\n");
    const std::pair<const char*, size_t> expected[] = {
        {"DECCOLM", 1},   {"KAM", 1},     {"DECAWM", 1},  {"ED", 1},  {"SGR", 1},
        {"DECPCTERM", 1}, {"DECSLPP", 1}, {"DECSCPP", 1}, {"CUP", 1}, {"TEXT", 2},
        {"DECFRA", 1},    {"DECCRA", 1},  {"EL", 1},      {"LF", 1},
    };
    for (const auto& [name, count] : expected)
        EXPECT_EQ(screen.Count(name), count) << name;
    EXPECT_TRUE(screen.Unknowns().empty()) << screen.Dump();
}

// The mode resets at the end of the setup string are understood; origin
// mode and the page's margins bring the cursor home.
TEST(Vt420Model, SetupModeResetsAreUnderstood) {
    Screen screen;
    // The x at 5;7 takes the cursor away from home first, otherwise the check for home would pass
    // even if nothing had moved it.
    screen.Feed("\x1b[5;7Hx\x1b[4l\x1b[20l\x1b[?69l\x1b(B\x1b[?6l");
    EXPECT_EQ(screen.CursorRow(), 0u);
    EXPECT_EQ(screen.CursorColumn(), 0u);
    // DECSTBM without parameters means the whole page. The cursor is moved away again because the
    // step before left it at home.
    screen.Feed("\x1b[5;7H\x1b[r");
    EXPECT_EQ(screen.CursorRow(), 0u);
    EXPECT_EQ(screen.CursorColumn(), 0u);
    // The same margins written out for the default 24 rows, which makes the second DECSTBM counted
    // below. Margins that enclose only part of the page are among the unknown sequences of a later
    // test.
    screen.Feed("\x1b[5;7H\x1b[1;24r");
    EXPECT_EQ(screen.CursorRow(), 0u);
    const std::pair<const char*, size_t> expected[] = {
        {"IRM", 1}, {"LNM", 1}, {"DECVSSM", 1}, {"SCS", 1}, {"DECOM", 1}, {"DECSTBM", 2},
    };
    for (const auto& [name, count] : expected)
        EXPECT_EQ(screen.Count(name), count) << name;
    EXPECT_TRUE(screen.Unknowns().empty()) << screen.Dump();
}

// What the model does not understand is recorded whole, with its offset,
// and the bytes after it are read as usual.
// DECSC saves the cursor, its pending wrap and the rendition; DECRC puts
// them back (home and no rendition when nothing was saved).
TEST(Vt420Model, CursorSavedAndRestored) {
    Screen screen;
    // DECRC on a new screen, with nothing saved. The literal is split because the 8 would
    // otherwise belong to the hex escape.
    screen.Feed("\x1b"
                "8");
    EXPECT_EQ(screen.CursorRow(), 0u);
    // The x on column 80 leaves a wrap pending in reverse, and DECSC saves that. The SGR then
    // drops the rendition and the CUP moves the cursor and clears the wrap, so all three differ
    // from the saved state when DECRC runs.
    screen.Feed("\x1b[5;80H\x1b[7mx\x1b"
                "7\x1b[m\x1b[H\x1b"
                "8");
    EXPECT_EQ(screen.CursorRow(), 4u);
    EXPECT_EQ(screen.CursorColumn(), 79u);
    EXPECT_TRUE(screen.WrapPending());
    EXPECT_EQ(screen.Rendition(), vtmodel::kReverse);
    EXPECT_TRUE(screen.Unknowns().empty());
}

TEST(Vt420Model, UnknownSequencesAreRecorded) {
    // Each entry is exactly one sequence with its terminator, because the recorded bytes are
    // compared with the whole string. For the OSC the BEL is that terminator, and for the DCS it
    // is ESC and backslash.
    const std::string cases[] = {
        "\x1b[5n",               // DSR
        "\x1b[31m",              // colour
        "\x1b=",                 // DECKPAM
        "\x1b[?1049h",           // a private mode it does not keep
        "\x1b[4h",               // insert mode
        "\x1b[10t",              // no page length
        "\x1b[100$|",            // no page width
        "\x1b(0",                // a character set other than ASCII as G0
        "\x1b[2;10r",            // margins inside the page
        "\x1b[?6h",              // origin mode set
        "\x1b]0;title\x07",      // OSC
        "\x1bP1$r\x1b\\",        // DCS
        "\x1b[1:2m",             // sub-parameters
        "\x1b[1;1;1;2;;2;1;2$v", // DECCRA to another page
        "\x1b[?2;0r",            // DECPCTERM with no such first parameter
        "\x1b[3K",               // no such erase
        "\x05",                  // ENQ
        "\x0e",                  // SO
    };
    for (const std::string& seq : cases) {
        Screen screen;
        // Two glyphs in front make the expected offset 2 and not 0. As the sequence comes in a
        // separate call, this also shows that offsets count from the start of the stream and not
        // of the piece.
        screen.Feed("ab");
        screen.Feed(seq);
        // The Z must land on the third cell: the unknown sequence may neither print any of its
        // bytes nor move the cursor.
        screen.Feed("Z");
        SCOPED_TRACE(vtmodel::Escape(seq) + "\n" + screen.Dump());
        // ASSERT, because the lines below index the first entry and an empty list would have none.
        ASSERT_EQ(screen.Unknowns().size(), 1u);
        EXPECT_EQ(screen.Unknowns()[0].offset, 2u);
        EXPECT_EQ(screen.Unknowns()[0].bytes, seq);
        EXPECT_EQ(screen.At(0, 2).ch, 'Z');
        EXPECT_FALSE(screen.InSequence());
    }
}

// A sequence cut off by ESC, CAN or SUB is recorded as far as it went.
TEST(Vt420Model, CutSequencesAreRecorded) {
    // An ESC that cuts a sequence also starts the next one, so its CUP still acts and X lands on
    // column 4. CAN and SUB only end the sequence: they are not in the recorded bytes and leave no
    // glyph, so X lands on column 1.
    const struct {
        std::string stream, recorded, row;
    } cases[] = {
        {"\x1b[1;2\x1b[1;4HX", "\x1b[1;2", "   X"},
        {"\x1b[1;2\x18X", "\x1b[1;2", "X"},
        {"\x1b[1;2\x1aX", "\x1b[1;2", "X"},
        {"\x1b(\x18X", "\x1b(", "X"},
    };
    for (const auto& c : cases) {
        Screen screen;
        screen.Feed(c.stream);
        SCOPED_TRACE(vtmodel::Escape(c.stream) + "\n" + screen.Dump());
        // Exactly one record: the cut sequence is noted once and what follows it is understood.
        ASSERT_EQ(screen.Unknowns().size(), 1u);
        EXPECT_EQ(screen.Unknowns()[0].bytes, c.recorded);
        EXPECT_EQ(TrimRight(screen.RowText(0)), c.row);
    }
}

TEST(Vt420Model, OpenSequenceIsVisible) {
    Screen screen;
    // The piece ends in the middle of the parameters. The first one must survive until the next
    // call, where "5H" completes CUP 1;5, column 4 when counted from 0. Without that state "5H"
    // would be printed as text.
    screen.Feed("\x1b[1;");
    EXPECT_TRUE(screen.InSequence());
    screen.Feed("5H");
    EXPECT_FALSE(screen.InSequence());
    EXPECT_EQ(screen.CursorColumn(), 4u);
}

TEST(Vt420Model, DumpShowsStateTextRenditionsAndGlyphs) {
    Screen screen(4, 10);
    // The second ESC is drawn as a glyph in the monitor form, still in reverse. Z on column 10
    // leaves the wrap pending, and the last sequence is unknown. It starts at offset 34, the
    // number of bytes in front of it.
    screen.Feed("\x1b[2;1Hab\x1b[7mcd\x1b\x1b\x1b[0m\x1b[4;10HZ\x1b[?25l\x1b[9z");
    std::string dump = screen.Dump();
    // The exact layout matters, as failure messages elsewhere rely on it. Blank rows 1 and 3 are
    // left out, and row 4 has no rendition line because it has no renditions. The control glyph
    // shows as ~ in the text, and its column and real value follow on a line of their own.
    EXPECT_EQ(dump, "page 4x10, cursor 4;10, hidden, wrap pending, autowrap on, rendition 0x00, "
                    "bells 0, unknown 1\n"
                    "  unknown at 34: \"\\x1b[9z\"\n"
                    "  2 |abcd~|\n"
                    "    |..888|\n"
                    "    glyphs at 5:0x1b\n"
                    "  4 |         Z|\n");
}

TEST(Vt420Model, EscapeIsReadable) {
    // Printable characters stay as they are, backslash and quote get a backslash in front, and
    // control and high bytes become \x with two digits, so 0xe9 gives \xe9.
    EXPECT_EQ(vtmodel::Escape("\x1b[3;6Hok\\\"\x07\xe9"), "\\x1b[3;6Hok\\\\\\\"\\x07\\xe9");
}

} // namespace
