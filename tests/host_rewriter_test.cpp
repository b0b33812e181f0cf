// The rewriting output stage: the driver's bytes go through it into libvterm
// as the far terminal, which must then show what a VT420 shows for the
// driver's bytes unchanged.
#include "host/rewriter.h"
#include "host/utf8.h"
#include "rt/rt.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Bytes written readably: printable ASCII as is, the rest as \xNN.
std::string Readable(std::string_view bytes) {
    return vtmodel::Escape(bytes);
}

// Rendition bits as the tables below write them, one hex digit per cell.
constexpr uint8_t kBold = 0x01, kUnderline = 0x02, kBlink = 0x04, kReverse = 0x08;

// What a screen shows: per row the glyphs (UTF-8) and one hex digit of
// rendition per cell ('.' for none). Blanks show only underline and reverse,
// so bold or blink on a blank is not a difference.
struct Shown {
    std::vector<std::string> text;
    std::vector<std::string> renditions;
    int cursorRow = 0, cursorCol = 0;

    bool operator==(const Shown&) const = default;

    std::string Dump() const {
        std::string out =
            "cursor " + std::to_string(cursorRow + 1) + ";" + std::to_string(cursorCol + 1) + "\n";
        for (size_t r = 0; r < text.size(); ++r)
            out += "  |" + text[r] + "|  |" + renditions[r] + "|\n";
        return out;
    }
};

void PrintTo(const Shown& s, std::ostream* os) {
    *os << "\n" << s.Dump();
}

char RenditionDigit(uint8_t rendition) {
    return rendition ? "0123456789abcdef"[rendition & 0xF] : '.';
}

void AddCell(Shown& s, size_t row, char32_t glyph, uint8_t rendition) {
    if (glyph == 0)
        glyph = U' ';
    if (glyph == U' ')
        rendition &= kUnderline | kReverse;
    host::AppendUtf8(s.text[row], glyph);
    s.renditions[row] += RenditionDigit(rendition);
}

// What the VT420 model shows in the top left rows x cols of its page, with
// each byte as the glyph the code page gives it.
Shown ModelScreen(const vtmodel::Screen& model, int rows, int cols) {
    Shown s;
    s.text.resize(size_t(rows));
    s.renditions.resize(size_t(rows));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const vtmodel::Cell& cell = model.At(unsigned(r), unsigned(c));
            char32_t glyph = cell.ch >= 0x20 && cell.ch < 0x7F ? cell.ch : rt::ByteToWide(cell.ch);
            AddCell(s, size_t(r), glyph, cell.rendition);
        }
    }
    s.cursorRow = int(model.CursorRow());
    s.cursorCol = int(model.CursorColumn());
    return s;
}

// libvterm as the far terminal.
class FarTerminal {
  public:
    FarTerminal(int rows, int cols) : rows_(rows), cols_(cols) {
        vt_ = vterm_new(rows, cols);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~FarTerminal() { vterm_free(vt_); }
    FarTerminal(const FarTerminal&) = delete;
    FarTerminal& operator=(const FarTerminal&) = delete;

    void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // The top left of the screen, cols wide (all of it by default).
    Shown Screen(int cols = 0) const {
        if (cols <= 0)
            cols = cols_;
        Shown s;
        s.text.resize(size_t(rows_));
        s.renditions.resize(size_t(rows_));
        for (int r = 0; r < rows_; ++r) {
            for (int c = 0; c < cols; ++c) {
                VTermScreenCell cell;
                vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
                uint8_t rendition = uint8_t(
                    (cell.attrs.bold ? kBold : 0) | (cell.attrs.underline ? kUnderline : 0) |
                    (cell.attrs.blink ? kBlink : 0) | (cell.attrs.reverse ? kReverse : 0));
                AddCell(s, size_t(r), cell.chars[0], rendition);
            }
        }
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
        s.cursorRow = pos.row;
        s.cursorCol = pos.col;
        return s;
    }

  private:
    int rows_, cols_;
    VTerm* vt_;
    VTermScreen* screen_;
};

// The expected screen from a table: rows of text (UTF-8, padded with blanks)
// and rows of rendition digits (padded with '.').
Shown Expected(int rows, int cols, const std::vector<std::string>& text,
               const std::vector<std::string>& renditions, int cursorRow, int cursorCol) {
    Shown s;
    s.text.resize(size_t(rows));
    s.renditions.resize(size_t(rows));
    for (int r = 0; r < rows; ++r) {
        std::string t = size_t(r) < text.size() ? text[size_t(r)] : "";
        std::string d = size_t(r) < renditions.size() ? renditions[size_t(r)] : "";
        // Count cells, not bytes, of the UTF-8 row.
        int cells = 0;
        for (unsigned char ch : t)
            cells += (ch & 0xC0) != 0x80;
        t.append(size_t(std::max(0, cols - cells)), ' ');
        d.append(size_t(std::max(0, cols - int(d.size()))), '.');
        // Blanks show only underline and reverse.
        size_t byte = 0;
        for (int c = 0; c < cols; ++c) {
            bool fBlank = t[byte] == ' ';
            do
                ++byte;
            while (byte < t.size() && (static_cast<unsigned char>(t[byte]) & 0xC0) == 0x80);
            if (fBlank && d[size_t(c)] != '.') {
                int v =
                    std::stoi(std::string(1, d[size_t(c)]), nullptr, 16) & (kUnderline | kReverse);
                d[size_t(c)] = RenditionDigit(uint8_t(v));
            }
        }
        s.text[size_t(r)] = t;
        s.renditions[size_t(r)] = d;
    }
    s.cursorRow = cursorRow;
    s.cursorCol = cursorCol;
    return s;
}

class RewriterTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(rt::SetCodePage(437)); }
    void TearDown() override { ASSERT_TRUE(rt::SetCodePage(437)); }
};

// Every driver write starts from an erased screen with no renditions.
const std::string kStart = "\x1b[2J\x1b[0m";

struct ScreenCase {
    const char* name;
    std::string driver; // after kStart, in one write
    std::vector<std::string> text;
    std::vector<std::string> renditions;
    int cursorRow, cursorCol; // zero-based, where the driver's next byte goes
    int rows = 5, cols = 10;
    // The VT420 shows less than the console meant: it ignores fills with a
    // character outside its graphic sets (code-page letters 0x80-0x9F, the
    // control glyphs) and the control bytes that are no monitor bytes and
    // DEL in text. The far terminal shows the glyph; no model comparison.
    bool fBeyondVt420 = false;
};

// Fills and copies, on a 5 x 10 screen unless a case says otherwise. Each case ends with bytes that
// rely on the cursor and rendition the driver assumes after the fill or copy.
const ScreenCase kScreenCases[] = {
    {"fill in the middle, then text where the cursor was, in the same rendition",
     "\x1b[1;1H\x1b[7mAB\x1b[88;2;3;3;6$xCD",
     {"ABCD", "  XXXX", "  XXXX"},
     {"8888", "..8888", "..8888"},
     0,
     4},
    {"fill in a rendition set just before it, text after it in another",
     "\x1b[1;1HAB\x1b[1m\x1b[42;1;5;1;10$x\x1b[22mCD",
     {"ABCD******"},
     {"....111111"},
     0,
     4},
    {"fill of the bottom row, last cell included, does not scroll",
     "\x1b[1;1HTOP\x1b[7m\x1b[35;5;1;5;10$x\x1b[27m!",
     {"TOP!", "", "", "", "##########"},
     {"", "", "", "", "8888888888"},
     0,
     4},
    {"fill of the whole screen by default bounds",
     "\x1b[3;3H\x1b[5m\x1b[61$x\x1b[25mok",
     {"==========", "==========", "==ok======", "==========", "=========="},
     {"4444444444", "4444444444", "44..444444", "4444444444", "4444444444"},
     2,
     4},
    {"fill with blanks in no rendition over text",
     "\x1b[1;1HABCDEFGHIJ\x1b[2;1HKLMNOPQRST\x1b[32;1;3;2;8$x\x1b[3;1Hx",
     {"AB      IJ", "KL      ST", "x"},
     {},
     2,
     1},
    {"fill with reverse blanks over text",
     "\x1b[1;1HABCDEFGHIJ\x1b[7m\x1b[32;1;2;1;4$x\x1b[27m\x1b[2;1Hx",
     {"A   EFGHIJ", "x"},
     {".888"},
     1,
     1},
    {"fill held to the screen's edges",
     "\x1b[120;4;8;99;99$x",
     {"", "", "", "       xxx", "       xxx"},
     {},
     0,
     0},
    {"fill with a code-page glyph",
     "\x1b[205;1;1;1;10$x\x1b[2;1H\xb0\xb1\xb2",
     {"══════════", "░▒▓"},
     {},
     1,
     3},
    {"fill with no character does nothing",
     "\x1b[1;1HA\x1b[;1;1;2;5$x\x1b[0;1;1;2;5$xB",
     {"AB"},
     {},
     0,
     2},
    {"fill with a code-page letter the VT420 cannot fill with",
     "\x1b[1m\x1b[130;1;1;2;3$x\x1b[22m\x1b[3;1H\x1b[16;3;1;3;2$x",
     {"ééé", "ééé", "►►"},
     {"111", "111"},
     2,
     0,
     5,
     10,
     true},
    {"control glyphs and DEL in text",
     "\x1b[1;1H\x01\x0e\x7f"
     "a",
     {"☺♫⌂a"},
     {},
     0,
     4,
     5,
     10,
     true},
    {"fill with its top below its bottom does nothing",
     "\x1b[1;1HA\x1b[88;3;1;2;5$xB",
     {"AB"},
     {},
     0,
     2},
    {"fill while a wrap is pending ends the wrap: the next glyph overwrites the last column",
     "\x1b[2;1HABCDEFGHIJ\x1b[46;4;1;4;3$xK",
     {"", "ABCDEFGHIK", "", "..."},
     {},
     1,
     9},
    {"copy keeps each cell's rendition; text goes on where the driver left it",
     "\x1b[1;1H\x1b[1mAB\x1b[0m\x1b[4mCD\x1b[0m\x1b[1;1;1;4;;3;5;;$vE",
     {"ABCDE", "", "    ABCD"},
     {"1122", "", "....1122"},
     0,
     5},
    {"copy overlapping itself to the right",
     "\x1b[1;1HABCDEFGH\x1b[1;1;1;6;;1;3;;$v",
     {"ABABCDEF"},
     {},
     0,
     8},
    {"copy overlapping itself to the left",
     "\x1b[1;1HABCDEFGH\x1b[1;3;1;8;;1;1;;$v",
     {"CDEFGHGH"},
     {},
     0,
     8},
    {"copy of part of the width overlapping itself downward",
     "\x1b[1;1Ha1a1a\x1b[2;1Hb2b2b\x1b[3;1Hc3c3c\x1b[4;1Hd4d4d\x1b[1;2;3;4;;2;2;;$v",
     {"a1a1a", "b1a1b", "c2b2c", "d3c3d"},
     {},
     3,
     5},
    {"copy of part of the width overlapping itself upward",
     "\x1b[1;1Ha1a1a\x1b[2;1Hb2b2b\x1b[3;1Hc3c3c\x1b[4;1Hd4d4d\x1b[2;2;4;4;;1;2;;$v",
     {"a2b2a", "b3c3b", "c4d4c", "d4d4d"},
     {},
     3,
     5},
    {"whole rows up by one, the uncovered row filled, as a scroll",
     "\x1b[1;1Hrow1\x1b[2;1Hrow2\x1b[3;1Hrow3\x1b[4;1Hrow4\x1b[5;1H\x1b[1mrow5\x1b[0m"
     "\x1b[2;1;5;10;;1;1;;$v\x1b[7m\x1b[32;5;1;5;10$x\x1b[27m",
     {"row2", "row3", "row4", "row5", ""},
     {"", "", "", "1111", "8888888888"},
     4,
     4},
    {"whole rows down by two, the uncovered rows keep what they had",
     "\x1b[1;1Hrow1\x1b[2;1Hrow2\x1b[3;1Hrow3\x1b[4;1Hrow4\x1b[5;1Hrow5"
     "\x1b[1;1;3;10;;3;1;;$v\x1b[1;1Hx",
     {"xow1", "row2", "row1", "row2", "row3"},
     {},
     0,
     1},
    {"whole rows in the middle up; a line feed at the bottom then scrolls the whole screen",
     "\x1b[1;1H11111111111111111111\x1b[2;1H22222222222222222222\x1b[3;1H33333333333333333333"
     "\x1b[4;1H44444444444444444444\x1b[5;1H55555555555555555555\x1b[6;1H66666666666666666666"
     "\x1b[7;1H77777777777777777777\x1b[8;1H88888888888888888888"
     "\x1b[3;1;6;20;;2;1;;$v\x1b[32;6;1;6;20$x\x1b[8;1H\n!",
     {"33333333333333333333", "44444444444444444444", "55555555555555555555",
      "66666666666666666666", "", "77777777777777777777", "88888888888888888888", "!"},
     {},
     7,
     1,
     8,
     20},
    {"copy of cells a fill wrote earlier in the same write",
     "\x1b[1m\x1b[90;1;1;1;5$x\x1b[0m\x1b[1;1;1;5;;4;3;;$v\x1b[1;6Hok",
     {"ZZZZZok", "", "", "  ZZZZZ"},
     {"11111", "", "", "..11111"},
     0,
     7},
    {"copy held to the right and bottom edges",
     "\x1b[1;1HABCD\x1b[2;1HEFGH\x1b[1;1;2;4;;5;9;;$v",
     {"ABCD", "EFGH", "", "", "        AB"},
     {},
     1,
     4},
    {"copy into the last cell of the screen does not scroll",
     "\x1b[1;1H\x1b[7mQ\x1b[27m\x1b[1;1;1;1;;5;10;;$vR",
     {"QR", "", "", "", "         Q"},
     {"8", "", "", "", ".........8"},
     0,
     2},
    {"copy of code-page glyphs",
     "\x1b[1;1H\xc9\xcd\xbb\x1b[1;1;1;3;;2;1;;$v",
     {"╔═╗", "╔═╗"},
     {},
     0,
     3},
    {"the driver's own write of the last cell does not scroll",
     "\x1b[1;1Htop\x1b[5;10H\x1b[?7lZ\x1b[?7h\x1b[1;4H!",
     {"top!", "", "", "", "         Z"},
     {},
     0,
     4},
    {"erase in line while a wrap is pending: the next glyph overwrites the last column",
     "\x1b[1;1HABCDEFGHIJ\x1b[0KX",
     {"ABCDEFGHIX"},
     {},
     0,
     9},
    {"erase in line while a wrap is pending erases the last column",
     "\x1b[1;1HABCDEFGHIJ\x1b[0K",
     {"ABCDEFGHI"},
     {},
     0,
     9},
    {"line feed while a wrap is pending goes down from the last column",
     "\x1b[1;1HABCDEFGHIJ\nX",
     {"ABCDEFGHIJ", "         X"},
     {},
     1,
     9},
    {"erase in reverse leaves plain blanks; the next glyph is reverse again",
     "\x1b[1;1HABCDEF\x1b[7m\x1b[1;3H\x1b[0K\x1b[2;1Hx",
     {"AB", "x"},
     {"", "8"},
     1,
     1},
    {"column mode erases the page and homes the cursor",
     "\x1b[1;1Habc\x1b[3;3Hdef\x1b[?3lx",
     {"x"},
     {},
     0,
     1},
    {"scroll by line feed in underline brings in a plain blank row",
     "\x1b[1;1Htop\x1b[5;1Hend\x1b[4m\n\n"
     "u",
     {"", "", "end", "", "   u"},
     {"", "", "", "", "...2"},
     4,
     4},
};

struct Outcome {
    std::string out; // everything the far terminal received
    Shown shown;
};

// Feeds kStart, then the driver's bytes in pieces of the given size (0: one
// write), through a rewriter into libvterm.
Outcome RunThrough(std::string_view driver, size_t piece, int rows, int cols,
                   host::RewriterOptions options = {}) {
    host::Rewriter rewriter(rows, cols, options);
    FarTerminal far(rows, cols);
    Outcome run;
    run.out = rewriter.Filter(kStart);
    if (piece == 0) {
        run.out += rewriter.Filter(driver);
    } else {
        for (size_t i = 0; i < driver.size(); i += piece)
            run.out += rewriter.Filter(driver.substr(i, piece));
    }
    far.Feed(run.out);
    run.shown = far.Screen();
    return run;
}

TEST_F(RewriterTest, FillsAndCopiesShowWhatTheTerminalWould) {
    for (const ScreenCase& c : kScreenCases) {
        SCOPED_TRACE(c.name);
        Shown expected = Expected(c.rows, c.cols, c.text, c.renditions, c.cursorRow, c.cursorCol);
        // The VT420 for the driver's bytes unchanged.
        if (!c.fBeyondVt420) {
            vtmodel::Screen model(unsigned(c.rows), unsigned(c.cols));
            model.Feed(kStart + c.driver);
            ASSERT_TRUE(model.Unknowns().empty()) << model.Dump();
            EXPECT_EQ(ModelScreen(model, c.rows, c.cols), expected) << "VT420:\n" << model.Dump();
        }
        // One write, and the same bytes split into writes of every size
        // down to one byte: the screen must not depend on where writes end.
        for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(7)}) {
            Outcome run = RunThrough(c.driver, piece, c.rows, c.cols);
            EXPECT_EQ(run.shown, expected)
                << "pieces of " << piece << "\ndriver:   \"" << Readable(c.driver)
                << "\"\nline:     \"" << Readable(run.out) << "\"\nexpected:\n"
                << expected.Dump() << "far terminal:\n"
                << run.shown.Dump();
        }
    }
}

struct BytesCase {
    const char* name;
    std::vector<std::string> writes; // driver writes, each through Filter
    std::string line;                // everything the far terminal gets
    bool fResizeRequests = false;
};

// Byte streams on a 24 x 80 screen.
const BytesCase kBytesCases[] = {
    {"cursor, rendition, text, erases, bell, line feed and modes pass unchanged",
     {"\x1b[3;6HHello\x1b[1m\x1b[0K\x07\n\x1b[?25l\x1b[22m\x1b[?7lx\x1b[?7h\x1b[?25h\x1b[2J"},
     "\x1b[3;6HHello\x1b[1m\x1b[0K\x07\n\x1b[?25l\x1b[22m\x1b[?7lx\x1b[?7h\x1b[?25h\x1b[2J"},
    {"setup string: margins set to the page for the column mode, PC-Term dropped, cursor home",
     {"\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r"},
     "\x1b[1;24r\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[H"},
    {"code-page bytes and control glyphs become UTF-8",
     {"\x1b[1;1Hcaf\x82 \xc9\xcd\xbb \x01\x0e\x7f"},
     "\x1b[1;1Hcaf\xc3\xa9 \xe2\x95\x94\xe2\x95\x90\xe2\x95\x97 "
     "\xe2\x98\xba\xe2\x99\xab\xe2\x8c\x82"},
    {"the monitor form becomes the control's glyph; the DC1 after a DC3 passes",
     {"\x1b[1;1H\x1b\x07\x1b\x1b\x1b\x13\x11\x1b\x0d"},
     "\x1b[1;1H\xe2\x80\xa2\xe2\x86\x90\xe2\x80\xbc\x11\xe2\x99\xaa"},
    {"keyboard lock dropped, keyboard unlock kept", {"\x1b[2h\x1b[2l"}, "\x1b[2l\x1b[H"},
    {"the far cursor is not known at the start: the first glyph is placed", {"x"}, "\x1b[Hx"},
    {"page size dropped when the terminal takes no resize requests",
     {"\x1b[2J", "\x1b[25t\x1b[80$|", "\x1b[132$|"},
     "\x1b[2J\x1b[H"},
    {"blanks in no rendition inside a row: erase characters",
     {"\x1b[2J\x1b[5;1Habcdefghijklmnopqrstuvwxyz", "\x1b[32;5;3;5;22$x"},
     "\x1b[2J\x1b[5;1Habcdefghijklmnopqrstuvwxyz\x1b[24D\x1b[20X\x1b[24C"},
    {"blanks in no rendition to the end of the row: erase in line",
     {"\x1b[2J\x1b[5;1Habcdefghijklmnopqrstuvwxyz", "\x1b[32;5;3;5;80$x"},
     "\x1b[2J\x1b[5;1Habcdefghijklmnopqrstuvwxyz\x1b[24D\x1b[K\x1b[24C"},
    {"blanks over the whole screen: erase in display",
     {"\x1b[2J\x1b[1;1Habc\x1b[12;1Hdef\x1b[24;75Hghi", "\x1b[32$x"},
     "\x1b[2J\x1b[1;1Habc\x1b[12;1Hdef\x1b[24;75Hghi\x1b[2J"},
    {"short fill in a rendition: the glyphs written, cursor and rendition put back",
     {"\x1b[2J\x1b[3;1H", "\x1b[7m\x1b[45;2;5;3;7$x\x1b[27m"},
     "\x1b[2J\x1b[3;1H\x1b[7m\x1b[27m\x1b[2;5H\x1b[7m---\x1b[3;5H---\x1b[3H\x1b[m"},
    {"fill of the last row writes the last cell with autowrap off",
     {"\x1b[2J\x1b[1;1H", "\x1b[7m\x1b[61;24;71;24;80$x"},
     "\x1b[2J\x1b[1;1H\x1b[7m\x1b[24;71H=========\x1b[?7l=\x1b[?7h\x1b[H"},
    {"whole-screen copy up by one: delete line at the top, no margins",
     {"\x1b[2J\x1b[1;1Hfirst\x1b[24;1Hlast", "\x1b[2;1;24;80;;1;1;;$v\x1b[32;24;1;24;80$x"},
     "\x1b[2J\x1b[1;1Hfirst\x1b[24;1Hlast\x1b[H\x1b[M\x1b[24;5H"},
    {"copy of rows in the middle down by two, the source left as it was: written out",
     {"\x1b[2J\x1b[3;1H" + std::string(80, 'a') + "\x1b[4;1H" + std::string(80, 'b') + "\x1b[1;1H",
      "\x1b[3;1;4;80;;5;1;;$v"},
     "\x1b[2J\x1b[3;1H" + std::string(80, 'a') + "\x1b[4;1H" + std::string(80, 'b') +
         "\x1b[1;1H\x1b[5H" + std::string(80, 'a') + std::string(80, 'b') + "\x1b[H"},
    {"copy of rows in the middle down by two, the uncovered rows filled: only the scroll",
     {"\x1b[2J\x1b[3;1H" + std::string(80, 'a') + "\x1b[4;1H" + std::string(80, 'b') + "\x1b[1;1H",
      "\x1b[3;1;4;80;;5;1;;$v\x1b[32;3;1;4;80$x"},
     "\x1b[2J\x1b[3;1H" + std::string(80, 'a') + "\x1b[4;1H" + std::string(80, 'b') +
         "\x1b[1;1H\x1b[3;6r\x1b[3H\x1b[2L\x1b[1;24r\x1b[H"},
    {"page size as one resize request; the screen written again",
     {"\x1b[2J\x1b[1;1Hhi", "\x1b[25t\x1b[80$|"},
     "\x1b[2J\x1b[1;1Hhi\x1b[8;25;80t\x1b[2J\x1b[Hhi",
     true},
    {"columns alone as a resize request",
     {"\x1b[2J\x1b[1;1Hhi", "\x1b[132$|"},
     "\x1b[2J\x1b[1;1Hhi\x1b[8;;132t\x1b[2J\x1b[Hhi",
     true},
    {"lines alone as a resize request, sent before what follows it",
     {"\x1b[2J\x1b[1;1Hhi", "\x1b[36tX"},
     "\x1b[2J\x1b[1;1Hhi\x1b[8;36;t\x1b[2J\x1b[1;3HX\x1b[Hhi\x1b[C",
     true},
    {"a resize request to the size there is: nothing written again",
     {"\x1b[2J\x1b[1;1Hhi", "\x1b[24t\x1b[80$|"},
     "\x1b[2J\x1b[1;1Hhi\x1b[8;24;80t",
     true},
    {"column mode as a resize request, then the page erased and the cursor home",
     {"\x1b[2J\x1b[1;1Hhi", "\x1b[?3h"},
     "\x1b[2J\x1b[1;1Hhi\x1b[8;;132t\x1b[2J\x1b[1;24r\x1b[H",
     true},
    {"a sequence split across writes is completed by the next",
     {"\x1b[2J\x1b[1;1Hab\x1b[7", "m\x1b[67;1;1;1;", "2$xz"},
     "\x1b[2J\x1b[1;1Hab\x1b[7mz\x1b[HCC\x1b[C"},
    {"cancelled, broken and overlong sequences are dropped",
     {"\x1b[1;1H\x1b[12\x18"
      "a\x1b[3\x9a"
      "b\x1b[" +
      std::string(70, '1') + "Hc"},
     "\x1b[1;1Habc"},
    {"a string passes to its end",
     {"\x1b]0;title\x07\x1bPq\x1b\\x"},
     "\x1b[H\x1b]0;title\x07\x1bPq\x1b\\x"},
};

TEST_F(RewriterTest, LineBytes) {
    for (const BytesCase& c : kBytesCases) {
        SCOPED_TRACE(c.name);
        host::RewriterOptions options;
        options.fResizeRequests = c.fResizeRequests;
        host::Rewriter rewriter(24, 80, options);
        std::string line;
        for (const std::string& w : c.writes)
            line += rewriter.Filter(w);
        EXPECT_EQ(Readable(line), Readable(c.line));
    }
}

} // namespace

namespace {

TEST_F(RewriterTest, AfterTheWindowChangesTheCursorIsPlacedBeforeRelativeOutput) {
    host::Rewriter rewriter(5, 10);
    EXPECT_EQ(Readable(rewriter.Filter("\x1b[2J\x1b[2;3Hab")), Readable("\x1b[2J\x1b[2;3Hab"));
    rewriter.Resize(4, 8);
    // What the terminal kept of its screen is not known: a copy from it
    // writes nothing, and the glyph after it is placed first.
    EXPECT_EQ(Readable(rewriter.Filter("\x1b[1;1;2;8;;3;1;;$vcd")), Readable("\x1b[2;5Hcd"));
    // The cursor lies in the new page.
    rewriter.Resize(1, 3);
    EXPECT_EQ(Readable(rewriter.Filter("e")), Readable("\x1b[1;3He"));
}

TEST_F(RewriterTest, StatisticsCountWhatWasRewritten) {
    host::Rewriter rewriter(24, 80);
    std::string in =
        "\x1b[2J\x1b[1;1Hx\x1b[65;1;1;1;20$x\x1b[1;1;1;20;;2;1;;$v\x1b[2h\x1b[?1;0r\x1b[25t";
    std::string out = rewriter.Filter(in);
    host::RewriterStatistics s = rewriter.Statistics();
    EXPECT_EQ(s.BytesIn, in.size());
    EXPECT_EQ(s.BytesOut, out.size());
    EXPECT_EQ(s.Fills, 1u);
    EXPECT_EQ(s.Copies, 1u);
    EXPECT_EQ(s.Dropped, 3u);
    EXPECT_EQ(s.RowsWritten, 2u);
}

// Driver-like bytes with random parameters, cut at random places, then
// random bytes of any value: nothing breaks, and a reset afterwards leaves
// the far terminal and the stage agreeing again.
TEST_F(RewriterTest, SurvivesArbitraryInput) {
    std::mt19937 random(20240611);
    const char* pieces[] = {
        "\x1b[", ";",  "$x", "$v", "$|",     "H",    "m",    "K",    "J",    "t",     "r",
        "?",     "h",  "l",  "X",  "@",      "P",    "L",    "M",    "\x1b", "\x1b]", "\x07",
        "\n",    "\r", "\b", "\t", "\x1b\\", "\x18", "\x1a", "\x9b", "\xcd",
    };
    for (int round = 0; round < 500; ++round) {
        const int rows = 1 + int(random() % 8), cols = 3 + int(random() % 10);
        host::Rewriter rewriter(rows, cols);
        FarTerminal far(rows, cols);
        std::string driver;
        for (int i = 0; i < 300; ++i) {
            switch (random() % 4) {
            case 0:
                driver += pieces[random() % std::size(pieces)];
                break;
            case 1:
                driver += std::to_string(random() % 40);
                break;
            case 2:
                driver += char(' ' + random() % 95);
                break;
            default:
                driver += char(random() % 256);
                break;
            }
        }
        size_t at = 0;
        while (at < driver.size()) {
            size_t n = 1 + random() % 40;
            far.Feed(rewriter.Filter(std::string_view(driver).substr(at, n)));
            at += n;
        }
        // Any string or sequence ends at ST; then a full reset.
        std::string reset = "\x1b\\\x1b"
                            "c\x1b[1;1Hok";
        std::string out = rewriter.Filter(reset);
        far.Feed(out);
        Shown expected = Expected(rows, cols, {"ok"}, {}, 0, 2);
        EXPECT_EQ(far.Screen(), expected)
            << "round " << round << ": \"" << Readable(driver) << "\"\n"
            << "reset: \"" << Readable(out) << "\"";
    }
}

} // namespace

namespace {

// A byte stream of the kind the driver sends, with random content: cursor
// positions, rendition changes naming only what changes, text with
// code-page bytes, the monitor form, erases, fills and copies of random
// rectangles (some off the page or empty), scrolls by line feed, last-cell
// writes with autowrap off, and text that wraps at the end of a row.
std::string DriverLikeStream(std::mt19937& random, int rows, int cols, int count) {
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    // The characters the VT420 fills with, and bytes it shows as text.
    auto fillChar = [&]() { return pick(2) ? 32 + pick(95) : 160 + pick(96); };
    auto textByte = [&]() {
        int k = pick(10);
        return char(k < 6 ? 'a' + pick(26) : k < 8 ? ' ' : 0x80 + pick(128));
    };
    static const char kMonitor[] = {0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                    0x0C, 0x0D, 0x11, 0x13, 0x1B};
    uint8_t rendition = 0;
    std::string out;
    auto cup = [&](int r, int c) {
        out += "\x1b[" + std::to_string(r + 1) + ";" + std::to_string(c + 1) + "H";
    };
    for (int i = 0; i < count; ++i) {
        switch (pick(13)) {
        case 0:
            cup(pick(rows), pick(cols));
            break;
        case 1: {
            uint8_t to = uint8_t(pick(16));
            static const char* kOn[] = {"1", "4", "5", "7"};
            static const char* kOff[] = {"22", "24", "25", "27"};
            std::string params;
            for (int b = 0; b < 4; ++b) {
                if ((rendition ^ to) & (1 << b))
                    params += std::string(params.empty() ? "" : ";") +
                              ((to & (1 << b)) ? kOn[b] : kOff[b]);
            }
            if (!params.empty())
                out += "\x1b[" + params + "m";
            rendition = to;
            break;
        }
        case 2:
        case 3: {
            int n = 1 + pick(cols + 3);
            for (int k = 0; k < n; ++k)
                out += textByte();
            break;
        }
        case 4:
            out += "\x1b";
            out += kMonitor[pick(int(sizeof kMonitor))];
            if (out.back() == 0x13)
                out += '\x11';
            break;
        case 5:
            out += pick(4) ? "\x1b[0K" : "\x1b[2J";
            break;
        case 6:
        case 7: {
            int t = pick(rows + 2), l = pick(cols + 2);
            out += "\x1b[" + std::to_string(fillChar()) + ";" + std::to_string(t + 1) + ";" +
                   std::to_string(l + 1) + ";" + std::to_string(t + pick(rows)) + ";" +
                   std::to_string(l + pick(cols)) + "$x";
            break;
        }
        case 8:
        case 9: {
            int t = pick(rows), l = pick(cols);
            // Now and then whole rows, as a scroll sends them.
            bool fRows = pick(2);
            if (fRows)
                l = 0;
            out += "\x1b[" + std::to_string(t + 1) + ";" + std::to_string(l + 1) + ";" +
                   std::to_string(t + 1 + pick(rows)) + ";" +
                   std::to_string(fRows ? cols : l + 1 + pick(cols)) + ";;" +
                   std::to_string(1 + pick(rows + 1)) + ";" +
                   std::to_string(fRows ? 1 : 1 + pick(cols + 1)) + ";;$v";
            break;
        }
        case 10:
            cup(rows - 1, pick(cols));
            out.append(size_t(1 + pick(3)), '\n');
            break;
        case 12: {
            // Text up to the last column, then what the driver may send
            // next while the wrap is pending.
            int k = 1 + pick(cols);
            cup(pick(rows), cols - k);
            for (int j = 0; j < k; ++j)
                out += textByte();
            static const char* kNext[] = {"\x1b[0K", "\n", "\x1b\x08", "x", "\x1b[2J"};
            out += kNext[pick(5)];
            break;
        }
        case 11:
            out += "\x1b[?7l";
            cup(rows - 1, cols - 1);
            out += textByte();
            out += "\x1b[?7h";
            break;
        }
    }
    return out;
}

// After every write, the far terminal shows what the VT420 shows for the
// driver's bytes unchanged.
TEST_F(RewriterTest, FarTerminalFollowsTheTerminalWriteByWrite) {
    std::mt19937 random(4207);
    for (int round = 0; round < 300; ++round) {
        const int rows = 2 + int(random() % 9), cols = 4 + int(random() % 30);
        host::Rewriter rewriter(rows, cols);
        FarTerminal far(rows, cols);
        vtmodel::Screen model{unsigned(rows), unsigned(cols)};
        std::string driver = kStart + DriverLikeStream(random, rows, cols, 60);
        std::string line;
        size_t at = 0;
        while (at < driver.size()) {
            std::string_view write = std::string_view(driver).substr(at, 1 + random() % 64);
            at += write.size();
            std::string out = rewriter.Filter(write);
            line += out;
            far.Feed(out);
            model.Feed(write);
            Shown vt420 = ModelScreen(model, rows, cols), shown = far.Screen();
            ASSERT_EQ(shown, vt420)
                << "round " << round << ", after " << at << " of " << driver.size()
                << " bytes\ndriver: \"" << Readable(driver.substr(0, at)) << "\"\nline:   \""
                << Readable(line) << "\"\nVT420:\n"
                << model.Dump();
        }
        ASSERT_TRUE(model.Unknowns().empty()) << model.Dump();
    }
}

// A far window wider than the page, which wraps at its own edge: after
// every write the page's columns show what the VT420 would, and nothing
// shows to their right.
TEST_F(RewriterTest, AWiderWindowShowsThePageAndNothingBesideIt) {
    std::mt19937 random(1311);
    for (int round = 0; round < 300; ++round) {
        const int rows = 2 + int(random() % 9), cols = 4 + int(random() % 30);
        const int windowCols = cols + 1 + int(random() % 12);
        host::Rewriter rewriter(rows, cols);
        rewriter.SetWindowColumns(windowCols);
        FarTerminal far(rows, windowCols);
        vtmodel::Screen model{unsigned(rows), unsigned(cols)};
        // Long rows of glyphs with autowrap on and off, and the bottom row.
        std::string driver = kStart + DriverLikeStream(random, rows, cols, 60);
        std::string line;
        size_t at = 0;
        while (at < driver.size()) {
            std::string_view write = std::string_view(driver).substr(at, 1 + random() % 64);
            at += write.size();
            std::string out = rewriter.Filter(write);
            line += out;
            far.Feed(out);
            model.Feed(write);
            Shown vt420 = ModelScreen(model, rows, cols), shown = far.Screen(cols);
            const std::string beside = far.Screen().Dump();
            ASSERT_EQ(shown, vt420)
                << "round " << round << ", after " << at << " of " << driver.size()
                << " bytes\ndriver: \"" << Readable(driver.substr(0, at)) << "\"\nline:   \""
                << Readable(line) << "\"\nVT420:\n"
                << model.Dump() << "whole window:\n"
                << beside;
            Shown whole = far.Screen();
            for (int r = 0; r < rows; ++r)
                ASSERT_EQ(whole.text[size_t(r)].substr(whole.text[size_t(r)].size() -
                                                       size_t(windowCols - cols)),
                          std::string(size_t(windowCols - cols), ' '))
                    << "round " << round << ", row " << r << "\n"
                    << beside;
        }
    }
}

} // namespace

namespace {

// tmux as a real far end: each screen in a detached session of its own size
// on a private server, the bytes written into the pane by cat, the pane read
// back with its renditions.
class TmuxFarEnd {
  public:
    TmuxFarEnd() {
        char dir[] = "/tmp/wdrewriterXXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
        socket_ = "wdrewriter" + std::to_string(getpid());
        std::FILE* conf = std::fopen((dir_ + "/tmux.conf").c_str(), "w");
        if (conf) {
            // The server stays up between screens: otherwise killing the
            // last session makes it exit while the next one connects.
            std::fputs("set -g status off\nset -s exit-empty off\n", conf);
            std::fclose(conf);
        }
    }
    ~TmuxFarEnd() {
        Run("kill-server 2>/dev/null");
        std::system(("rm -rf " + dir_).c_str());
    }

    static bool Available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

    // Shows bytes on a fresh rows x cols pane; false if tmux failed.
    bool Show(const std::string& bytes, int rows, int cols, Shown* pShown, std::string* pError) {
        ++count_;
        std::string name = "s" + std::to_string(count_);
        std::string file = dir_ + "/" + name + ".out";
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            *pError = "cannot write " + file;
            if (f)
                std::fclose(f);
            return false;
        }
        std::fclose(f);
        // The pane's tty must pass line feeds unchanged; the session says
        // when cat is done, and the wait has an upper bound that only ends a
        // hung test.
        std::string pane = "stty -opost -echo; cat " + file + "; tmux -L " + socket_ +
                           " wait-for -S " + name + "; exec sleep 100000";
        if (Run("-f " + dir_ + "/tmux.conf -u new-session -d -s " + name + " -x " +
                std::to_string(cols) + " -y " + std::to_string(rows) + " '" + pane + "'") != 0 ||
            std::system(("timeout 60 tmux -L " + socket_ + " wait-for " + name).c_str()) != 0) {
            *pError = "tmux did not run the pane";
            return false;
        }
        std::string size = Output("display -p -t " + name + " '#{pane_height} #{pane_width}'");
        if (size != std::to_string(rows) + " " + std::to_string(cols) + "\n") {
            *pError = "pane size " + size;
            return false;
        }
        std::string captured = Output("capture-pane -p -e -N -t " + name);
        std::string cursor = Output("display -p -t " + name + " '#{cursor_y} #{cursor_x}'");
        Run("kill-session -t " + name);
        *pShown = Parse(captured, rows, cols);
        std::sscanf(cursor.c_str(), "%d %d", &pShown->cursorRow, &pShown->cursorCol);
        // tmux keeps a pending wrap as the cursor one past the last column.
        pShown->cursorCol = std::min(pShown->cursorCol, cols - 1);
        return true;
    }

  private:
    int Run(const std::string& args) {
        return std::system(("tmux -L " + socket_ + " " + args).c_str());
    }

    std::string Output(const std::string& args) {
        std::string out;
        std::FILE* p = popen(("tmux -L " + socket_ + " " + args).c_str(), "r");
        if (!p)
            return out;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
        return out;
    }

    // capture-pane -e: rows of UTF-8 text with SGR sequences between cells.
    static Shown Parse(const std::string& captured, int rows, int cols) {
        Shown s;
        s.text.resize(size_t(rows));
        s.renditions.resize(size_t(rows));
        uint8_t rendition = 0;
        size_t row = 0;
        int cells = 0;
        for (size_t i = 0; i < captured.size() && row < size_t(rows);) {
            unsigned char b = static_cast<unsigned char>(captured[i]);
            if (b == '\n') {
                for (; cells < cols; ++cells)
                    AddCell(s, row, U' ', 0);
                ++row;
                cells = 0;
                ++i;
            } else if (b == 0x1B && i + 1 < captured.size() && captured[i + 1] == '[') {
                size_t end = captured.find_first_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i + 2);
                if (end == std::string::npos)
                    break;
                if (captured[end] == 'm') {
                    std::string params = captured.substr(i + 2, end - i - 2);
                    size_t at = 0;
                    do {
                        size_t semi = params.find(';', at);
                        int v = std::atoi(params.substr(at, semi - at).c_str());
                        switch (v) {
                        case 0:
                            rendition = 0;
                            break;
                        case 1:
                            rendition |= kBold;
                            break;
                        case 4:
                            rendition |= kUnderline;
                            break;
                        case 5:
                            rendition |= kBlink;
                            break;
                        case 7:
                            rendition |= kReverse;
                            break;
                        case 22:
                            rendition &= uint8_t(~kBold);
                            break;
                        case 24:
                            rendition &= uint8_t(~kUnderline);
                            break;
                        case 25:
                            rendition &= uint8_t(~kBlink);
                            break;
                        case 27:
                            rendition &= uint8_t(~kReverse);
                            break;
                        default:
                            break;
                        }
                        at = semi == std::string::npos ? semi : semi + 1;
                    } while (at != std::string::npos);
                }
                i = end + 1;
            } else {
                char32_t c = b;
                int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
                if (extra)
                    c = b & (0x3F >> extra);
                for (int k = 1; k <= extra && i + size_t(k) < captured.size(); ++k)
                    c = (c << 6) | (static_cast<unsigned char>(captured[i + size_t(k)]) & 0x3F);
                i += size_t(1 + extra);
                if (cells < cols) {
                    AddCell(s, row, c, rendition);
                    ++cells;
                }
            }
        }
        for (; row < size_t(rows); ++row, cells = 0)
            for (; cells < cols; ++cells)
                AddCell(s, row, U' ', 0);
        return s;
    }

    std::string dir_;
    std::string socket_;
    int count_ = 0;
};

// A real terminal emulator at the far end: tmux shows what the VT420 shows,
// for the hand-written cases and for random driver-like streams.
TEST_F(RewriterTest, TmuxShowsWhatTheTerminalWould) {
    if (!TmuxFarEnd::Available())
        GTEST_SKIP() << "tmux is not installed";
    TmuxFarEnd tmux;
    auto check = [&](const std::string& driver, int rows, int cols, const std::string& what) {
        host::Rewriter rewriter(rows, cols);
        std::string line;
        std::mt19937 cuts(unsigned(driver.size()));
        for (size_t at = 0; at < driver.size();) {
            size_t n = 1 + cuts() % 64;
            line += rewriter.Filter(std::string_view(driver).substr(at, n));
            at += n;
        }
        vtmodel::Screen model{unsigned(rows), unsigned(cols)};
        model.Feed(driver);
        Shown shown;
        std::string error;
        ASSERT_TRUE(tmux.Show(line, rows, cols, &shown, &error)) << error;
        EXPECT_EQ(shown, ModelScreen(model, rows, cols))
            << what << "\ndriver: \"" << Readable(driver) << "\"\nline:   \"" << Readable(line)
            << "\"\nVT420:\n"
            << model.Dump();
    };
    for (const ScreenCase& c : kScreenCases) {
        if (!c.fBeyondVt420)
            check(kStart + c.driver, c.rows, c.cols, c.name);
    }
    std::mt19937 random(977);
    for (int round = 0; round < 40; ++round) {
        const int rows = 2 + int(random() % 9), cols = 4 + int(random() % 30);
        check(kStart + DriverLikeStream(random, rows, cols, 60), rows, cols,
              "round " + std::to_string(round));
    }
}

} // namespace
