// The live screen's own bookkeeping: damage per row, the ring that a scroll
// of the whole screen turns, the moves it keeps for the record, and the
// alternate page made only when a program asks for it. What the cells show
// is checked against libvterm's screen in the console's tests.
#include "host/livescreen.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// Text put into the cells without libvterm must leave everything as
// libvterm would have: the cells, the damage, the moves, the cursor, and
// what libvterm does next (a pending wrap, a combining mark, a report of
// the cursor). Random streams of text around the modes and sequences that
// change what text does, cut into writes anywhere, go to two screens, one
// with the fast path and one without.
TEST(LiveScreenTest, FastTextLeavesWhatLibvtermWouldHave) {
    const std::vector<std::string> sequences = {
        // the modes the fast path depends on, and look-alikes that are not them
        "\x1b[4h", "\x1b[4l", "\x1b[4:1h", "\x1b[04l", "\x1b[?4h", "\x1b[4$h", "\x1b[>4h",
        "\x1b[?7l", "\x1b[?7h", "\x1b[?7;25l", "\x1b[??7l", "\x1b[ 4h", "\x1b[4?h", "\x1b[20h",
        "\x1b[20l", "\x1b[?69h", "\x1b[?69l", "\x1b[3;8s", "\x1b[r", "\x1b[2;3r", "\x1b[1;99r",
        "\x1b[0;0r", "\x1b[3;2r", "\x1b[1:2;4r", "\x1b[;r", "\x1b[?6h", "\x1b[?6l", "\x1b[?r",
        "\x1b[1;123456r",
        // character sets and shifts
        "\x1b(0", "\x1b(B", "\x1b)0", "\x0e", "\x0f", "\x1bN", "\x1bO", "\x1b*0", "\x1bn", "\x1bo",
        "\x1b( 0", "\x1b(\r0",
        "\x1b(\xc3\xa9"
        "B",
        "\x1b#6", "\x1b#3", "\x1b#5",
        "\x1b"
        "c",
        "\x1b[!p",
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\x1b[s", "\x1b[u", "\x1bH", "\x1b[g", "\x1b[3g", "\x1b[?5W", "\x1b[2I", "\x1b[Z",
        // screens, pens, moves, erases, reports
        "\x1b[?1049h", "\x1b[?1049l", "\x1b[?5h", "\x1b[?5l", "\x1b[1;31m", "\x1b[0m", "\x1b[7m",
        "\x1b[44m", "\x1b[1\"q", "\x1b[0\"q", "\x1b[H", "\x1b[2;5H", "\x1b[4;10H", "\x1b[9;1H",
        "\x1b[99;99H", "\x1b[2J", "\x1b[K", "\x1b[2L", "\x1b[M", "\x1b[2@", "\x1b[P", "\x1b[3b",
        "\x1b[6n", "\x1b[S", "\x1b[T", "\x1bM",
        "\x1b"
        "D",
        "\x1b"
        "E",
        "\b", "\t", "\a",
        // other text, strings, strays
        "\xc3\xa9", "\xe4\xb8\xad", "\xcc\x81", "\xc2\x9b", "\x80", "\xc3", "\x1b]0;t\x07",
        "\x1b]0;t\x0e\x07", "\x1bPxx\x1b\\", "\x1b]0;", "\x1b[", "\x1b", "\x18", "\x7f"};
    std::mt19937 random(20261225);
    auto text = [&] {
        static const char kText[] = "abcdefghijklmnopqrstuvwxyz0123456789 .-_:~#{}";
        std::string run;
        for (size_t n = random() % 40 + 1; n > 0; n--) {
            const unsigned pick = random() % 16;
            run += pick == 0 ? "\r\n" : pick == 1 ? "\n" : pick == 2 ? "\r" : pick == 3 ? "\t" : "";
            run += kText[random() % (sizeof kText - 1)];
        }
        return run;
    };
    const unsigned sizes[][2] = {{10, 4}, {80, 24}, {12, 3}};
    uint64_t fastBytes = 0;
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const unsigned* size = sizes[round % 3];
        host::LiveScreen fast(size[0], size[1], Plain, nullptr),
            slow(size[0], size[1], Plain, nullptr);
        slow.SetFastText(false);
        std::string stream;
        for (int piece = 0; piece < 60; piece++) {
            const unsigned pick = random() % 8;
            if (pick < 4)
                stream += text();
            else if (pick == 4) // a whole line, one short or one over
                stream +=
                    std::string(size[0] + random() % 3 - 1, 'x') + (random() % 2 ? "\n" : "\r\n");
            else
                stream += sequences[random() % sequences.size()];
        }
        std::string fed; // the writes so far, for the failure's message
        for (size_t at = 0; at < stream.size();) {
            const size_t n = std::min<size_t>(stream.size() - at, random() % 90 + 1);
            fast.Write(stream.data() + at, n);
            slow.Write(stream.data() + at, n);
            fed += (at ? " | " : "") + testing::PrintToString(stream.substr(at, n));
            at += n;
            int fx, fy, sx, sy;
            fast.Cursor(fx, fy);
            slow.Cursor(sx, sy);
            ASSERT_EQ(fx, sx) << fed;
            ASSERT_EQ(fy, sy) << fed;
            ASSERT_EQ(fast.AlternateActive(), slow.AlternateActive());
            for (unsigned y = 0; y < fast.Rows(); y++) {
                for (unsigned x = 0; x < fast.Columns(); x++) {
                    ASSERT_EQ(fast.RowChars(y)[x], slow.RowChars(y)[x])
                        << x << "," << y << " after " << fed;
                    ASSERT_EQ(fast.RowPens(y)[x], slow.RowPens(y)[x])
                        << x << "," << y << " after " << fed;
                }
                ASSERT_EQ(fast.Damage(y).First, slow.Damage(y).First) << "row " << y;
                ASSERT_EQ(fast.Damage(y).Last, slow.Damage(y).Last) << "row " << y;
            }
            ASSERT_EQ(fast.Moves().size(), slow.Moves().size()) << fed;
            for (size_t m = 0; m < fast.Moves().size(); m++) {
                const host::ScreenMove &a = fast.Moves()[m], &b = slow.Moves()[m];
                ASSERT_TRUE(a.Top == b.Top && a.Bottom == b.Bottom && a.Left == b.Left &&
                            a.Right == b.Right && a.Down == b.Down && a.RightBy == b.RightBy)
                    << "move " << m;
            }
            ASSERT_EQ(fast.TakeInput(), slow.TakeInput());
            if (random() % 4 == 0) {
                fast.TakeChanges();
                slow.TakeChanges();
            }
            if (random() % 40 == 0) {
                const unsigned* to = sizes[random() % 3];
                fast.Resize(to[0], to[1]);
                slow.Resize(to[0], to[1]);
            }
        }
        fastBytes += fast.FastTextBytes();
        ASSERT_EQ(slow.FastTextBytes(), 0u);
    }
    // The streams did go the fast way, much of the time.
    EXPECT_GT(fastBytes, 20000u);
}

// A UTF-8 character cut by the end of a write shows as itself, wherever the
// cut falls and whatever came before it in the write.
TEST(LiveScreenTest, ACharacterCutByAWriteShowsWhole) {
    for (const std::string& text : {std::string("ab\xe4\xb8\xad"
                                                "cd"),
                                    std::string("x\xc3\xa9y"), std::string("\xc3\xa9\xc3\xa9!")}) {
        Screen whole;
        whole.Feed(text);
        for (size_t cut = 1; cut < text.size(); cut++) {
            for (size_t second = cut; second <= text.size(); second++) {
                Screen screen;
                screen.Feed(text.substr(0, cut));
                screen.Feed(text.substr(cut, second - cut));
                screen.Feed(text.substr(second));
                for (unsigned x = 0; x < 8; x++)
                    ASSERT_EQ(screen.live.RowChars(0)[x], whole.live.RowChars(0)[x])
                        << testing::PrintToString(text) << " cut at " << cut << " and " << second
                        << ", column " << x;
                int cx, cy, wx, wy;
                screen.live.Cursor(cx, cy);
                whole.live.Cursor(wx, wy);
                EXPECT_EQ(cx, wx);
            }
        }
    }
}

// libvterm steps the cursor back for a C1 control written in UTF-8 (off the
// screen at its left edge), and restores a cursor saved before the screen
// shrank outside it; it then moves and reads cells that are not there. The
// control is dropped, and a restored cursor is put back on the screen.
TEST(LiveScreenTest, NoCursorLeavesTheScreen) {
    struct Case {
        const char* Name;
        std::string Before, After; // written before and after a resize from 80x24 to 20x5
        unsigned Row;              // what row 0 (Before) or the last row (After) shows
        const char* Shown;
    };
    const Case cases[] = {
        {"a C1 control in UTF-8",
         "ab\xc2\x9b"
         "cd\r\xc2\x9b\xc2\x9b\x1b[@",
         "", 0, " abcd"},
        {"cut across writes", "ab\xc2",
         "\x9b"
         "cd",
         0, "abcd"},
        {"DECRC",
         "\x1b[20;15H\x1b"
         "7",
         "\x1b"
         "8\x1b[2@xy",
         4, "              xy"},
        {"the alternate screen's end", "\x1b[20;15H\x1b[?1049h", "\x1b[?1049l\x1b[2@xy", 4,
         "              xy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Screen screen;
        screen.Feed(c.Before);
        screen.live.Resize(20, 5);
        screen.Feed(c.After);
        int x, y;
        screen.live.Cursor(x, y);
        EXPECT_TRUE(x >= 0 && x < 20 && y >= 0 && y < 5) << x << "," << y;
        EXPECT_EQ(screen.Text(c.Row), c.Shown);
    }
}

} // namespace
