// Runs of one byte, rectangle fills, erases and screen clears on a 24 x 80
// page, with the terminal cursor the driver records afterwards.
#include "support/render_support.h"

#include "wd/vt420/terminal.h"

#include <functional>

namespace {

using namespace wdtest;

constexpr ULONG Known = CURSOR_KNOWN, Pending = CURSOR_WRAP_PENDING, Unknown = CURSOR_UNKNOWN;

struct RunCase {
    const char* pName;
    ULONG CursorIndex; // before the call; the rendition for attribute 7 is current
    std::function<NTSTATUS(PWD)> Call;
    std::string Expected;
    ULONG CursorAfter;
    ULONG StateAfter = Known;
    std::function<void(RawInstance&)> Setup = nullptr;
};

CELLRECT Rect(SHORT Left, SHORT Top, SHORT Right, SHORT Bottom) {
    return CELLRECT{Left, Top, Right, Bottom};
}

std::string Times(int Count, std::string_view Piece) {
    std::string Bytes;
    for (int k = 0; k < Count; k++)
        Bytes += Piece;
    return Bytes;
}

// Two calls in a row, the second only when the first succeeded.
std::function<NTSTATUS(PWD)> Then(std::function<NTSTATUS(PWD)> First,
                                  std::function<NTSTATUS(PWD)> Second) {
    return [=](PWD pWd) {
        NTSTATUS Status = First(pWd);
        return NT_SUCCESS(Status) ? Second(pWd) : Status;
    };
}

std::function<NTSTATUS(PWD)> NChar(ULONG Index, UCHAR Byte, ULONG Count, USHORT Attribute = 7) {
    return [=](PWD pWd) { return AppendNChar(pWd, Index, Byte, Count, Attribute); };
}

std::function<NTSTATUS(PWD)> Fill(CELLRECT R, UCHAR Byte, USHORT Attribute = 7) {
    return [=](PWD pWd) { return AppendFillRect(pWd, &R, Byte, Attribute); };
}

std::function<NTSTATUS(PWD)> Erase(ULONG Row, ULONG Column, ULONG Count, USHORT Attribute,
                                   UCHAR fEol) {
    return [=](PWD pWd) { return AppendErase(pWd, Row, Column, Count, Attribute, fEol); };
}

std::function<NTSTATUS(PWD)> Clear(USHORT Attribute) {
    return [=](PWD pWd) { return AppendClearScreen(pWd, Attribute); };
}

const std::string A10 = "AAAAAAAAAA";

const RunCase RunCases[] = {
    // The three forms of a run.
    {"five copies where the cursor is", 0, NChar(0, 'A', 5), "AAAAA", 5},
    {"sixteen copies are still the bytes themselves", 0, NChar(0, 'A', 16), std::string(16, 'A'),
     16},
    {"seventeen copies are a fill, cursor unmoved", 0, NChar(0, 'A', 17), "\x1b[65;1;1;1;17$x", 0},
    {"a run elsewhere moves the cursor first", 1900, NChar(100, 'A', 30),
     "\x1b[2;21H\x1b[65;2;21;2;50$x", 100},
    {"monitor bytes in the two-byte form", 40, NChar(40, 0x07, 3), "\x1b\x07\x1b\x07\x1b\x07", 43},
    {"DC3 is followed by DC1", 40, NChar(40, 0x13, 1), "\x1b\x13\x11", 41},
    {"a long monitor run is never a fill", 0, NChar(0, 0x1B, 40), Times(40, "\x1b\x1b"), 40},
    {"NUL shows as a blank", 40, NChar(40, 0x00, 3), "   ", 43},
    {"a long NUL run fills with blanks", 0, NChar(0, 0x00, 20), "\x1b[32;1;1;1;20$x", 0},
    {"a run in another attribute changes the rendition first", 0, NChar(0, 'A', 3, 0x70),
     "\x1b[7mAAA", 3},

    // The last cell of the page is written with autowrap off.
    {"a fill up to the last cell, then the last cell", 1900, NChar(1900, 'A', 20),
     "\x1b[65;24;61;24;79$x\x1b[?7l\x1b[24;80HA\x1b[?7h", 1919},
    {"copies past the last cell are dropped", 1900, NChar(1900, 'A', 30),
     "\x1b[65;24;61;24;79$x\x1b[?7l\x1b[24;80HA\x1b[?7h", 1919},
    {"plain copies up to the last cell", 1915, NChar(1915, 'A', 5), "AAAA\x1b[?7lA\x1b[?7h", 1919},
    {"the last cell alone", 1919, NChar(1919, 'Z', 1), "\x1b[?7lZ\x1b[?7h", 1919},
    {"a run that starts past the last cell is dropped", 0, NChar(1920, 'A', 3), "", 0},

    // Only 32-126 and 160-255 are DECFRA fill characters; runs of other
    // bytes that are no monitor bytes go out as the bytes.
    {"0x80 is no fill character", 0, NChar(0, 0x80, 20), std::string(20, '\x80'), 20},
    {"0x9F is no fill character", 0, NChar(0, 0x9F, 17), std::string(17, '\x9F'), 17},
    {"DEL is no fill character", 0, NChar(0, 0x7F, 17), std::string(17, '\x7F'), 17},
    {"0x1F is no fill character", 0, NChar(0, 0x1F, 17), std::string(17, '\x1F'), 17},
    {"126 is", 0, NChar(0, '~', 17), "\x1b[126;1;1;1;17$x", 0},
    {"160 is", 0, NChar(0, 0xA0, 17), "\x1b[160;1;1;1;17$x", 0},
    {"255 is", 0, NChar(0, 0xFF, 17), "\x1b[255;1;1;1;17$x", 0},

    // Rectangle fills.
    {"the whole page in another attribute", 0, Fill(Rect(0, 0, 79, 23), 0x20, 0x1F),
     "\x1b[22m\x1b[32;1;1;24;80$x", 0},
    {"fill byte 0 is a blank", 0, Fill(Rect(0, 0, 4, 0), 0x00), "\x1b[32;1;1;1;5$x", 0},
    {"a monitor byte fills row by row", 0, Fill(Rect(10, 2, 12, 3), 0x1B),
     "\x1b[3;11H" + Times(3, "\x1b\x1b") + "\x1b[4;11H" + Times(3, "\x1b\x1b"), 253},
    {"a byte DECFRA refuses fills row by row", 0, Fill(Rect(0, 0, 19, 1), 0x9B),
     std::string(20, '\x9B') + "\x1b[2;1H" + std::string(20, '\x9B'), 100},
    {"empty across: nothing", 0, Fill(Rect(5, 0, 4, 0), 'x'), "", 0},
    {"empty down: nothing", 0, Fill(Rect(0, 5, 9, 4), 'x'), "", 0},
    {"empty down with a monitor byte: nothing", 0, Fill(Rect(0, 5, 9, 4), 0x07), "", 0},
    {"a -1 edge is clipped, not the page edge", 0, Fill(Rect(-1, -1, 4, 0), 'x'),
     "\x1b[120;1;1;1;5$x", 0},
    {"clipped to the page", 0, Fill(Rect(70, 20, 100, 30), 'x'), "\x1b[120;21;71;24;80$x", 0},
    {"wholly off the page: nothing", 0, Fill(Rect(80, 0, 95, 3), 'x'), "", 0},
    {"row by row, clipped to the page", 0, Fill(Rect(78, 23, 90, 30), 0x9B),
     "\x1b[24;79H\x9B\x1b[?7l\x9B\x1b[?7h", 1919},

    // Clearing the screen.
    {"clear in attribute 7", 500, Clear(7), "\x1b[2J\x1b[1;1H", 0},
    {"clear in attribute 7 with the cursor home", 0, Clear(7), "\x1b[2J", 0},
    {"clear in another attribute", 500, Clear(0x1F), "\x1b[22m\x1b[32;1;1;24;80$x\x1b[1;1H", 0},

    // Erasing part of a line.
    {"to the end of the line in attribute 7", 0, Erase(5, 10, 70, 7, 1), "\x1b[6;11H\x1b[0K", 410},
    {"to the end of the line, cursor in place", 410, Erase(5, 10, 70, 7, 1), "\x1b[0K", 410},
    {"without eol: a fill", 0, Erase(5, 10, 70, 7, 0), "\x1b[32;6;11;6;80$x", 0},
    {"eol in another attribute: a fill", 0, Erase(5, 10, 70, 0x1F, 1),
     "\x1b[22m\x1b[32;6;11;6;80$x", 0},
    {"count 0: nothing", 0, Erase(5, 10, 0, 0x1F, 1), "", 0},
    {"a count past the page is clipped", 0, Erase(5, 70, 40000, 0x07, 0), "\x1b[32;6;71;6;80$x", 0},

    // The pending wrap: after a printable byte in a row's last column the
    // cursor stays in that column; only a printable byte relies on the wrap.
    {"a row written to its last column leaves the wrap pending", 70, NChar(70, 'A', 10), A10, 80,
     Pending},
    {"a printable byte after it wraps without a cursor move", 70,
     Then(NChar(70, 'A', 10), NChar(80, 'B', 3)), A10 + "BBB", 83},
    {"an erase after it places the cursor first", 70,
     Then(NChar(70, 'A', 10), Erase(1, 0, 80, 7, 1)), A10 + "\x1b[2;1H\x1b[0K", 80},
    {"a monitor byte after it places the cursor first", 70,
     Then(NChar(70, 'A', 10), NChar(80, 0x07, 1)), A10 + "\x1b[2;1H\x1b\x07", 81},
    {"a fill after it may end the wrap: the next text places the cursor", 70,
     Then(Then(NChar(70, 'A', 10), NChar(80, 'C', 20)), NChar(80, 'D', 2)),
     A10 + "\x1b[67;2;1;2;20$x\x1b[2;1HDD", 82},
    {"a clear after it", 70, Then(NChar(70, 'A', 10), Clear(7)), A10 + "\x1b[2J\x1b[1;1H", 0},
    {"a monitor run that fills a row leaves the cursor unknown", 78,
     Then(NChar(78, 0x07, 2), NChar(80, 'x', 1)), "\x1b\x07\x1b\x07\x1b[2;1Hx", 81},
    {"an unknown cursor is placed even where the record says it is", 5, NChar(5, 'x', 1),
     "\x1b[1;6Hx", 6, Known, [](RawInstance& I) { I.pWd->CursorState = CURSOR_UNKNOWN; }},
    {"the last cell never leaves a wrap pending", 1900, NChar(1900, 'A', 20),
     "\x1b[65;24;61;24;79$x\x1b[?7l\x1b[24;80HA\x1b[?7h", 1919, Known},

    // After the attribute tables switch, the fill form fills in the
    // rendition the terminal has, named by an attribute of the new tables.
    {"a fill after a switch of tables keeps the rendition", 0,
     Then([](PWD pWd) { return AppendAttribute(pWd, 0x1F); }, // colour: plain
          [](PWD pWd) {
              pWd->Flags &= ~WDF_ATTR_TABLES;
              // Plain in the new tables too; 0x1F itself would now be reverse.
              return AppendNChar(pWd, 0, 'A', 20, 0x0A);
          }),
     "\x1b[22m\x1b[65;1;1;1;20$x", 0},

    // Nothing is drawn while no page size is known.
    {"no page: no run", 0, NChar(0, 'A', 20), "", 0, Known,
     [](RawInstance& I) { I.SetScreen(0, 0); }},
    {"no page: no fill", 0, Fill(Rect(0, 0, 9, 9), 'A'), "", 0, Known,
     [](RawInstance& I) { I.SetScreen(0, 80); }},
    {"no page: no clear", 0, Clear(0x1F), "", 0, Known, [](RawInstance& I) { I.SetScreen(24, 0); }},
    {"no page: no erase", 0, Erase(0, 0, 10, 0x1F, 0), "", 0, Known,
     [](RawInstance& I) { I.SetScreen(0, 0); }},
};

void PrintTo(const RunCase& Case, std::ostream* pStream) {
    *pStream << Case.pName;
}

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, Bytes) {
    const RunCase& Case = GetParam();
    SCOPED_TRACE(Case.pName);
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    PWD pWd = I.pWd;
    pWd->LastAttribute = 7;
    pWd->LastTermAttributes = TranslateAttribute(pWd, 7);
    pWd->CursorIndex = Case.CursorIndex;
    if (Case.Setup)
        Case.Setup(I);
    {
        Locks Guard(pWd);
        EXPECT_EQ(Case.Call(pWd), STATUS_SUCCESS);
    }
    EXPECT_BYTES(Drain(I), Case.Expected);
    EXPECT_EQ(pWd->CursorIndex, Case.CursorAfter);
    EXPECT_EQ(pWd->CursorState, Case.StateAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, Runs, ::testing::ValuesIn(RunCases),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.pName); });

// What a failed append leaves in the cursor record.
TEST(RunFailure, CursorRecordAfterAFailedAppend) {
    struct Case {
        const char* pName;
        std::function<NTSTATUS(PWD)> Call;
        ULONG CursorAfter;
    } Cases[] = {
        {"plain copies advance the cursor all the same", NChar(0, 'A', 5), 5},
        {"monitor copies do not", NChar(0, 0x07, 5), 0},
        {"nor does the fill form move it", NChar(0, 'A', 30), 0},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        RawInstance I;
        ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
        OpenTerminal(I);
        I.pWd->LastAttribute = 7;
        I.pWd->LastTermAttributes = TranslateAttribute(I.pWd, 7);
        FailNextWrite(I);
        Locks Guard(I.pWd);
        EXPECT_EQ(C.Call(I.pWd), kWriteFailure);
        EXPECT_EQ(I.pWd->CursorIndex, C.CursorAfter);
    }
}

// A failure inside the last-cell write ends the run before autowrap is
// switched back on, and is returned.
TEST(RunFailure, LastCellWriteStopsAtTheFailure) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.pWd->LastAttribute = 7;
    I.pWd->LastTermAttributes = TranslateAttribute(I.pWd, 7);
    I.pWd->CursorIndex = 1918;
    FailNextWrite(I);
    {
        Locks Guard(I.pWd);
        // 'A' fills the buffer and its write fails: nothing after it is sent.
        EXPECT_EQ(AppendNChar(I.pWd, 1918, 'A', 2, 7), kWriteFailure);
    }
    I.Pd.ClearRecord();
    EXPECT_BYTES(Drain(I), "");
}

} // namespace
