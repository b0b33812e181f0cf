// The screen model checked against a real far end: every stream of the corpus
// goes through the model and through xterm in VT420 mode, and the two must
// show the same characters, renditions, cursor and modes. Where xterm departs
// from the VT420, the case names what differs and why; the test then demands
// that exactly that differs, so a listing that no longer holds is noticed.
//
// Not compared, because xterm has no report of it: the bell count, and the
// PC-Term mode (xterm takes "\x1b[?1;0r" for a restore of saved private
// modes, which leaves nothing to see).
#include "support/vt420_model.h"
#include "support/xterm_far_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// What a case may list as differing.
enum Aspect : unsigned {
    // Each aspect is a bit of its own, so a case can join several with | and the test can collect
    // what it saw in one mask. CorpusAgrees walks the bits by shifting from 1 up to kPage, so a
    // new aspect needs the next free power of two and that loop's end has to move with it.
    kCells = 1,     // characters or renditions of some cell
    kCursor = 2,    // cursor position
    // Kept apart from kCursor because a pending wrap leaves the cursor on the last column: two
    // screens can report the same position and still put the next character in different places.
    kWrap = 4,      // pending wrap
    kRendition = 8, // rendition for the next character
    kModes = 16,    // cursor visibility, autowrap, keyboard lock
    kPage = 32,     // page size
};

// With departs left at 0 the two screens have to agree in full. The stream is a std::string, not a
// C string, because one case carries a NUL byte in the middle.
struct CorpusCase {
    const char* name;
    std::string stream;
    // A mask of Aspect bits, held to in both directions: a difference outside it fails the case,
    // and so does a listed bit that does not show up.
    unsigned departs = 0;         // aspects in which xterm departs from the VT420
    const char* reason = nullptr; // why
};

// The setup string the driver sends at connect, then a 24 x 80 page.
const std::string kSetup =
    "\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r\x1b[?25h\x1b[24t\x1b[80$|";

// A full page of distinct text with a few renditions, written the way the
// driver writes: a cursor move and a rendition per row, no write into the
// last cell (so nothing scrolls).
std::string Pattern(unsigned rows = 24, unsigned columns = 80) {
    // The second entry has no reset of its own: it gives plain bold because the row before it has
    // just sent \x1b[0m. The last three start with 0 for the same purpose, so reordering the list
    // changes what the rows look like.
    static const char* const renditions[] = {"\x1b[0m", "\x1b[1m", "\x1b[0;4m", "\x1b[0;7m",
                                             "\x1b[0;1;5m"};
    std::string out;
    for (unsigned r = 0; r < rows; r++) {
        // The sequence counts rows from 1, so r = 1 sends \x1b[2;1H. The move also ends the
        // pending wrap that the full row before it left behind.
        out += "\x1b[" + std::to_string(r + 1) + ";1H" + renditions[r % 5];
        // On a 24 x 80 page rows 0 to 22 get 80 characters and row 23 gets 79. The cursor then
        // rests on 24;80 with no wrap pending, which is where a stream appended to the pattern
        // begins.
        unsigned n = r + 1 == rows ? columns - 1 : columns;
        // The characters run from '!' to '~' and leave out the space, so an erased cell stands out
        // from a written one. Each row starts 7 further on: row 0 with '!', row 1 with '(', and
        // row 14 with '%', since 98 % 94 is 4. A copy that lands one row or a few columns off
        // therefore shows in the characters, not just in the renditions.
        for (unsigned c = 0; c < n; c++)
            out += char('!' + (r * 7 + c) % 94);
    }
    // Ends the last row's rendition, so that a case's own text starts plain. It does not move the
    // cursor.
    return out + "\x1b[0m";
}

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// The cases do not build on one another: each stream meets a new model and a freshly reset xterm,
// 24 x 80 and blank, and has to bring its own setup or pattern. It also has to end outside a
// sequence and use only what the model knows, or CorpusAgrees fails it.
std::vector<CorpusCase> Corpus() {
    // Laid out for 24 x 80. The cases on a 48 x 132 page set the size first and then call
    // Pattern(48, 132) themselves.
    const std::string pattern = Pattern();
    // An entry of just a name and a stream demands full agreement; a third and fourth value list a
    // departure and its reason. As an example of the arithmetic, ten characters from column 75
    // fill columns 75 to 80 with six and wrap four onto the next row; with autowrap off the last
    // four overwrite column 80 in turn, so of 0123456789 the 9 remains.
    return {
        // Setup and page size.
        {"setup string", kSetup + "hello"},
        {"setup string over old content", "junk\x1b[1;7m\x1b[?25l\x1b[?7l" + kSetup},
        {"page 25 x 80", kSetup + "\x1b[25t\x1b[80$|\x1b[25;1Hlast row\x1b[1;1Hfirst"},
        {"page 48 x 132", kSetup + "\x1b[48t\x1b[132$|\x1b[48;120Hcorner\x1b[1;130Hend"},
        {"page 144 x 132", kSetup + "\x1b[144t\x1b[132$|\x1b[144;1Hbottom\x1b[72;66Hmiddle"},
        {"page 36 x 80 and back to 24", kSetup + "\x1b[36t\x1b[10;1Hkept\x1b[24t"},
        {"DECSCPP keeps the page", "left\x1b[2;70Hxyz\x1b[132$|\x1b[2;130Hend"},
        {"DECCOLM reset erases and homes", "\x1b[132$|\x1b[1;100Hwide\x1b[5;5H\x1b[?3l"},
        {"DECCOLM reset on 80 columns erases too", "text\x1b[5;5H\x1b[?3l"},
        {"a smaller page with the cursor below it", "\x1b[36t\x1b[1;1Htop\x1b[30;5Hthirty\x1b[24t",
         kCells,
         "xterm shrinks its window from the top to keep the cursor's line in view; the VT420 keeps "
         "the "
         "top of the page"},

        // Cursor placement.
        {"CUP", "\x1b[24;80HZ\x1b[1;1HA\x1b[12;40HM\x1b[3;6H"},
        {"CUP defaults and limits", "\x1b[HA\x1b[;5HB\x1b[3HC\x1b[0;0HD\x1b[99;999HE"},
        {"DECTCEM hide", "ab\x1b[?25l"},
        {"DECTCEM hide and show", "\x1b[?25l\x1b[?25h"},
        {"KAM set", "\x1b[2h"},
        {"KAM set and reset", "\x1b[2h\x1b[2l"},
        {"PC-Term mode sequence", "\x1b[?1;0rtext"},

        // Renditions.
        {"SGR on and off one by one",
         "\x1b[1mB\x1b[4mU\x1b[5mK\x1b[7mR\x1b[22mb\x1b[24mu\x1b[25mk\x1b[27mr\x1b[1;7mQ\x1b[0mq"},
        {"SGR changes the driver makes", "\x1b[1ma\x1b[22mb\x1b[1;7mc\x1b[22;27md\x1b[1;5;7me\x1b["
                                         "25;27mf\x1b[22;24;7mg\x1b[1;4;5m"},
        {"SGR without parameters", "\x1b[1;4;5;7mA\x1b[mB"},

        // Text, autowrap and the last cell.
        {"text wraps", "\x1b[1;75H" + Repeat('w', 10)},
        {"last column leaves the wrap pending", "\x1b[1;78Habc"},
        {"a wrap on the bottom row scrolls", pattern + "\x1b[24;79Hxyz"},
        {"autowrap off overwrites the last column", "\x1b[?7l\x1b[1;75H0123456789\x1b[?7h", kWrap,
         "xterm sets its pending wrap when it writes the last column even with autowrap off"},
        {"the last cell of the page with autowrap off",
         pattern + "\x1b[1m\x1b[24;76HAAAA\x1b[?7lA\x1b[?7h", kWrap,
         "xterm sets its pending wrap when it writes the last column even with autowrap off; the "
         "VT420 "
         "sets it only with autowrap on"},
        {"and a glyph after it", pattern + "\x1b[24;76HAAAA\x1b[?7lA\x1b[?7hB",
         kCells | kCursor | kWrap,
         "xterm's pending wrap from the autowrap-off write makes B wrap and scroll the page; the "
         "VT420 "
         "overwrites the last cell"},
        {"a pending wrap across an autowrap-off write", "\x1b[1;80HZ\x1b[?7lY\x1b[?7hW",
         kCells | kCursor | kWrap,
         "xterm keeps the pending wrap across an autowrap-off write of the last column, so W "
         "wraps; on "
         "the VT420 that write ends the pending wrap and W overwrites the last column"},
        {"a string that ends on the last cell (the driver's form)",
         pattern + "\x1b[24;71H123456789\x1b[?7l0\x1b[?7h", kWrap,
         "xterm sets its pending wrap on the autowrap-off write of the last cell"},
        {"CUP after a pending wrap", "\x1b[1;80HZ\x1b[5;5HQ"},
        {"SGR keeps a pending wrap", "\x1b[1;80HZ\x1b[1mQ"},
        {"DECTCEM keeps a pending wrap", "\x1b[1;80HZ\x1b[?25lQ"},
        {"BEL keeps a pending wrap", "\x1b[1;80HZ\x07Q"},

        // Erases.
        {"EL 0 in a row", "\x1b[7m" + Repeat('x', 80) + "\x1b[0m\x1b[1;41H\x1b[0K"},
        {"EL 0 after a full row acts on the last column",
         "\x1b[3;1H" + Repeat('a', 80) + "\x1b[0K"},
        {"EL 0 with a rendition on", pattern + "\x1b[1;7m\x1b[6;11H\x1b[0K"},
        {"ED 2 keeps the cursor", pattern + "\x1b[5;5H\x1b[2J"},
        {"ED 2 after a full row", "\x1b[1;1H" + Repeat('a', 80) + "\x1b[2JQ"},

        // Line feeds.
        {"LF moves down", "ab\ncd\n\nef"},
        {"LF on the bottom row scrolls the page", pattern + "\x1b[24;13H\n\n\n"},
        {"LF after a full row", "\x1b[2;1H" + Repeat('b', 80) + "\nQ"},

        // DECFRA.
        {"DECFRA 17 copies", "\x1b[65;1;1;1;17$x"},
        {"DECFRA keeps the cursor", "\x1b[3;3H\x1b[1m\x1b[66;10;10;12;20$x"},
        {"DECFRA with each rendition", "\x1b[1m\x1b[49;1;1;1;10$x\x1b[0;4m\x1b[50;2;1;2;10$x\x1b[0;"
                                       "5m\x1b[51;3;1;3;10$x\x1b[0;7m\x1b[52;4;1;4;10$x"
                                       "\x1b[1;4;5;7m\x1b[53;5;1;5;10$x\x1b[0m"},
        {"DECFRA of blanks in reverse over the page",
         pattern + "\x1b[7m\x1b[32;1;1;24;80$x\x1b[0m"},
        {"DECFRA of blanks with underline on part of a row",
         pattern + "\x1b[0;4m\x1b[32;6;11;6;80$x"},
        {"DECFRA up to the last cell, then the last cell",
         pattern + "\x1b[1m\x1b[65;24;61;24;79$x\x1b[?7l\x1b[24;80HA\x1b[?7h", kWrap,
         "xterm sets its pending wrap on the autowrap-off write of the last cell"},
        {"DECFRA fill characters", "\x1b[0;1;1;1;10$x\x1b[31;2;1;2;10$x\x1b[32;3;1;3;10$x\x1b[126;"
                                   "4;1;4;10$x\x1b[127;5;1;5;10$x"
                                   "\x1b[128;6;1;6;10$x\x1b[159;7;1;7;10$x\x1b[160;8;1;8;10$x\x1b["
                                   "233;9;1;9;10$x\x1b[255;10;1;10;10$x"
                                   "\x1b[27;11;1;11;10$x\x1b[7;12;1;12;10$x"},
        {"the page cleared by a fill in a rendition",
         pattern + "\x1b[1m\x1b[32;1;1;24;80$x\x1b[1;1Hhome"},
        {"DECFRA clipped to the page", "\x1b[35;20;70;99;999$x"},
        {"DECFRA after a pending wrap", "\x1b[1;80HZ\x1b[65;5;5;5;5$xQ", kCells | kCursor | kWrap,
         "xterm keeps its pending wrap across DECFRA, so Q wraps; on the VT420 DECFRA ends it and "
         "Q "
         "overwrites the last column"},

        // DECCRA, with the scrolls the driver makes on a full page.
        {"DECCRA right by 5", pattern + "\x1b[1;1;24;75;;1;6;;$v\x1b[32;1;1;24;5$x"},
        {"DECCRA left by 3", pattern + "\x1b[3;11;11;51;;3;8;;$v\x1b[32;3;49;11;51$x"},
        {"DECCRA left by 3 off the edge", pattern + "\x1b[3;4;11;51;;3;1;;$v\x1b[32;3;49;11;51$x"},
        {"DECCRA right by 10 held at the last column",
         pattern + "\x1b[1;76;24;80;;1;80;;$v\x1b[32;1;76;24;80$x"},
        {"DECCRA up by 1", pattern + "\x1b[2;1;24;80;;1;1;;$v\x1b[32;24;1;24;80$x"},
        {"DECCRA up by 30", pattern + "\x1b[31;1;24;80;;1;1;;$v\x1b[32;1;1;24;80$x"},
        {"DECCRA down by 2", pattern + "\x1b[21;1;24;80;;23;1;;$v\x1b[32;21;1;22;80$x"},
        {"DECCRA overlapping by one column",
         pattern + "\x1b[5;10;8;30;;5;11;;$v\x1b[5;11;8;31;;5;10;;$v"},
        {"DECCRA overlapping by one row",
         pattern + "\x1b[5;1;10;80;;6;1;;$v\x1b[12;1;20;80;;11;1;;$v"},
        {"DECCRA up by 1 on a 48 x 132 page", kSetup + "\x1b[48t\x1b[132$|" + Pattern(48, 132) +
                                                  "\x1b[2;1;48;132;;1;1;;$v\x1b[32;48;1;48;132$x"},
        {"DECCRA right by 7 on a 48 x 132 page",
         kSetup + "\x1b[48t\x1b[132$|" + Pattern(48, 132) +
             "\x1b[10;50;30;125;;10;57;;$v\x1b[32;10;50;30;56$x"},
        {"DECCRA keeps the cursor", pattern + "\x1b[7;9H\x1b[1;1;3;3;;10;10;;$v"},
        {"DECCRA after a pending wrap", "\x1b[1;80HZ\x1b[1;1;1;1;;3;3;;$vQ",
         kCells | kCursor | kWrap,
         "xterm keeps its pending wrap across DECCRA, so Q wraps; on the VT420 DECCRA ends it and "
         "Q "
         "overwrites the last column"},

        // Glyphs.
        {"bytes from 0x80 up", "\x80\x81\x9f\xa0\xc7\xe9\xff"},
        {"DEL and NUL are ignored", "a\x7f"
                                    "b\0c"s},
        {"BEL shows nothing", "a\x07"
                              "b"},
        {"the monitor form",
         "AB\x1b\x07"
         "CD",
         kCells | kCursor,
         "xterm does not show control glyphs: it rings the bell and takes C as the escape's final"},
        {"the monitor form of DC3",
         "AB\x1b\x13\x11"
         "CD",
         kCells | kCursor,
         "xterm does not show control glyphs: it acts on DC3 and takes C as the escape's final"},
    };
}

// Each aspect that differs, described with both sides.
std::vector<std::pair<Aspect, std::string>> Differences(const vtmodel::Screen& model,
                                                        const xtermfe::Screen& xterm) {
    // An empty result means full agreement. An aspect can appear more than once, since three modes
    // share kModes, so the caller joins the entries into a mask and does not count them.
    std::vector<std::pair<Aspect, std::string>> out;
    // Takes numbers and flags alike; std::to_string turns a bool into 0 or 1, giving for example
    // "pending wrap: model 0, xterm 1".
    auto describe = [](const char* what, auto a, auto b) {
        return std::string(what) + ": model " + std::to_string(a) + ", xterm " + std::to_string(b);
    };
    // A size mismatch does not end the comparison: the cells and the cursor are still examined, so
    // the message shows what else went wrong with it.
    if (model.Rows() != xterm.rows || model.Columns() != xterm.columns)
        out.push_back({kPage, "page: model " + std::to_string(model.Rows()) + "x" +
                                  std::to_string(model.Columns()) + ", xterm " +
                                  std::to_string(xterm.rows) + "x" +
                                  std::to_string(xterm.columns)});
    std::string cells;
    unsigned shown = 0, differing = 0;
    // Runs to the larger page in both directions, so that cells present on one side alone are
    // compared too. With 24 rows against 36 it asks the smaller screen for rows 24 to 35, so both
    // At methods have to accept positions outside their own page.
    for (unsigned r = 0; r < std::max(model.Rows(), xterm.rows); r++)
        for (unsigned c = 0; c < std::max(model.Columns(), xterm.columns); c++) {
            const vtmodel::Cell& m = model.At(r, c);
            const xtermfe::Cell& x = xterm.At(r, c);
            if (m.ch == x.ch && m.rendition == x.rendition)
                continue;
            differing++;
            // The first eight cells are spelled out while differing goes on counting, so a page
            // that scrolled by a row gives one short message with the true total instead of well
            // over a thousand entries.
            if (shown++ < 8) {
                // Large enough even if the six numbers took their full 32 bits: that makes 74
                // characters.
                char line[128];
                // Positions are printed from 1, as the escape sequences count them, so r = 23, c =
                // 79 reads 24;80 and can be matched with the stream.
                snprintf(line, sizeof line, " %u;%u model 0x%02x/%x xterm 0x%02x/%x", r + 1, c + 1,
                         m.ch, m.rendition, x.ch, x.rendition);
                cells += line;
            }
        }
    if (differing)
        out.push_back(
            {kCells, std::to_string(differing) + " cells (row;column char/rendition):" + cells});
    if (model.CursorRow() != xterm.cursorRow || model.CursorColumn() != xterm.cursorColumn)
        out.push_back({kCursor, "cursor: model " + std::to_string(model.CursorRow() + 1) + ";" +
                                    std::to_string(model.CursorColumn() + 1) + ", xterm " +
                                    std::to_string(xterm.cursorRow + 1) + ";" +
                                    std::to_string(xterm.cursorColumn + 1)});
    if (model.WrapPending() != xterm.wrapPending)
        out.push_back({kWrap, describe("pending wrap", model.WrapPending(), xterm.wrapPending)});
    // The only trace of a rendition set after the last character, as in the case that ends with
    // \x1b[1;4;5m: no cell carries it.
    if (model.Rendition() != xterm.rendition)
        out.push_back({kRendition, describe("rendition", model.Rendition(), xterm.rendition)});
    // Cursor visibility, autowrap and keyboard lock report under one bit, so a case that listed
    // kModes would accept a difference in whichever of them; the text tells them apart.
    if (model.CursorVisible() != xterm.cursorVisible)
        out.push_back(
            {kModes, describe("cursor visible", model.CursorVisible(), xterm.cursorVisible)});
    if (model.Autowrap() != xterm.autowrap)
        out.push_back({kModes, describe("autowrap", model.Autowrap(), xterm.autowrap)});
    if (model.KeyboardLocked() != xterm.keyboardLocked)
        out.push_back(
            {kModes, describe("keyboard locked", model.KeyboardLocked(), xterm.keyboardLocked)});
    return out;
}

// The far end on its own, so that a fault in reading xterm back cannot hide
// behind the same fault in the model: known bytes, known cells.
TEST(ModelXterm, FarEndReadsBackWhatItShows) {
    // Names the programs that are not installed, empty when the far end can run. A machine without
    // them skips the test and does not fail it.
    std::string missing = xtermfe::MissingPrograms();
    if (!missing.empty())
        GTEST_SKIP() << missing << " not installed: no far end to read back";
    xtermfe::XtermFarEnd xterm;
    std::string error;
    ASSERT_TRUE(xterm.Start(&error)) << error;
    // A and B go to row 2, columns 3 and 4, bold and reverse; C follows plain and D underlined. Z
    // then lands on 24;80 blinking. Underline is switched on after Z, so it reaches the next
    // rendition but no cell, and the mode changes come last so that they do not affect the text.
    ASSERT_TRUE(xterm.Write(
        "\x1b[2;3H\x1b[1;7mAB\x1b[0mC\x1b[4mD\x1b[0m\x1b[24;1H\xe9\x1b[24;80H\x1b[5mZ\x1b[4m"
        "\x1b[?25l\x1b[2h\x1b[?7l",
        &error))
        << error;
    xtermfe::Screen screen;
    ASSERT_TRUE(xterm.Read(&screen, &error)) << error;
    SCOPED_TRACE(screen.Dump());
    EXPECT_EQ(screen.rows, 24u);
    EXPECT_EQ(screen.columns, 80u);
    // Rows and columns count from 0 here but from 1 in the stream, so \x1b[2;3H is {1, 2}. The
    // blanks at {1, 1} and {1, 6} catch a read that is off by a column at either end of the text.
    const struct {
        unsigned row, column;
        xtermfe::Cell cell;
    } cells[] = {
        {1, 1, {' ', 0}},
        {1, 2, {'A', xtermfe::kBold | xtermfe::kReverse}},
        {1, 3, {'B', xtermfe::kBold | xtermfe::kReverse}},
        {1, 4, {'C', 0}},
        {1, 5, {'D', xtermfe::kUnderline}},
        {1, 6, {' ', 0}},
        {23, 0, {0xe9, 0}},
        {23, 79, {'Z', xtermfe::kBlink}},
    };
    for (const auto& c : cells) {
        EXPECT_EQ(screen.At(c.row, c.column).ch, c.cell.ch) << c.row + 1 << ";" << c.column + 1;
        EXPECT_EQ(screen.At(c.row, c.column).rendition, c.cell.rendition)
            << c.row + 1 << ";" << c.column + 1;
    }
    // Counts cells that hold a character or a rendition, blanks with a rendition included. Six is
    // A, B, C, D, 0xe9 and Z; together with the table this rules out stray content elsewhere on
    // the page.
    size_t written = 0;
    for (const xtermfe::Cell& cell : screen.cells)
        written += cell.ch != ' ' || cell.rendition;
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(screen.cursorRow, 23u);
    EXPECT_EQ(screen.cursorColumn, 79u);
    // Z in column 80 set the pending wrap while autowrap was still on, and switching autowrap off
    // afterwards leaves it in place.
    EXPECT_TRUE(screen.wrapPending);
    EXPECT_FALSE(screen.cursorVisible);
    EXPECT_TRUE(screen.keyboardLocked);
    EXPECT_FALSE(screen.autowrap);
    EXPECT_EQ(screen.rendition, xtermfe::kBlink | xtermfe::kUnderline);

    // A reset brings back the state every case starts from, also after a
    // change of page size.
    ASSERT_TRUE(xterm.Write("\x1b[48t\x1b[132$|text", &error)) << error;
    // At this point the cursor is still hidden, the keyboard locked, autowrap off and blink with
    // underline on, besides the 48 x 132 page. The checks below thus see the reset undo each of
    // these.
    ASSERT_TRUE(xterm.Reset(&error)) << error;
    ASSERT_TRUE(xterm.Read(&screen, &error)) << error;
    EXPECT_EQ(screen.rows, 24u);
    EXPECT_EQ(screen.columns, 80u);
    // Compares with 1920 default cells, which checks the number of cells as well as their content;
    // it relies on a default Cell being what Read returns for a blank.
    EXPECT_EQ(screen.cells, std::vector<xtermfe::Cell>(24 * 80));
    EXPECT_EQ(screen.cursorRow, 0u);
    EXPECT_EQ(screen.cursorColumn, 0u);
    EXPECT_FALSE(screen.wrapPending);
    EXPECT_TRUE(screen.cursorVisible);
    EXPECT_FALSE(screen.keyboardLocked);
    EXPECT_TRUE(screen.autowrap);
    EXPECT_EQ(screen.rendition, 0);
}

TEST(ModelXterm, CorpusAgrees) {
    std::string missing = xtermfe::MissingPrograms();
    if (!missing.empty())
        GTEST_SKIP() << missing << " not installed: no far end to check the model against";
    // One xterm serves the whole corpus, with a Reset between cases taking the place of a new
    // start.
    xtermfe::XtermFarEnd xterm;
    std::string error;
    ASSERT_TRUE(xterm.Start(&error)) << error;

    unsigned agreed = 0, departed = 0;
    const std::vector<CorpusCase> corpus = Corpus();
    for (const CorpusCase& c : corpus) {
        // A new model per case is the counterpart of the Reset below: both sides have to start
        // from the same state, or a leftover would pass for a departure.
        vtmodel::Screen model;
        model.Feed(c.stream);
        xtermfe::Screen far;
        // These steps end the whole test on failure, since without a working far end the remaining
        // cases would have nothing to be compared with.
        ASSERT_TRUE(xterm.Reset(&error)) << c.name << ": " << error;
        ASSERT_TRUE(xterm.Write(c.stream, &error)) << c.name << ": " << error;
        ASSERT_TRUE(xterm.Read(&far, &error)) << c.name << ": " << error;

        SCOPED_TRACE(std::string(c.name) + ": \"" + vtmodel::Escape(c.stream) + "\"\n--- model:\n" +
                     model.Dump() + "--- xterm:\n" + far.Dump());
        // A sequence the model skipped could still leave matching screens, for instance when its
        // effect is invisible there, and would then count as agreement without having been tested.
        EXPECT_TRUE(model.Unknowns().empty()) << "the model did not understand the whole stream";
        EXPECT_FALSE(model.InSequence()) << "the stream ends inside a sequence";
        unsigned seen = 0;
        // Expectations, not assertions, so one run reports all differing aspects of a case and
        // goes on to the next. If a case lists kWrap and cells differ too, the kCells entry fails
        // here; if nothing differs, the loop below fails for aspect 4.
        for (const auto& [aspect, text] : Differences(model, far)) {
            seen |= aspect;
            EXPECT_TRUE(c.departs & aspect) << "xterm and the model disagree: " << text;
        }
        for (unsigned aspect = 1; aspect <= kPage; aspect <<= 1)
            EXPECT_TRUE(!(c.departs & aspect) || (seen & aspect))
                << "listed departure (aspect " << aspect << ") no longer shows: " << c.reason;
        (c.departs ? departed : agreed)++;
    }
    // The two counts follow what the cases list, not how their checks went: a case without
    // departures counts as agreeing even if an expectation above failed.
    std::printf("corpus: %zu cases, %u agree in every aspect, %u with listed departures\n",
                corpus.size(), agreed, departed);
}

} // namespace
