// The line optimizer: the bytes it sends for a write must leave the far
// terminal exactly as the write's own bytes would (the VT420 screen model fed
// each stream compared after every write: cells, renditions, cursor, pending
// wrap, modes), and take the cheaper forms where it knows enough.
#include "host/optimizer.h"
#include "support/host_optimizer_pair.h"
#include "support/host_pd.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace optimizertest;
using vtmodel::Escape;

// ------------------------------------------------------------ rules by case

struct Case {
    const char* name;
    std::string scene;    // a write that sets the scene (after the setup)
    std::string write;    // the write under test
    std::string expected; // what the optimizer sends for it
};

// The scene after the setup, then the write: the optimizer's bytes for the
// write are the expected ones and leave the same terminal. Returns them.
std::string ExpectCase(const Case& c) {
    Pair pair(24, 80);
    pair.Write(kSetup);
    pair.Write(c.scene);
    EXPECT_TRUE(SameTerminal(pair.want, pair.got)) << "after the scene";
    const std::string out = pair.Write(c.write);
    EXPECT_EQ(Escape(out), Escape(c.expected));
    EXPECT_TRUE(SameTerminal(pair.want, pair.got));
    return out;
}

TEST(LineOptimizer, EachRuleTakesTheCheapestBytesAndLeavesTheSameTerminal) {
    const Case cases[] = {
        // Cursor moves.
        {"the next row's first column by CR LF", "\x1b[5;1Habc", "\x1b[6;1Hx", "\n\rx"},
        {"one cell on by sending the blank again", "\x1b[5;1Habc", "\x1b[5;5Hx", " x"},
        {"several cells on by CUF", "\x1b[5;1Habc", "\x1b[5;12Hx", "\x1b[8Cx"},
        {"back to the row's start by CR", "\x1b[5;1Hhello", "\x1b[5;1HH", "\rH"},
        {"a few cells back by BS", "\x1b[5;1Hhello", "\x1b[5;4HL", "\b\bL"},
        {"up by CUU", "\x1b[9;1Habc", "\x1b[5;4Hx", "\x1b[4Ax"},
        {"far away by CUP", "\x1b[2;1Habc", "\x1b[20;40Hx", "\x1b[20;40Hx"},
        {"to the first row by the shortest CUP", "\x1b[20;40Habc", "\x1b[1;7Hx", "\x1b[;7Hx"},
        // Line feeds at the bottom.
        {"LF down to the bottom row, which it may reach", "\x1b[23;1Ha", "\x1b[24;1Hb", "\n\rb"},
        {"never LF from the bottom row to move", "\x1b[24;1Ha", "\x1b[1;1Hb", "\x1b[Hb"},
        {"a scroll keeps its LF, cells follow", "\x1b[24;5Hab", "\x1b[24;1H\nxy", "\n\rxy"},
        // Pending wrap at the last column.
        {"a pending wrap carries the next row's first glyph", "\x1b[3;80Hx", "\x1b[4;1Hy", "y"},
        {"from a pending wrap only CR or CUP", "\x1b[3;80Hx", "\x1b[3;1Hz", "\rz"},
        {"a write may end with its wrap pending", "", "\x1b[3;79Hab", "\x1b[3;79Hab"},
        {"a pending wrap kept by the glyph sent again", "\x1b[3;80Hx", "\x1b[3;1Hq\x1b[3;80Hx",
         "\rq\x1b[78Cx"},
        // Renditions.
        {"the move before the rendition when that sends a known blank",
         "\x1b[2;1H\x1b[7mab\x1b[27mcd", "\x1b[2;6H\x1b[7mX\x1b[27m", " \x1b[7mX\x1b[m"},
        {"no cell sent again across another rendition", "\x1b[2;1Ha\x1b[7mbcd\x1b[27m",
         "\x1b[2;1HA\x1b[2;5HE", "\rA\x1b[3CE"},
        {"the shorter SGR: a reset and what stays on", "\x1b[1m\x1b[4m\x1b[7m", "\x1b[24m\x1b[27m",
         "\x1b[;1m"},
        {"the shorter SGR: just what changes", "\x1b[1m\x1b[4m\x1b[7m", "\x1b[24m", "\x1b[24m"},
        {"cells in their own rendition, the current one put back", "", "\x1b[5;1H\x1b[1mB\x1b[22m",
         "\x1b[5H\x1b[1mB\x1b[m"},
        // A cursor that comes back: saved and restored.
        {"a status line written with the cursor staying in the text", "\x1b[13;6Htext",
         "\x1b[24;70H12,5\x1b[13;10H",
         "\x1b"
         "7\x1b[24;70H12,5\x1b"
         "8"},
        {"the rendition comes back with it", "\x1b[1m\x1b[13;6Htext",
         "\x1b[24;70H\x1b[7m12,5\x1b[27m\x1b[13;10H",
         "\x1b"
         "7\x1b[24;70H\x1b[7m12,5\x1b"
         "8"},
        {"not once the input saves a cursor itself",
         "\x1b"
         "7\x1b[0m\x1b[2J\x1b[13;6Htext",
         "\x1b[24;70H12,5\x1b[13;10H", "\x1b[24;70H12,5\x1b[13;10H"},
        // Cells that hold a wide character's stand-in are sent like any other.
        {"a wide character's stand-in sent again to move", "\x1b[3;1Ha? b", "\x1b[3;1HX\x1b[3;4HY",
         "\rX? Y"},
        // The last cell of the page.
        {"the page's last cell with autowrap off", "", "\x1b[24;80H\x1b[?7lZ\x1b[?7h",
         "\x1b[24;80H\x1b[?7lZ\x1b[?7h"},
        {"the page's last cell reached by the wrap of the row above", "\x1b[23;80Hq",
         "\x1b[24;1H" + std::string(79, 'w') + "\x1b[?7lZ\x1b[?7h",
         std::string(79, 'w') + "\x1b[?7lZ\x1b[?7h"},
        // Blanks.
        {"the rest of a row by EL", "\x1b[5;1Hhello world", "\x1b[5;6H\x1b[0K", "\x1b[6D\x1b[K"},
        {"a few blanks as blanks", "\x1b[5;1Hhello world", "\x1b[5;9H  ", "\b\b\b  "},
        {"a long run of blanks inside a row by ECH", "\x1b[5;1H" + std::string(30, 'a'),
         "\x1b[5;1Hx" + std::string(20, ' ') + "y", "\rx\x1b[20X\x1b[20Cy"},
        {"the rest of a row by EL from where the cursor is, on blanks already there",
         "\x1b[5;1H    for (x)", "\x1b[5;1H}\x1b[0K", "\r}\x1b[K"},
        {"ECH from where the cursor is, on blanks already there", "\x1b[5;1Ha    bcdefgh Z",
         "\x1b[5;1HA\x1b[12X", "\rA\x1b[12X"},
        {"not ECH for a long run of blanks where only its first needs sending",
         "\x1b[5;1Hab\x1b[5;40HZ", "\x1b[5;2H" + std::string(38, ' ') + "Y", "\ra \x1b[37CY"},
        {"EL rather than blanks the cursor would have to come back over", "\x1b[5;1Hhello world",
         "\x1b[5;1Hhello wor\x1b[0K", "\b\b\x1b[K"},
        {"blanks already there cost nothing", "\x1b[5;1Habc", "\x1b[6;1H\x1b[K\x1b[7;1H\x1b[K",
         "\n\n\r"},
        // Fills.
        {"a short fill as glyphs, the cursor back where the fill left it", "",
         "\x1b[7m\x1b[32;5;1;5;4$x\x1b[27m", "\x1b[5H\x1b[7m    \x1b[H\x1b[m"},
        {"a large fill by DECFRA with its defaults left out", "",
         "\x1b[7m\x1b[32;1;1;24;80$x\x1b[27m", "\x1b[7m\x1b[32$x\x1b[m"},
        {"a fill of what is there already: only the cell that differs, by cells sent again",
         "\x1b[7m\x1b[42;1;1;24;80$x\x1b[27m\x1b[H",
         "\x1b[7m\x1b[42;1;1;24;80$x\x1b[27m\x1b[3;4H\x1b[7mz\x1b[27m\x1b[H",
         "\x1b[7m\n\n***z\x1b[H\x1b[m"},
        // Copies.
        {"a copy up by DECCRA with its defaults left out", "\x1b[2;1Hab", "\x1b[2;1;24;80;;1;1;;$v",
         "\x1b[2$v"},
        {"a copy down", "\x1b[2;1Hab", "\x1b[1;1;23;80;;2;1;;$v", "\x1b[;;23;;;2$v"},
        {"a copy inside the page keeps what it needs", "\x1b[2;1Hab", "\x1b[3;5;10;20;;4;6;;$v",
         "\x1b[3;5;10;20;;4;6$v"},
        {"a copy of nothing as it came", "\x1b[2;1Hab", "\x1b[5;1;4;80;;1;1;;$v",
         "\x1b[5;1;4;80;;1;1;;$v"},
        // The rest of the page.
        {"rows left to clear below the text by one ED", "\x1b[5;1Habc\x1b[6;1Hdef\x1b[7;1Hghi",
         "\x1b[5;4H\x1b[0K\x1b[6;1H\x1b[0K\x1b[7;1H\x1b[0K\x1b[5;4H", "\x1b[2A\x1b[J"},
        {"a prompt over rows to clear: the ED after it first",
         "\x1b[5;1Habc\x1b[6;1Hdef\x1b[7;1Hghi",
         "\x1b[1;1Hprompt$ \x1b[0K\x1b[5;1H\x1b[0K\x1b[6;1H\x1b[0K\x1b[7;1H\x1b[0K\x1b[1;9H",
         "\x1b[;8H\x1b[J\rprompt$ "},
        {"one row to clear by EL", "\x1b[5;1Habc\x1b[6;1Hdef", "\x1b[6;1H\x1b[0K", "\r\x1b[K"},
        // Cursor visibility only where the end state differs.
        {"hidden and shown within a write: nothing", "", "\x1b[?25l\x1b[5;1Hx\x1b[?25h\x1b[1;1H",
         "\x1b[5Hx\x1b[H"},
        {"hidden at the end of a write", "", "\x1b[?25l\x1b[5;1Hx\x1b[1;1H",
         "\x1b[5Hx\x1b[H\x1b[?25l"},
        // Controls that do not touch the screen.
        {"a bell stays", "", "\x07", "\x07"},
        {"the keyboard modes pass", "", "\x1b[2l\x1b[?1;0r", "\x1b[2l\x1b[?1;0r"},
        // The modes the connect resets are what the stage takes the terminal
        // to be in: the page it knows stays known.
        {"insert and new-line mode reset and G0 as ASCII keep the page", "\x1b[5;1Habc",
         "\x1b[4l\x1b[20l\x1b(B\x1b[5;4Hd", "\x1b[4l\x1b[20l\x1b(Bd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = ExpectCase(c);
        EXPECT_LE(out.size(), c.write.size());
    }
}

// A blank with neither underline nor reverse looks the same whatever its
// bold and blink bits: such a blank in the far terminal may stand for one in
// another rendition, so that a plain blank between bold words costs one
// space rather than a move over it. Underline and reverse show on a blank
// and are kept exact.
TEST(LineOptimizer, ABlankThatLooksTheSameInTheCurrentRenditionStandsForAnother) {
    const Case cases[] = {
        {"a plain blank between bold words sent as a space", "\x1b[1m\x1b[5;1Hab", "\x1b[5;4Hcd",
         " cd"},
        {"the same between blinking words", "\x1b[5m\x1b[5;1Hab", "\x1b[5;4Hcd", " cd"},
        {"and between bold blinking ones", "\x1b[1;5m\x1b[5;1Hab", "\x1b[5;4Hcd", " cd"},
        {"not between underlined words: the blank would gain an underline", "\x1b[4m\x1b[5;1Hab",
         "\x1b[5;4Hcd", "\x1b[Ccd"},
        {"nor between reverse words", "\x1b[1;7m\x1b[5;1Hab", "\x1b[5;4Hcd", "\x1b[Ccd"},
        {"a plain blank written over one in bold: nothing to change", "\x1b[1m\x1b[5;1Hab",
         "\x1b[22m \x1b[1mc", " c"},
        {"a bold blank written over a plain one: nothing to change", "\x1b[5;1Hab",
         "\x1b[1m \x1b[22m", " "},
        {"an underlined blank over a plain one is sent", "\x1b[5;1Hab", "\x1b[4m \x1b[24m",
         "\x1b[4m \x1b[m"},
        {"a blinking fill of blanks over blanks: nothing at all", "",
         "\x1b[5m\x1b[32;5;1;10;80$x\x1b[25m", ""},
        {"a reverse fill of blanks over blanks is sent", "", "\x1b[7m\x1b[32;5;1;10;80$x\x1b[27m",
         "\x1b[7m\x1b[32;5;;10$x\x1b[m"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCase(c);
    }
}

// What the driver sends after a blank has stood in for another never shows
// the difference: it copies cells with their renditions (DECCRA), erases
// (erased cells take no rendition), fills and writes glyphs in the
// rendition in force, never in a cell's own, and scrolls. Through all of it
// the two terminals differ at most in the bold and blink bits of blanks
// that show neither underline nor reverse.
TEST(LineOptimizer, ABlankThatStoodInForAnotherStaysAlikeThroughWhatFollows) {
    Pair pair(24, 80);
    pair.Write(kSetup);
    pair.Write("\x1b[1m\x1b[5;1Hab\x1b[5;4Hcd");
    // The far blank is bold where the input's is plain: the rule at work.
    ASSERT_EQ(pair.want.At(4, 2).rendition, 0);
    ASSERT_EQ(pair.got.At(4, 2).rendition, vtmodel::kBold);
    const char* const writes[] = {
        "\x1b[5;1;5;80;;10;1;;$v",     // copied with its rendition
        "\x1b[5;1;5;80;;11;2;;$v",     // and again, one column on
        "\x1b[22m\x1b[10;3Hx\x1b[1m",  // a glyph over the copy, in the rendition in force
        "\x1b[11;4H\x1b[4m\x1b[Xy",    // erased, then written underlined
        "\x1b[24m\x1b[5;3H\x1b[K",     // the row's rest erased
        "\x1b[7m\x1b[32;10;1;11;80$x", // filled in reverse over the copies
        "\x1b[27m\x1b[42;10;3;10;3$x", // and with a glyph in bold
        "\x1b[24;1H\n\x1b[24;1Hend",   // a scroll carries the rows up
    };
    for (const char* write : writes) {
        SCOPED_TRACE(Escape(write));
        pair.Write(write);
        EXPECT_TRUE(SameTerminal(pair.want, pair.got));
        for (unsigned r = 0; r < pair.want.Rows(); r++)
            for (unsigned c = 0; c < pair.want.Columns(); c++) {
                const vtmodel::Cell a = pair.want.At(r, c), b = pair.got.At(r, c);
                if (a == b)
                    continue;
                EXPECT_EQ(a.ch, ' ') << "cell " << r + 1 << ";" << c + 1;
                EXPECT_EQ(a.rendition & (vtmodel::kUnderline | vtmodel::kReverse), 0);
                EXPECT_EQ(b.rendition & (vtmodel::kUnderline | vtmodel::kReverse), 0);
            }
    }
}

// A row the terminal shows already on another row (a program repainting
// after a jump) is copied there by DECCRA where that is shorter than its
// cells; rows that move together go in one copy, and a row whose source an
// earlier copy changed is written.
TEST(LineOptimizer, ARowShownElsewhereIsCopiedWhereThatIsShorter) {
    const std::string a = "static int step4(const int *table, size_t n)";
    const std::string b = "    for (size_t i = 0; i < n; i++) total += i;";
    const std::string c = "/* step 5: fold the table into a running total */";
    auto at = [](int row, const std::string& text) {
        return "\x1b[" + std::to_string(row) + ";1H" + text + "\x1b[0K";
    };
    const Case cases[] = {
        {"one row", at(3, a), at(10, a), "\x1b[3;;3;;;10$v\x1b[7B"},
        {"rows moving down together in one copy", at(2, a) + at(3, b) + at(4, c),
         at(3, a) + at(4, b) + at(5, c), "\x1b[2;;4;;;3$v\n"},
        {"rows moving up together in one copy", at(6, a) + at(7, b) + at(8, c),
         at(1, a) + at(2, b) + at(3, c), "\x1b[6;;8$v\x1b[5A"},
        {"a row too short to be worth a copy", at(3, "short"), at(10, "short"), "\x1b[10Hshort"},
        {"two rows changing places: one copied, the other written", at(2, a) + at(3, b),
         at(2, b) + at(3, a), "\x1b[3;;3;;;2$v\r" + a + "\x1b[K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectCase(c);
    }
    // A terminal without rectangle functions gets the cells.
    host::LineOptimizerOptions options;
    options.fRectangles = false;
    Pair pair(24, 80, options);
    pair.Write(kSetup);
    pair.Write(at(3, a));
    EXPECT_EQ(pair.Write(at(10, a)).find("$v"), std::string::npos);
    EXPECT_TRUE(SameTerminal(pair.want, pair.got));
}

// A far terminal whose window is larger than the page (a modern terminal
// kept to the page by margins) takes its own last row and column for a
// DECCRA's defaults, and erases its own rows below the page with an ED: the
// copies keep the page's edges spelled out, the rows below the page are
// never copied into it, and rows are cleared one by one.
TEST(LineOptimizer, AWindowLargerThanThePageGetsNothingThatReachesPastIt) {
    const std::string a = "static int step4(const int *table, size_t n)";
    host::LineOptimizerOptions options;
    options.fScreenIsPage = false;
    const Case cases[] = {
        {"the page copied up a row", "\x1b[2;1Hab\x1b[24;1Hlast", "\x1b[2;1;24;80;;1;1;;$v",
         "\x1b[2;;24;80$v"},
        {"a row copied elsewhere", "\x1b[3;1H" + a + "\x1b[0K", "\x1b[10;1H" + a + "\x1b[0K",
         "\x1b[3;;3;80;;10$v\x1b[7B"},
        {"rows cleared below the text", "\x1b[5;1Habc\x1b[6;1Hdef\x1b[7;1Hghi",
         "\x1b[5;4H\x1b[0K\x1b[6;1H\x1b[0K\x1b[7;1H\x1b[0K\x1b[5;4H", "\x1b[6H   \n\r   \x1b[2A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(24, 80, options, 30, 100);
        pair.Write(kSetup);
        // What lies below the page shows there too (put there behind the
        // optimizer's back, the cursor brought home again as it knows it).
        pair.want.Feed("\x1b[25;1Hbelow the page\x1b[H");
        pair.got.Feed("\x1b[25;1Hbelow the page\x1b[H");
        pair.Write(c.scene);
        const std::string out = pair.Write(c.write);
        EXPECT_EQ(Escape(out), Escape(c.expected));
        for (unsigned row = 0; row < 30; row++)
            EXPECT_EQ(pair.got.RowText(row), pair.want.RowText(row)) << "row " << row + 1;
    }
}

// Screens of a few distinct rows, in bold, plain and reverse, shuffled from
// write to write (some rows changed a little, some cut short, sometimes a
// scroll or a cell in the last column between): whatever is copied from
// where, every write leaves the terminal as the input's bytes do.
TEST(LineOptimizer, RowsShuffledWriteByWriteLeaveTheSameTerminal) {
    size_t copies = 0;
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const bool fWide = seed % 3 == 0;
        const unsigned rows = fWide ? 48 : 24, columns = fWide ? 132 : 80;
        std::vector<std::string> texts;
        for (int i = 0; i < 6; i++) {
            std::string text;
            const unsigned n = 10 + unsigned(rng() % (columns - 10));
            for (unsigned k = 0; k < n; k++)
                text += char(rng() % 5 == 0 ? ' ' : 'a' + rng() % 26);
            texts.push_back(text);
        }
        static const char* const kSgr[] = {"\x1b[1m", "\x1b[0m", "\x1b[7m", "\x1b[1;4m"};
        Pair pair(rows, columns);
        pair.Write(kSetup + (fWide ? "\x1b[48t\x1b[132$|\x1b[2J" : ""));
        for (int w = 0; w < 30; w++) {
            std::string write = rng() % 2 ? "\x1b[?25l" : "";
            for (unsigned r = 1; r <= rows; r++) {
                if (rng() % 4 == 0)
                    continue; // the row stays
                std::string text = texts[rng() % texts.size()];
                if (rng() % 8 == 0)
                    text[rng() % text.size()] = '#';
                if (rng() % 8 == 0)
                    text.resize(rng() % text.size());
                write += "\x1b[" + std::to_string(r) + ";1H" + kSgr[(r + unsigned(w)) % 4] + text +
                         "\x1b[0K";
            }
            if (rng() % 5 == 0)
                write += "\x1b[" + std::to_string(rows) + ";1H\n";
            if (rng() % 5 == 0)
                write += "\x1b[3;" + std::to_string(columns) + "Hz";
            write += "\x1b[" + std::to_string(1 + rng() % rows) + ";1H\x1b[?25h";
            const std::string out = pair.Write(write);
            for (size_t at = out.find("$v"); at != std::string::npos; at = out.find("$v", at + 1))
                copies++;
            ASSERT_TRUE(SameTerminal(pair.want, pair.got))
                << "after write " << w << " \"" << Escape(write) << "\", sent \"" << Escape(out)
                << "\"";
        }
    }
    EXPECT_GT(copies, 0u);
}

// A far window wider than the page wraps at its own edge: after the page's
// last column the cursor is beside the page, so the next row is reached by
// an explicit move, never by a wrap the terminal would not make there.
TEST(LineOptimizer, AWiderWindowIsNeverLeftToWrapAtThePagesEdge) {
    const struct {
        int windowColumns;
        const char* expected;
    } cases[] = {
        {0, "y"},          // as wide as the page: the pending wrap carries the glyph
        {80, "y"},         // the same, said
        {100, "\x1b[4Hy"}, // wider: the row's start addressed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowColumns);
        Pair pair(24, 80);
        pair.optimizer.SetWindowColumns(c.windowColumns);
        pair.Write(kSetup);
        pair.Write("\x1b[3;80Hx");
        EXPECT_EQ(Escape(pair.Write("\x1b[4;1Hy")), Escape(c.expected));
    }
}

// A DECFRA's length grows with its coordinates: the same small fill is sent
// as glyphs near the bottom right and as DECFRA at the top left only where
// that is shorter.
TEST(LineOptimizer, FillCostCountsItsCoordinates) {
    struct {
        const char* name;
        std::string fill;
        bool fDecfra;
    } cases[] = {
        {"6x3 at the top left", "\x1b[45;1;1;3;6$x", true},
        {"6x1 at row 24", "\x1b[45;24;70;24;75$x", false},
        {"2x1 far down", "\x1b[45;40;120;40;121$x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(48, 132);
        pair.Write(kSetup + "\x1b[48t\x1b[132$|\x1b[2J\x1b[H");
        const std::string out = pair.Write(c.fill);
        EXPECT_EQ(out.find("$x") != std::string::npos, c.fDecfra) << Escape(out);
        EXPECT_TRUE(SameTerminal(pair.want, pair.got));
    }
}

// What the optimizer does not follow passes as it came, and it goes on
// optimizing once the input tells it the state again.
TEST(LineOptimizer, UnknownAndCutSequencesPassAndTheStateComesBack) {
    const std::vector<std::string> writes[] = {
        {kSetup, "\x1b[5;1Hab\x1b[38;5;1mcd", "\x1b[0m\x1b[5;10Hx\x1b[5;12Hy"},
        {kSetup, "\x1b[5;1Hab\x1b[7", "mcd\x1b[27m\x1b[", "5;20Hx"},
        {kSetup, "\x1b[5;1Hab\x1b]0;title\x07z", "\x1b[6;1Hq"},
        {kSetup,
         "\x1b[5;1Hab\x01"
         "cd",
         "\x1b[6;1Hq"},
        {kSetup, "\x1b[5;1H\tab", "\x1b[6;1Hq"},
        {"\x1b[5;1Hbefore any setup\x1b[7m", "\x1b[2J\x1b[0m\x1b[Hok"},
        {kSetup, "\x1b[5;1H\x1b\x0d\x1b\x13\x1b\x1b", "\x1b[5;1H\x1b\x0d\x1b\x13\x1b\x1b!"},
        // Sequences too long to hold, of parameters only: whole, and cut
        // before, at and after the length where they stream through.
        {kSetup, "\x1b[5;1Hab\x1b[" + std::string(300, '1') + "mcd", "\x1b[0m\x1b[6;1Hq"},
        {kSetup, "\x1b[5;1Hab\x1b[" + std::string(300, ';') + "1mcd", "\x1b[0m\x1b[6;1Hq"},
        {kSetup, "\x1b[5;1Hab\x1b[" + std::string(200, '1'), std::string(53, '2'),
         std::string(1, '3'), std::string(40, '4') + "mcd", "\x1b[0m\x1b[6;1Hq"},
        {kSetup, "\x1b[5;1Hab\x1b", "[" + std::string(254, '7'), "mcd\x1b[0m\x1b[6;1Hq"},
    };
    for (const auto& sequence : writes) {
        Pair pair(24, 80);
        for (size_t i = 0; i < sequence.size(); i++) {
            const std::string out = pair.Write(sequence[i]);
            ASSERT_TRUE(SameTerminal(pair.want, pair.got))
                << "after write " << i << " \"" << Escape(sequence[i]) << "\", sent \""
                << Escape(out) << "\"";
        }
    }
    // After the unknown SGR only the rendition is not known until reset: the
    // cursor still is, and moves stay short.
    Pair pair(24, 80);
    pair.Write(kSetup);
    pair.Write("\x1b[5;1Hab\x1b[38;5;1mcd");
    EXPECT_EQ(Escape(pair.Write("\x1b[0m\x1b[5;10Hx\x1b[5;12Hy")), Escape("\x1b[5C\x1b[mx y"));
    EXPECT_GT(pair.optimizer.Statistics().Forgotten, 0u);
}

// Forget() and Resize() from another thread take effect before the next
// write: the terminal's cells are no longer relied on.
// A run of glyphs is taken as far as its bytes are glyphs: a byte that is
// none (DEL, a control, a sequence) ends it wherever it falls, near the
// row's end too, and a code-page byte goes on as a glyph. A run taken one
// cell too far or stopped short shows in the glyphs after it, or in the
// next write's move back into the row, made from where the optimizer takes
// the cursor to be.
TEST(LineOptimizer, ARunOfGlyphsEndsAtTheFirstByteThatIsNone) {
    static const char* const kBreakers[] = {"\x7f", "\x07",    "\r",       "\b",
                                            "\x82", "\x1b[1m", "\x1b[;9H", "\x1b\x05"};
    for (const char* breaker : kBreakers) {
        for (int start : {1, 60, 66, 71}) {
            for (int k = 0; k < 18; k++) {
                SCOPED_TRACE(Escape(breaker) + " after " + std::to_string(k) +
                             " glyphs from column " + std::to_string(start));
                Pair pair(24, 80);
                pair.Write(kSetup);
                std::string run;
                for (int i = 0; i < k; i++)
                    run += char('a' + i % 26);
                const std::string out = pair.Write("\x1b[7;" + std::to_string(start) + "H" + run +
                                                   breaker + "ZYXWVUTSRQPO");
                ASSERT_TRUE(SameTerminal(pair.want, pair.got)) << "sent \"" << Escape(out) << "\"";
                const std::string back =
                    pair.Write("\x1b[7;" + std::to_string(start + k / 2) + "H!");
                ASSERT_TRUE(SameTerminal(pair.want, pair.got)) << "sent \"" << Escape(back) << "\"";
            }
        }
    }
}

TEST(LineOptimizer, ForgetAndResizeStopRelyingOnTheFarTerminal) {
    Pair pair(24, 80);
    pair.Write(kSetup + "\x1b[5;1Habc");
    pair.optimizer.Forget();
    // The far terminal lost its screen (a break): the same cells must go
    // again, as the input has them.
    EXPECT_EQ(Escape(pair.Write("\x1b[5;1Habc")), Escape("\x1b[5Habc"));
    pair.optimizer.Resize(36, 80);
    EXPECT_EQ(Escape(pair.Write("\x1b[5;2Hbc")), Escape("\x1b[5;2Hbc"));
}

// ------------------------------------------------------------ on the line

// A stage that brackets each write, so that the order of the stages on the
// line PD's output path shows in the line's bytes.
class Bracket : public host::OutputStage {
  public:
    Bracket(const char* open, const char* close) : open_(open), close_(close) {}
    void Rewrite(const uint8_t* p, size_t n, std::string& out) override {
        out += open_;
        out.append((const char*)p, n);
        out += close_;
    }

  private:
    const char* open_;
    const char* close_;
};

// The line PD puts the optimizer after the driver in VT420 and pass-through
// modes (before the adapter's glyphs), after the rewriter in rewriting mode,
// and gives it the page margins too.
TEST(LineOptimizer, TheLinePdPutsItInItsPlace) {
    struct {
        const char* name;
        host::TerminalMode mode;
        host::OutputChoice output;
        bool fConfine;
        std::string expected;
        bool fRewriting;
    } cases[] = {
        {"a VT420", host::TerminalMode::Vt420, host::OutputChoice::Detect, false, "[a\x82]", false},
        {"pass-through", host::TerminalMode::Modern, host::OutputChoice::Adapter, false,
         "[a\xc3\xa9]", false},
        {"rewriting", host::TerminalMode::Modern, host::OutputChoice::Rewriter, false, "[<a\x82>]",
         true},
        {"margins through it", host::TerminalMode::Modern, host::OutputChoice::Adapter, true,
         "[\x1b[1;24ra\xc3\xa9]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [line, far] = hosttest::SocketLine();
        hosttest::FakeDriver driver;
        host::LinePdOptions options;
        options.Mode = c.mode;
        options.Output = c.output;
        options.MakeRewriter = [] { return std::make_unique<Bracket>("<", ">"); };
        std::atomic<int> rewriting{-1};
        options.MakeOptimizer = [&](bool fRewriting) -> std::unique_ptr<host::OutputStage> {
            rewriting = fRewriting;
            return std::make_unique<Bracket>("[", "]");
        };
        host::LinePd pd(std::move(line), options);
        pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
        pd.Start();
        ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
        if (c.fConfine)
            pd.ConfineToPage(80, 24, 80, 30);
        ASSERT_EQ(driver.Write(pd, driver.Buffer("a\x82")), STATUS_SUCCESS);
        EXPECT_EQ(Escape(far->ReadAtLeast(c.expected.size())), Escape(c.expected));
        EXPECT_EQ(rewriting.load(), int(c.fRewriting));
        pd.Stop();
    }
}

// ------------------------------------------------------------ random streams

// Streams like the driver's: positions, glyphs (monitor forms too), SGR
// changes, erases, fills, copies, scrolls at the bottom row, the last cell
// with autowrap off, cursor visibility and bells, cut into writes anywhere.
std::string RandomDriverOp(std::mt19937& rng, unsigned rows, unsigned columns) {
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    auto num = [](unsigned n) { return std::to_string(n); };
    switch (pick(14)) {
    case 0:
    case 1:
        return "\x1b[" + num(1 + pick(rows)) + ";" + num(1 + pick(columns)) + "H";
    case 2:
    case 3:
    case 4: {
        std::string text;
        const unsigned n = 1 + pick(12);
        for (unsigned i = 0; i < n; i++)
            text += char(pick(4) == 0 ? ' ' : pick(8) == 0 ? 0x80 + pick(0x80) : 'a' + pick(26));
        return text;
    }
    case 5: {
        static const char* const kSgr[] = {"1", "22", "4", "24", "5", "25", "7", "27", "0", "1;7"};
        return "\x1b[" + std::string(kSgr[pick(10)]) + "m";
    }
    case 6:
        return pick(2) ? "\x1b[0K" : "\x1b[2J";
    case 7: {
        const unsigned top = 1 + pick(rows), left = 1 + pick(columns);
        const unsigned bottom = top + pick(rows - top + 1), right = left + pick(columns - left + 1);
        const unsigned ch = pick(3) == 0 ? 32 : 33 + pick(90);
        return "\x1b[" + num(ch) + ";" + num(top) + ";" + num(left) + ";" + num(bottom) + ";" +
               num(right) + "$x";
    }
    case 8: {
        const unsigned top = 1 + pick(rows), left = 1 + pick(columns);
        const unsigned bottom = top + pick(rows - top + 1), right = left + pick(columns - left + 1);
        return "\x1b[" + num(top) + ";" + num(left) + ";" + num(bottom) + ";" + num(right) + ";;" +
               num(1 + pick(rows)) + ";" + num(1 + pick(columns)) + ";;$v";
    }
    case 9:
        return "\x1b[" + num(rows) + ";" + num(1 + pick(columns)) + "H\n";
    case 10:
        return "\x1b[" + num(rows) + ";" + num(columns) + "H\x1b[?7l" + char('A' + pick(26)) +
               "\x1b[?7h";
    case 11:
        return pick(2) ? "\x1b[?25l" : "\x1b[?25h";
    case 12: {
        static const char kMonitor[] = {0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1B};
        std::string s = "\x1b";
        s += kMonitor[pick(sizeof kMonitor)];
        if (pick(4) == 0)
            s += "\x1b\x13\x11";
        return s;
    }
    default:
        return pick(4) == 0 ? "\x07" : "\r\n";
    }
}

TEST(LineOptimizer, RandomDriverLikeStreamsWriteByWrite) {
    for (unsigned seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const bool fWide = seed % 3 == 0;
        const unsigned rows = fWide ? 48 : 24, columns = fWide ? 132 : 80;
        Pair pair(rows, columns);
        std::string stream = kSetup + (fWide ? "\x1b[48t\x1b[132$|" : "");
        for (int i = 0; i < 400; i++)
            stream += RandomDriverOp(rng, rows, columns);
        // Cut anywhere, sequences too.
        size_t at = 0;
        int write = 0;
        while (at < stream.size()) {
            const size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 200);
            const std::string piece = stream.substr(at, n);
            const std::string out = pair.Write(piece);
            at += n;
            write++;
            if (!pair.want.InSequence()) {
                ASSERT_TRUE(SameTerminal(pair.want, pair.got))
                    << "after write " << write << " \"" << Escape(piece) << "\", sent \""
                    << Escape(out) << "\"";
            }
        }
        EXPECT_LE(pair.outBytes, pair.inBytes);
    }
}

// Streams of anything: pieces of sequences, controls inside them, sequences
// cut short, modes, fills and copies with odd parameters, one byte per write
// or a few dozen. Whatever the optimizer does not follow must still leave
// the terminal as the input does.
TEST(LineOptimizer, ArbitraryStreamsWriteByWrite) {
    static const char* const kPieces[] = {
        "\x1b[", ";",  "1",  "2",  "7",    "24", "80", "H",   "m",    "K",    "J",
        "X",     "C",  "D",  "A",  "B",    "$x", "$v", "?7h", "?7l",  "?25l", "?25h",
        "\n",    "\r", "\b", "\t", "\x1b", "a",  "b",  " ",   "\x82", "\x07", "\x11",
        "\x13",  "r",  "t",  "$|", "?3l",  "0",  "32", "5",   "3",    "\x18", "\x1b]0;x\x07"};
    for (unsigned seed = 1; seed <= 400; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const bool fBytes = seed % 4 == 0;
        Pair pair(24, 80);
        pair.Write(kSetup);
        for (int w = 0; w < 40; w++) {
            std::string piece;
            const int n = fBytes ? 1 : 1 + int(rng() % 30);
            if (fBytes) {
                const std::string token = kPieces[rng() % std::size(kPieces)];
                piece = token.substr(rng() % token.size(), 1);
            } else {
                for (int i = 0; i < n; i++)
                    piece += kPieces[rng() % std::size(kPieces)];
            }
            const std::string out = pair.Write(piece);
            if (!pair.want.InSequence()) {
                ASSERT_TRUE(SameTerminal(pair.want, pair.got))
                    << "after write " << w << " \"" << Escape(piece) << "\", sent \"" << Escape(out)
                    << "\"";
            }
        }
    }
}

} // namespace
