// The setup string on a terminal that an earlier program left in a mode the
// driver's stream does not expect: insert mode, new-line mode, origin mode,
// top and bottom or left and right margins, a line-drawing set as G0. The
// driver's bytes of a whole session, fed after that program's, must draw
// the console as on a terminal fresh from a reset. libvterm plays the
// terminal: it keeps every one of these modes.
#include "support/fixture.h"
#include "support/lifecycle.h"
#include "support/render_support.h"

#include <vterm.h>

#include <string>

using namespace wdtest;

namespace {

// libvterm fed raw bytes, read back as plain text rows.
class Terminal {
  public:
    Terminal(int Rows, int Columns) : Rows_(Rows), Columns_(Columns) {
        Vt_ = vterm_new(Rows, Columns);
        Screen_ = vterm_obtain_screen(Vt_);
        vterm_screen_reset(Screen_, 1);
    }
    ~Terminal() { vterm_free(Vt_); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void Feed(const std::string& Bytes) { vterm_input_write(Vt_, Bytes.data(), Bytes.size()); }
    std::string RowText(int Row) const {
        std::string Text;
        for (int Column = 0; Column < Columns_; Column++) {
            VTermScreenCell Cell;
            vterm_screen_get_cell(Screen_, VTermPos{Row, Column}, &Cell);
            uint32_t c = Cell.chars[0];
            Text += c == 0 ? ' ' : c < 0x80 ? char(c) : '?';
        }
        return Text;
    }
    int Rows() const { return Rows_; }

  private:
    int Rows_, Columns_;
    VTerm* Vt_;
    VTermScreen* Screen_;
};

std::string RowLabel(int Row) {
    return "row " + std::to_string(Row) + ": the quick brown fox";
}

std::string Padded(std::string Text) {
    Text.resize(80, ' ');
    return Text;
}

} // namespace

TEST(SetupModes, ModesAnEarlierProgramLeftDoNotCorruptTheScreen) {
    struct Case {
        const char* Name;
        const char* Left; // what the earlier program sent last
    };
    const Case Cases[] = {
        {"insert mode", "\x1b[4h"},
        {"new-line mode", "\x1b[20h"},
        {"origin mode in margins", "\x1b[5;20r\x1b[?6h"},
        {"top and bottom margins", "\x1b[3;12r"},
        {"left and right margins", "\x1b[?69h\x1b[10;50s"},
        {"line drawing as G0", "\x1b(0"},
        {"all of them", "\x1b[4h\x1b[20h\x1b[?69h\x1b[10;50s\x1b[5;20r\x1b[?6h\x1b(0"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        Session S;
        ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
        // Every row written, then the whole screen scrolled up by one line
        // (line feeds at the bottom row), then the last row written again.
        TestConsole Console(80, 24);
        for (int Row = 0; Row < 24; Row++)
            Console.SetRow(Row, RowLabel(Row));
        CELLRECT Region{0, 0, 79, 23};
        WDWRITEREGION Request{&Console.Info, &Region, 1};
        ASSERT_EQ(S.Call(WD_WRITEREGION, &Request), STATUS_SUCCESS);
        for (int Row = 0; Row < 23; Row++)
            Console.SetRow(Row, RowLabel(Row + 1));
        Console.SetRow(23, "the new last row");
        CELLRECT Moved{0, 1, 79, 23};
        CELLRECT Fill{0, 23, 79, 23};
        CELLRECT NoFill{0, 0, -1, -1};
        WDSCROLL Scroll{};
        Scroll.pScreenInfo = &Console.Info;
        Scroll.pScrollRect = &Moved;
        Scroll.Destination = {0, 0};
        Scroll.FillChar = L' ';
        Scroll.FillAttribute = 7;
        Scroll.pFillRectX = &NoFill;
        Scroll.pFillRectY = &Fill;
        Scroll.ScrollKind = SCROLL_SCREEN_UP;
        Scroll.fFlush = 1;
        ASSERT_EQ(S.Call(WD_SCROLL, &Scroll), STATUS_SUCCESS);
        CELLRECT Last{0, 23, 79, 23};
        WDWRITEREGION Again{&Console.Info, &Last, 1};
        ASSERT_EQ(S.Call(WD_WRITEREGION, &Again), STATUS_SUCCESS);
        // One word in the middle of a row that holds text: only its cells go.
        std::string Changed = RowLabel(6);
        Changed.replace(Changed.find("quick"), 5, "QUICK");
        Console.SetRow(5, Changed);
        CELLRECT Word{11, 5, 15, 5};
        WDWRITEREGION WordRequest{&Console.Info, &Word, 1};
        ASSERT_EQ(S.Call(WD_WRITEREGION, &WordRequest), STATUS_SUCCESS);

        Terminal Far(24, 80);
        Far.Feed("some output of the earlier program\r\n");
        Far.Feed(c.Left);
        Far.Feed(S.Pd.Written());

        for (int Row = 0; Row < 23; Row++)
            EXPECT_EQ(Far.RowText(Row), Padded(Row == 5 ? Changed : RowLabel(Row + 1)))
                << "row " << Row;
        EXPECT_EQ(Far.RowText(23), Padded("the new last row"));
    }
}
