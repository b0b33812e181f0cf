// The live screen's own bookkeeping: damage per row, the ring that a scroll
// of the whole screen turns, the moves it keeps for the record, and the
// alternate page made only when a program asks for it. What the cells show
// is checked against libvterm's screen in the console's tests.
#include "host/livescreen.h"

#include <gtest/gtest.h>

#include <string>

namespace {

WCHAR Plain(const uint32_t* chars, void*) {
    return chars[0] < 0x20 ? u' ' : (WCHAR)chars[0];
}

struct Screen {
    host::LiveScreen live{80, 24, Plain, nullptr};
    void Feed(const std::string& bytes) { live.Write(bytes.data(), bytes.size()); }
    std::string Text(unsigned y) const {
        std::string text;
        for (unsigned x = 0; x < live.Columns(); x++)
            text += (char)host::ShownChar(live.RowChars(y)[x]);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
};

TEST(LiveScreenTest, DamageIsTheChangedColumnsOfEachRow) {
    struct Case {
        const char* Name;
        std::string Bytes;
        unsigned Row, First, Last; // the one damaged row
    };
    const Case cases[] = {
        {"text", "\x1b[3;6Habc", 2, 5, 7},
        {"a wide character covers two cells", "\x1b[1;10H\xe4\xb8\xad", 0, 9, 10},
        {"an erase to the end of the line", "\x1b[5;20H\x1b[K", 4, 19, 79},
        {"two writes on one row join", "\x1b[2;3Hx\x1b[2;40Hy", 1, 2, 39},
        {"a combining mark redoes its base", "\x1b[7;2He\xcc\x81", 6, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Screen screen;
        screen.live.TakeChanges();
        screen.Feed(c.Bytes);
        ASSERT_TRUE(screen.live.AnyDamage());
        for (unsigned y = 0; y < 24; y++) {
            host::RowDamage damage = screen.live.Damage(y);
            if (y == c.Row) {
                EXPECT_EQ(damage.First, c.First);
                EXPECT_EQ(damage.Last, c.Last);
            } else {
                EXPECT_GT(damage.First, damage.Last) << "row " << y;
            }
        }
        EXPECT_TRUE(screen.live.Moves().empty());
    }
}

// A control sequence with more parameters than libvterm holds is dropped
// whole, also cut across writes; what follows it is shown as usual.
TEST(LiveScreenTest, ASequenceWithTooManyParametersIsDropped) {
    const std::string kinds[] = {std::string(19, ':'), std::string(19, ';'),
                                 "1;2;3;4;5;6;7;8;9;"
                                 "10;11;12;13;14;15;16;17"};
    for (const std::string& parameters : kinds) {
        SCOPED_TRACE(parameters);
        // libvterm also takes '[' after intermediates, controls or high
        // bytes in an escape as a control sequence.
        for (const std::string introducer : {"\x1b[", "\x1b&[", "\x1b\x17[", "\x1b\xfe["}) {
            const std::string bytes = introducer + parameters + "lafter\x1b[2;1Hnext";
            for (size_t cut = 0; cut <= bytes.size(); cut += 5) {
                Screen screen;
                screen.Feed(bytes.substr(0, cut));
                screen.Feed(bytes.substr(cut));
                EXPECT_EQ(screen.Text(0), "after") << "cut at " << cut;
                EXPECT_EQ(screen.Text(1), "next") << "cut at " << cut;
            }
        }
    }
}

TEST(LiveScreenTest, AScrollOfTheWholeScreenTurnsTheRing) {
    Screen screen;
    for (int i = 0; i < 24; i++)
        screen.Feed("\x1b[" + std::to_string(i + 1) + ";1Hrow " + std::to_string(i));
    screen.live.TakeChanges();
    const WCHAR* row5 = screen.live.RowChars(5);
    screen.Feed("\x1b[24;1H\n\n");
    // Rows keep their cells and only change place; the two that came in are
    // cleared and damaged whole, the rest carry no damage.
    EXPECT_EQ(screen.live.RowChars(3), row5);
    EXPECT_EQ(screen.Text(3), "row 5");
    EXPECT_EQ(screen.Text(21), "row 23");
    EXPECT_EQ(screen.Text(22), "");
    for (unsigned y = 0; y < 24; y++) {
        host::RowDamage damage = screen.live.Damage(y);
        if (y >= 22) {
            EXPECT_EQ(damage.First, 0);
            EXPECT_EQ(damage.Last, 79);
        } else {
            EXPECT_GT(damage.First, damage.Last) << "row " << y;
        }
    }
    ASSERT_EQ(screen.live.Moves().size(), 1u);
    const host::ScreenMove& move = screen.live.Moves()[0];
    EXPECT_EQ(move.Top, 0);
    EXPECT_EQ(move.Bottom, 24);
    EXPECT_EQ(move.Down, -2);

    // A row written before the scroll keeps its damage where it goes.
    screen.live.TakeChanges();
    screen.Feed("\x1b[24;5Hnew\n");
    host::RowDamage moved = screen.live.Damage(22);
    EXPECT_EQ(screen.live.Damage(23).Last, 79); // the row that came in
    EXPECT_EQ(moved.First, 4);
    EXPECT_EQ(moved.Last, 6);
    EXPECT_EQ(screen.Text(22), "    new");
}

// Cells are held only by rows that show something: a screen of blanks holds
// none, a row cleared whole gives its cells up, and the alternate page lives
// only while a program is on it (entering it clears it every time).
TEST(LiveScreenTest, OnlyRowsThatShowSomethingHoldCells) {
    Screen screen;
    EXPECT_EQ(screen.live.CellCount(), 0u);
    screen.Feed("primary");
    EXPECT_EQ(screen.live.CellCount(), 80u);
    screen.Feed("\x1b[?1049h");
    EXPECT_TRUE(screen.live.AlternateActive());
    EXPECT_EQ(screen.live.CellCount(), 80u);
    EXPECT_EQ(screen.Text(0), "");
    screen.Feed("alternate\r\n\x1b[44m\x1b[K"); // a row cleared in a colour shows it
    EXPECT_EQ(screen.live.CellCount(), 3u * 80u);
    screen.Feed("\x1b[?1049l");
    EXPECT_FALSE(screen.live.AlternateActive());
    EXPECT_EQ(screen.Text(0), "primary");
    EXPECT_EQ(screen.live.CellCount(), 80u);
    screen.Feed("\x1b[44m\x1b[?1049h");
    EXPECT_EQ(screen.Text(0), "");
    EXPECT_EQ(screen.live.RowPens(5)[0], 0x17) << "cleared in the pen";
    screen.Feed("\x1b[?1049l\x1b[m");

    // A resize keeps what fits, and blank rows stay without cells.
    screen.live.Resize(100, 30);
    EXPECT_EQ(screen.live.CellCount(), 100u);
    EXPECT_EQ(screen.Text(0), "primary");
    // Rows cleared whole in the blank pen give their cells up; scrolled
    // rows keep theirs.
    for (int i = 0; i < 40; i++)
        screen.Feed("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(screen.live.CellCount(), 29u * 100u);
    EXPECT_EQ(screen.Text(0), "line 11");
    screen.Feed("\x1b[2J");
    EXPECT_EQ(screen.live.CellCount(), 0u);
    EXPECT_EQ(screen.Text(0), "");
    // A partial clear and a selective erase keep a row's cells.
    screen.Feed("\x1b[Habc\x1b[1K\r\ndef\x1b[?2K");
    EXPECT_EQ(screen.live.CellCount(), 2u * 100u);
    EXPECT_EQ(screen.Text(0), "");
    EXPECT_EQ(screen.Text(1), "");
}

} // namespace
