// Information requests: the text-mode query and every set class, with the
// state reset, the cursor and mouse positions, the session-control classes
// passed to the PD, and the refusal of bad data records.
#include "support/fixture.h"
#include "support/lifecycle.h"
#include "support/render_support.h"

#include "wd/common/buffer.h"
#include "wd/vt420/terminal.h"

#include <atomic>
#include <cstdio>
#include <cstring>

using namespace wdtest;

namespace {

constexpr NTSTATUS PdFailure = (NTSTATUS)0xC0000185L;

std::string Line(const char* Format, ULONG a, ULONG b) {
    char Buffer[128];
    snprintf(Buffer, sizeof Buffer, Format, a, b);
    return Buffer;
}

// A connected 24 x 80 session with nothing queued and nothing recorded.
struct Connected : Session {
    explicit Connected(const SessionOptions& Options = {}) : Session(Options) {
        Status = wdtest::StartUp(*this);
        if (NT_SUCCESS(Status)) {
            // The video mode of the start-up is still queued: send it.
            Locks Guard(pWd);
            Status = BufferFlush(pWd);
        }
        Pd.ClearRecord();
    }
    // What the current buffer holds, not yet with the PD.
    std::string Queued() {
        Locks Guard(pWd);
        POUTBUF p = pWd->pOutBufCurrent;
        return p ? std::string(reinterpret_cast<const char*>(p->pData), p->ByteCount) : "";
    }
    template <typename T> NTSTATUS SetRecord(ULONG Class, T& Record, UCHAR fFlush = 0) {
        return Set(Class, &Record, sizeof Record, fFlush);
    }
    NTSTATUS Status;
};

std::atomic<int> MouseCalls{0};

NTSTATUS MousePositionMark(PWD pWd, ULONG X, ULONG Y) {
    MouseCalls++;
    char Mark[32];
    int Length = snprintf(Mark, sizeof Mark, "<M%u,%u>", X, Y);
    return BufferAppend(pWd, reinterpret_cast<const UCHAR*>(Mark), (ULONG)Length);
}

NTSTATUS MousePositionFails(PWD, ULONG, ULONG) {
    MouseCalls++;
    return PdFailure;
}

NTSTATUS DisableGraphicsOk(PWD) {
    return STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------- query

TEST(QueryInformation, TextModes) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    WD_TEXTMODES Modes{0x5A5A5A5Au, 0, nullptr};
    TraceCapture Trace(TRACE_RESULT);

    EXPECT_EQ(S.Query(WdQueryTextModes, &Modes, sizeof Modes), STATUS_SUCCESS);

    EXPECT_EQ(Modes.HostValue, 0x5A5A5A5Au) << "not the driver's";
    EXPECT_EQ(Modes.TextModeCount, 12u);
    EXPECT_EQ(Modes.pTextModes, TextModes);
    EXPECT_EQ(Trace.Count("WdQueryInformation(1): Status=0x0\n"), 1u);
}

TEST(QueryInformation, BadResultAreas) {
    struct Case {
        const char* Name;
        bool fData;
        ULONG Length;
        NTSTATUS Expected;
        bool fWritten;
        bool fAssertion;
    };
    const Case Cases[] = {
        {"no result area", false, sizeof(WD_TEXTMODES), STATUS_INVALID_PARAMETER, false, false},
        {"too small for the two fields", true, 8, STATUS_BUFFER_TOO_SMALL, false, true},
        {"no room at all", true, 0, STATUS_BUFFER_TOO_SMALL, false, true},
        {"larger than the record", true, sizeof(WD_TEXTMODES) + 8, STATUS_SUCCESS, true, true},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        Connected S;
        ASSERT_EQ(S.Status, STATUS_SUCCESS);
        WD_TEXTMODES Modes{0, 0xEEEEEEEEu, nullptr};
        AssertionWatch Watch;

        EXPECT_EQ(S.Query(WdQueryTextModes, c.fData ? &Modes : nullptr, c.Length), c.Expected);

        EXPECT_EQ(Modes.TextModeCount, c.fWritten ? 12u : 0xEEEEEEEEu);
        std::vector<std::string> Texts = Watch.Texts();
        EXPECT_EQ(Texts.size(), c.fAssertion ? 1u : 0u);
        if (c.fAssertion && !Texts.empty()) {
            EXPECT_EQ(Texts[0], "pWdQueryInformation->WdInformationLength == sizeof(WD_TEXTMODES)");
        }
    }
}

TEST(QueryInformation, OtherClassesAndNotConnected) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    WD_TEXTMODES Modes{};
    EXPECT_EQ(S.Query(7, &Modes, sizeof Modes), STATUS_SUCCESS);
    EXPECT_EQ(Modes.pTextModes, nullptr);

    S.pWd->Flags &= ~WDF_CONNECTED;
    TraceCapture Trace(0xFFFFFFFFu);
    EXPECT_EQ(S.Query(WdQueryTextModes, &Modes, sizeof Modes), STATUS_CTX_CLOSE_PENDING);
    EXPECT_EQ(Modes.pTextModes, nullptr);
    EXPECT_TRUE(Trace.Lines().empty());
}

// ---------------------------------------------------------------- set: gates

TEST(SetInformation, NotConnectedIsRefusedButClass24) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    TraceCapture Trace(0xFFFFFFFFu);
    WDCURSORATTRIBUTES Cursor{0, 10, 1};
    EXPECT_EQ(S.Set(WdSetCursorAttributes, &Cursor, sizeof Cursor), STATUS_CTX_CLOSE_PENDING);
    EXPECT_TRUE(Trace.Lines().empty());

    // Class 24 marks an open instance connected without the connected sequence.
    EXPECT_EQ(S.Set(WdSetConnected, nullptr, 0), STATUS_SUCCESS);
    EXPECT_TRUE(S.pWd->Flags & WDF_CONNECTED);
    EXPECT_EQ(Trace.Count("WdSetConnected\n"), 1u);
    EXPECT_EQ(Trace.Count("WdSetInformation(24): Status=0x0\n"), 1u);

    // On a closed instance it changes nothing.
    ASSERT_EQ(S.Close(), STATUS_SUCCESS);
    EXPECT_EQ(S.Set(WdSetConnected, nullptr, 0), STATUS_SUCCESS);
    EXPECT_FALSE(S.pWd->Flags & WDF_CONNECTED);
}

// A restricted session may neither cancel nor call back: both succeed and do
// nothing, but only once the instance is connected.
TEST(SetInformation, RestrictedIgnoresCancelAndCallback) {
    SessionOptions Options;
    Options.fRestricted = 1;
    Connected S(Options);
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    UCHAR Data[4] = {};
    TraceCapture Trace(0xFFFFFFFFu);
    for (ULONG Class : {ULONG(WdCancelIo), ULONG(WdCallback)}) {
        EXPECT_EQ(S.Set(Class, Data, sizeof Data), STATUS_SUCCESS);
    }
    EXPECT_TRUE(Trace.Lines().empty());
    EXPECT_TRUE(S.Pd.Calls().empty());

    S.pWd->Flags &= ~WDF_CONNECTED;
    EXPECT_EQ(S.Set(WdCancelIo, nullptr, 0), STATUS_CTX_CLOSE_PENDING);
}

// ---------------------------------------------------------------- set: simple classes

// Classes that trace their name, or do nothing at all, and succeed.
TEST(SetInformation, ClassesWithoutEffect) {
    struct Case {
        ULONG Class;
        const char* Trace; // the class's own line, or null
    };
    const Case Cases[] = {
        {0, nullptr},
        {1, nullptr},
        {WdFontCodePage, "WdFontCodePage\n"},
        {9, nullptr},
        {WdKeyboardIndicators, "WdKeyboardIndicators\n"},
        {WdKeyboardTypematic, "WdKeyboardTypematic\n"},
        {12, nullptr},
        {17, nullptr},
        {18, nullptr},
        {19, nullptr},
        {30, nullptr},
        {0xFFFFFFFFu, nullptr},
    };
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    for (const Case& c : Cases) {
        SCOPED_TRACE("class " + std::to_string(c.Class));
        TraceCapture Trace(TRACE_CLASSES | TRACE_RESULT);
        EXPECT_EQ(S.Set(c.Class, nullptr, 0, 1), STATUS_SUCCESS);
        std::vector<std::string> Expected;
        if (c.Trace)
            Expected.push_back(c.Trace);
        Expected.push_back(Line("WdSetInformation(%u): Status=0x%x\n", c.Class, 0));
        EXPECT_EQ(Trace.Lines(), Expected);
    }
    EXPECT_TRUE(S.Pd.Calls().empty());
    EXPECT_BYTES(S.Queued(), "");
}

// With the default device procedures these classes end with "not supported"
// and do nothing more: no output, no flush, no state reset.
TEST(SetInformation, DefaultDeviceProceduresAreNotSupported) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    WDMOUSEATTRIBUTE MouseAttribute{0, 3};
    WDMOUSEPOSITION Mouse{5, 6};
    WDKEYBOARDLEDS Leds{5};
    WDCHANNEL Channel{4};
    UCHAR Input[8] = {};
    struct Case {
        ULONG Class;
        PVOID pData;
        ULONG Length;
    };
    const Case Cases[] = {
        {WdEnableGraphics, nullptr, 0},
        {WdDisableGraphics, nullptr, 0},
        {WdSetMouseAttribute, &MouseAttribute, sizeof MouseAttribute},
        {WdSetMousePosition, &Mouse, sizeof Mouse},
        {WdSetMouseAttributeDirect, nullptr, 3},
        {WdVirtualInput, Input, sizeof Input},
        {WdKeyboardLedFlag, &Leds, sizeof Leds},
        {WdVirtualFlushInput, &Channel, sizeof Channel},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE("class " + std::to_string(c.Class));
        EXPECT_EQ(S.Set(c.Class, c.pData, c.Length, 1), STATUS_NOT_SUPPORTED);
    }
    EXPECT_TRUE(S.Pd.Calls().empty());
    EXPECT_BYTES(S.Queued(), "");
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->ScreenRows, 24u) << "class 6 reset the state without its device procedure";
    EXPECT_EQ(S.pWd->LastMousePosition, 0u);
}

TEST(SetInformation, KeyboardLedTrace) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    WDKEYBOARDLEDS Leds{5};
    TraceCapture Trace(TRACE_RESULT);
    EXPECT_EQ(S.SetRecord(WdKeyboardLedFlag, Leds), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Trace.Count("WdKeyboardLedFlag: LED=0005, Status=C00000BB\n"), 1u);
}

// Session-control classes the PD answers: its status is the request's.
TEST(SetInformation, ClassesPassedToThePd) {
    struct Case {
        ULONG Class;
        ULONG PdClass;
        const char* Trace;
    };
    const Case Cases[] = {
        {WdSyncThread, PdClassSyncThread, "WdSyncThread\n"},
        {WdCancelIo, PdClassCancelIo, "WdCancelIo\n"},
        {WdEncryptionOff, PdClassEncryptionOff, "WdEncryptionOff\n"},
        {WdEncryptionPerm, PdClassEncryptionPerm, "WdEncryptionPerm\n"},
    };
    for (const Case& c : Cases) {
        for (NTSTATUS PdStatus : {STATUS_SUCCESS, PdFailure}) {
            SCOPED_TRACE("class " + std::to_string(c.Class) + ", PD answers " +
                         std::to_string(PdStatus));
            Connected S;
            ASSERT_EQ(S.Status, STATUS_SUCCESS);
            if (PdStatus != STATUS_SUCCESS)
                S.Pd.FailCall(PD_SETINFORMATION, c.PdClass, 1, PdStatus);
            TraceCapture Trace(TRACE_CLASSES);

            EXPECT_EQ(S.Set(c.Class, nullptr, 0), PdStatus);

            std::vector<PdCall> Calls = S.Pd.Calls();
            ASSERT_EQ(Calls.size(), 1u);
            EXPECT_EQ(Calls[0].Class, c.PdClass);
            EXPECT_EQ(Calls[0].pData, nullptr);
            EXPECT_EQ(Calls[0].Length, 0u);
            EXPECT_EQ(Trace.Count(c.Trace), 1u);
        }
    }
}

// The callback: PD class 4, then class 10 with the host's data; when class 10
// fails, class 5 with the same data, and the failure is the result.
TEST(SetInformation, Callback) {
    for (bool fFails : {false, true}) {
        SCOPED_TRACE(fFails ? "class 10 fails" : "class 10 succeeds");
        Connected S;
        ASSERT_EQ(S.Status, STATUS_SUCCESS);
        UCHAR Data[12] = {1, 2, 3};
        if (fFails)
            S.Pd.FailCall(PD_SETINFORMATION, PdClassCallback, 1, PdFailure);

        EXPECT_EQ(S.Set(WdCallback, Data, sizeof Data), fFails ? PdFailure : STATUS_SUCCESS);

        std::vector<PdCall> Calls = S.Pd.Calls();
        ASSERT_EQ(Calls.size(), fFails ? 3u : 2u);
        EXPECT_EQ(Calls[0].Class, PdClassCancelWrite);
        EXPECT_EQ(Calls[0].pData, nullptr);
        EXPECT_EQ(Calls[1].Class, PdClassCallback);
        EXPECT_EQ(Calls[1].pData, Data);
        EXPECT_EQ(Calls[1].Length, sizeof Data);
        if (fFails) {
            EXPECT_EQ(Calls[2].Class, PdClassCancelIo);
            EXPECT_EQ(Calls[2].pData, Data);
            EXPECT_EQ(Calls[2].Length, sizeof Data);
        }
    }
}

// Output synchronisation flushes with a delay, and without one whenever
// output was queued without a flush or the cursor is away from the console's.
TEST(SetInformation, SyncOutput) {
    struct Case {
        const char* Name;
        ULONG Delay;
        bool fQueue;         // a cursor change appended without a flush
        ULONG ConsoleCursor; // where the session wants the cursor (0: where it is)
        const char* Expected;
    };
    const Case Cases[] = {
        {"delay, queued", 50, true, 0, "\x1b[?25l"},
        {"delay, nothing queued", 50, false, 0, ""},
        {"no delay, queued", 0, true, 0, "\x1b[?25l"},
        {"no delay, cursor elsewhere", 0, false, 81, "\x1b[2;2H"},
        {"no delay, nothing to send", 0, false, 0, ""},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        SessionOptions Options;
        Options.OutBufDelay = c.Delay;
        Connected S(Options);
        ASSERT_EQ(S.Status, STATUS_SUCCESS);
        if (c.fQueue) {
            WDCURSORATTRIBUTES Cursor{0, 10, 0};
            ASSERT_EQ(S.SetRecord(WdSetCursorAttributes, Cursor), STATUS_SUCCESS);
        }
        {
            Locks Guard(S.pWd);
            if (c.ConsoleCursor != 0)
                S.pWd->ConsoleCursorIndex = c.ConsoleCursor;
        }
        TraceCapture Trace(TRACE_RENDITION);

        EXPECT_EQ(S.Set(WdSyncOutput, nullptr, 0), STATUS_SUCCESS);

        bool fFlushed = c.Delay != 0 || *c.Expected != 0;
        EXPECT_EQ(Trace.Count("WdSyncOutput\n"), fFlushed ? 1u : 0u);
        EXPECT_BYTES(S.Pd.Written(), c.Expected);
    }
}

// A screen update appended without a flush on an instance without a delay
// reaches the PD through class 20 before the close throws the buffer away.
TEST(SetInformation, SyncOutputWithoutDelaySendsAnUnflushedUpdate) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    TestConsole Console(80, 24);
    Console.SetRow(3, "unflushed");
    CELLRECT Region{0, 3, 79, 3};
    WDWRITEREGION Request{&Console.Info, &Region, 0 /* no flush */};
    ASSERT_EQ(S.Call(WD_WRITEREGION, &Request), STATUS_SUCCESS);
    ASSERT_EQ(S.Pd.Written().find("unflushed"), std::string::npos);

    EXPECT_EQ(S.Set(WdSyncOutput, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(S.Close(), STATUS_SUCCESS);

    EXPECT_NE(S.Pd.Written().find("unflushed"), std::string::npos) << Printable(S.Pd.Written());
}

// ---------------------------------------------------------------- set: terminal state

TEST(SetInformation, VideoMode) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    WDVIDEOMODE Mode{0, 25, 80, 1, 437};
    TraceCapture Trace(TRACE_TERMINAL);

    EXPECT_EQ(S.SetRecord(WdSetVideoMode, Mode, 1), STATUS_SUCCESS);

    // A mode change leaves the cursor where the terminal chose: the flush puts it back.
    EXPECT_BYTES(S.Pd.Written(), "\x1b[25t\x1b[80$|\x1b[1;1H");
    EXPECT_EQ(Trace.Count("AppendVideoMode, (25,80), index 1, cp 437\n"), 1u);
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->ScreenRows, 25u);
    EXPECT_EQ(S.pWd->LastCellIndex, 25u * 80 - 1);
}

// A mode change brings the console cursor into the new page: a cursor at
// the last cell of 48 x 132 is at the last cell of 24 x 80 afterwards, not
// at the cell its old index names with 80 columns a row.
TEST(SetInformation, VideoModeBringsTheConsoleCursorIntoThePage) {
    struct Case {
        const char* Name;
        ULONG Rows, Columns, ModeIndex;
        SHORT X, Y;
        const char* ExpectedCursor;
    };
    const Case Cases[] = {
        {"last cell into a smaller page", 24, 80, 9, 131, 47, "\x1b[24;80H"},
        {"column past the new width", 48, 80, 11, 100, 5, "\x1b[6;80H"},
        {"row past the new height", 24, 132, 14, 7, 30, "\x1b[24;8H"},
        {"inside the new page", 24, 80, 9, 10, 3, "\x1b[4;11H"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        Connected S;
        ASSERT_EQ(S.Status, STATUS_SUCCESS);
        WDVIDEOMODE Large{0, 48, 132, 16, 437};
        ASSERT_EQ(S.SetRecord(WdSetVideoMode, Large), STATUS_SUCCESS);
        SCREENINFO Screen{};
        WDCURSORPOSITION Position{&Screen, c.X, c.Y, 1, 0};
        ASSERT_EQ(S.SetRecord(WdSetCursorPosition, Position), STATUS_SUCCESS);
        {
            Locks Guard(S.pWd);
            ASSERT_EQ(BufferFlush(S.pWd), STATUS_SUCCESS);
        }
        S.Pd.ClearRecord();

        WDVIDEOMODE Mode{0, c.Rows, c.Columns, c.ModeIndex, 437};
        EXPECT_EQ(S.SetRecord(WdSetVideoMode, Mode, 1), STATUS_SUCCESS);
        Locks Guard(S.pWd);
        ASSERT_EQ(BufferFlush(S.pWd), STATUS_SUCCESS);
        std::string Written = S.Pd.Written();
        ASSERT_GE(Written.size(), strlen(c.ExpectedCursor));
        EXPECT_BYTES(Written.substr(Written.size() - strlen(c.ExpectedCursor)), c.ExpectedCursor);
        EXPECT_LE(S.pWd->ConsoleCursorIndex, S.pWd->LastCellIndex);
    }
}

// LastCellIndex follows the recorded size even when sending the mode failed.
TEST(SetInformation, VideoModeFailureStillRecomputesTheLastCell) {
    SessionOptions Options;
    Options.OutBufCount = 1;
    Connected S(Options);
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    // The only buffer goes to a PD that keeps it and cannot hand it back.
    S.Pd.HoldBuffers(true);
    S.Pd.SetWaitRule(ScriptedPd::WaitRule::Fail, PdFailure);
    WDCURSORATTRIBUTES Cursor{0, 10, 0};
    ASSERT_EQ(S.SetRecord(WdSetCursorAttributes, Cursor, 1), STATUS_SUCCESS);
    S.pWd->LastCellIndex = 7;

    WDVIDEOMODE Mode{0, 48, 80, 11, 437};
    EXPECT_EQ(S.SetRecord(WdSetVideoMode, Mode, 1), PdFailure);

    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->ScreenRows, 24u);
    EXPECT_EQ(S.pWd->LastCellIndex, 24u * 80 - 1);
}

// Classes 3 and 6 flush what is queued and forget the terminal's page, cursor
// and rendition; the next video mode request sends its mode again.
TEST(SetInformation, StateReset) {
    for (ULONG Class : {ULONG(WdResetState), ULONG(WdDisableGraphics)}) {
        SCOPED_TRACE("class " + std::to_string(Class));
        Connected S;
        ASSERT_EQ(S.Status, STATUS_SUCCESS);
        S.pWd->pAppendDisableGraphics = DisableGraphicsOk;
        WDCURSORATTRIBUTES Cursor{0, 10, 0};
        ASSERT_EQ(S.SetRecord(WdSetCursorAttributes, Cursor), STATUS_SUCCESS); // queued

        EXPECT_EQ(S.Set(Class, nullptr, 0), STATUS_SUCCESS);

        EXPECT_BYTES(S.Pd.Written(), "\x1b[?25l");
        {
            Locks Guard(S.pWd);
            PWD pWd = S.pWd;
            EXPECT_EQ(pWd->ScreenRows, 0u);
            EXPECT_EQ(pWd->ScreenColumns, 0u);
            EXPECT_EQ(pWd->LastCellIndex, 0xFFFFFFFFu) << "no last cell, not cell 0";
            EXPECT_EQ(pWd->CursorIndex, 0u);
            EXPECT_EQ(pWd->ConsoleCursorIndex, 0u);
            EXPECT_EQ(pWd->CursorSize, 0u);
            EXPECT_FALSE(pWd->Flags & (WDF_CURSOR_VISIBLE | WDF_ATTR_TABLES));
        }
        S.Pd.ClearRecord();
        ASSERT_EQ(S.SetVideoMode(24, 80, 1), STATUS_SUCCESS);
        EXPECT_BYTES(S.Pd.Written(), "\x1b[24t\x1b[80$|\x1b[1;1H");
    }
}

TEST(SetInformation, CursorAttributesFlushWithTheDelay) {
    SessionOptions Options;
    Options.OutBufDelay = 40;
    Connected S(Options);
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    WDCURSORATTRIBUTES Cursor{0, 25, 0};

    EXPECT_EQ(S.SetRecord(WdSetCursorAttributes, Cursor, 1), STATUS_SUCCESS);
    EXPECT_BYTES(S.Pd.Written(), "");
    rt::AdvanceClock(40);
    EXPECT_BYTES(S.Pd.Written(), "\x1b[?25l");
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->CursorSize, 25u);
}

// Where the session wants the cursor, relative to the console window and kept
// inside it; with move-now the cursor goes there at once.
TEST(SetInformation, CursorPosition) {
    struct Case {
        const char* Name;
        SHORT WindowLeft, WindowTop, X, Y;
        UCHAR fMoveNow;
        ULONG ExpectedIndex;
        const char* ExpectedQueued;
    };
    const Case Cases[] = {
        {"origin, move now", 0, 0, 5, 2, 1, 165, "\x1b[3;6H"},
        {"origin, later", 0, 0, 5, 2, 0, 165, ""},
        {"scrolled window", 10, 4, 15, 6, 1, 165, "\x1b[3;6H"},
        {"left of the window", 10, 0, 3, 2, 1, 160, "\x1b[3;1H"},
        {"right of the window", 0, 0, 200, 2, 1, 239, "\x1b[3;80H"},
        {"below the window", 0, 0, 5, 100, 1, 23 * 80 + 5, "\x1b[24;6H"},
        {"above and left", 10, 4, 5, 2, 1, 0, "\x1b[1;1H"},
        {"negative", 0, 0, -1, -32768, 1, 0, "\x1b[1;1H"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        Connected S;
        ASSERT_EQ(S.Status, STATUS_SUCCESS);
        {
            Locks Guard(S.pWd);
            S.pWd->CursorIndex = 1000; // somewhere no case lands
        }
        SCREENINFO Screen{};
        Screen.WindowLeft = c.WindowLeft;
        Screen.WindowTop = c.WindowTop;
        WDCURSORPOSITION Position{&Screen, c.X, c.Y, 1, c.fMoveNow};

        EXPECT_EQ(S.SetRecord(WdSetCursorPosition, Position), STATUS_SUCCESS);

        EXPECT_BYTES(S.Queued(), c.ExpectedQueued);
        Locks Guard(S.pWd);
        EXPECT_EQ(S.pWd->ConsoleCursorIndex, c.ExpectedIndex);
    }
}

// The visible byte of a cursor position request changes the cursor's
// visibility, and the next flush puts the cursor where the session wants it.
TEST(SetInformation, CursorPositionVisibilityAndFlush) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    SCREENINFO Screen{};
    WDCURSORPOSITION Position{&Screen, 5, 2, 0 /* hidden */, 0};
    EXPECT_EQ(S.SetRecord(WdSetCursorPosition, Position, 1), STATUS_SUCCESS);
    EXPECT_BYTES(S.Pd.Written(), "\x1b[?25l\x1b[3;6H");
}

// A mouse position already passed on is not sent again; one the device
// procedure failed to send is offered again next time.
TEST(SetInformation, MousePositionMemory) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    MouseCalls = 0;
    S.pWd->pAppendMousePosition = MousePositionMark;
    WDMOUSEPOSITION Mouse{3, 4};

    EXPECT_EQ(S.SetRecord(WdSetMousePosition, Mouse), STATUS_SUCCESS);
    EXPECT_EQ(S.SetRecord(WdSetMousePosition, Mouse), STATUS_SUCCESS);
    EXPECT_EQ(MouseCalls.load(), 1);
    EXPECT_BYTES(S.Queued(), "<M3,4>");
    EXPECT_EQ(S.pWd->LastMousePosition, 0x00040003u);

    S.pWd->pAppendMousePosition = MousePositionFails;
    WDMOUSEPOSITION Other{7, 8};
    EXPECT_EQ(S.SetRecord(WdSetMousePosition, Other, 1), PdFailure);
    EXPECT_EQ(S.pWd->LastMousePosition, 0x00040003u);
    EXPECT_BYTES(S.Pd.Written(), "") << "no flush after a failure";

    S.pWd->pAppendMousePosition = MousePositionMark;
    EXPECT_EQ(S.SetRecord(WdSetMousePosition, Other), STATUS_SUCCESS);
    EXPECT_EQ(MouseCalls.load(), 3);
    EXPECT_EQ(S.pWd->LastMousePosition, 0x00080007u);
}

// ---------------------------------------------------------------- set: channels

TEST(SetInformation, ChannelFlushes) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    WDCHANNEL Channel{6};
    TraceCapture Trace(TRACE_CLASSES);

    EXPECT_EQ(S.SetRecord(WdVirtualFlushOutput, Channel), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(S.pWd->VirtualFlushMask, 1u << 6);

    EXPECT_EQ(S.SetRecord(WdVirtualFlushInput, Channel), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Trace.Count("WdVirtualFlushInput: 6\n"), 1u);
}

// ---------------------------------------------------------------- set: bad records

// The length of each record's fields, without the padding after the last.
constexpr ULONG kVideoModeFields = 20;
constexpr ULONG kCursorAttributesFields = 9;
constexpr ULONG kCursorPositionFields = sizeof(void*) + 6;
constexpr ULONG kMouseAttributeFields = 5;
constexpr ULONG kMousePositionFields = 8;

// A host that passes exactly the fields of a record, without the padding a
// compiler adds after the last one, is served.
TEST(SetInformation, RecordOfExactlyItsFieldsIsAccepted) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    S.pWd->pAppendMousePosition = MousePositionMark;
    NTSTATUS MouseAttributeStatus = STATUS_NOT_SUPPORTED; // the default device procedure
    SCREENINFO Screen{};
    WDCURSORATTRIBUTES Cursor{0, 10, 0};
    WDCURSORPOSITION Position{&Screen, 5, 2, 0, 1};
    WDMOUSEATTRIBUTE MouseAttribute{0, 3};
    WDMOUSEPOSITION Mouse{7, 9};
    WDVIDEOMODE Mode{0, 25, 80, 1, 437};
    struct Case {
        ULONG Class;
        PVOID pRecord;
        ULONG Length;
        NTSTATUS Expected;
    };
    const Case Cases[] = {
        {WdSetCursorAttributes, &Cursor, kCursorAttributesFields, STATUS_SUCCESS},
        {WdSetCursorPosition, &Position, kCursorPositionFields, STATUS_SUCCESS},
        {WdSetMouseAttribute, &MouseAttribute, kMouseAttributeFields, MouseAttributeStatus},
        {WdSetMousePosition, &Mouse, kMousePositionFields, STATUS_SUCCESS},
        {WdSetVideoMode, &Mode, kVideoModeFields, STATUS_SUCCESS},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE("class " + std::to_string(c.Class));
        EXPECT_EQ(S.Set(c.Class, c.pRecord, c.Length), c.Expected);
    }
    EXPECT_BYTES(S.Queued(), "\x1b[?25l\x1b[3;6H<M7,9>\x1b[25t\x1b[80$|");
}

// A class that reads a data record refuses a missing or short one, or a
// channel the instance keeps no state for, and does nothing.
TEST(SetInformation, BadDataRecordsAreRefused) {
    Connected S;
    ASSERT_EQ(S.Status, STATUS_SUCCESS);
    S.pWd->pAppendMousePosition = MousePositionMark;
    union {
        WDVIDEOMODE Video;
        WDCURSORATTRIBUTES Cursor;
        WDCURSORPOSITION Position;
        WDMOUSEATTRIBUTE MouseAttribute;
        WDMOUSEPOSITION Mouse;
        WDKEYBOARDLEDS Leds;
        WDCHANNEL Channel;
        UCHAR Bytes[64];
    } Record;
    memset(&Record, 0, sizeof Record);
    struct Case {
        ULONG Class;
        ULONG FullLength; // up to the end of the record's last field
    };
    const Case Cases[] = {
        {WdSetVideoMode, kVideoModeFields},
        {WdSetCursorAttributes, kCursorAttributesFields},
        {WdSetCursorPosition, kCursorPositionFields},
        {WdSetMouseAttribute, kMouseAttributeFields},
        {WdSetMousePosition, kMousePositionFields},
        {WdKeyboardLedFlag, sizeof(WDKEYBOARDLEDS)},
        {WdVirtualFlushInput, sizeof(WDCHANNEL)},
        {WdVirtualFlushOutput, sizeof(WDCHANNEL)},
    };
    for (const Case& c : Cases) {
        for (bool fNull : {true, false}) {
            SCOPED_TRACE("class " + std::to_string(c.Class) + (fNull ? ", no record" : ", short"));
            AssertionWatch Watch;
            TraceCapture Trace(TRACE_RESULT);
            NTSTATUS Status = fNull ? S.Set(c.Class, nullptr, c.FullLength, 1)
                                    : S.Set(c.Class, &Record, c.FullLength - 1, 1);
            EXPECT_EQ(Status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(Trace.Count(Line("WdSetInformation(%u): Status=0x%x\n", c.Class,
                                       (ULONG)STATUS_INVALID_PARAMETER)),
                      1u);
            bool fAssertion = fNull && c.Class == WdSetVideoMode;
            EXPECT_EQ(Watch.Texts(), fAssertion ? std::vector<std::string>{"pVideoMode"}
                                                : std::vector<std::string>{});
        }
    }

    // Channels past the 32 the instance keeps.
    Record.Channel.Channel = 32;
    EXPECT_EQ(S.SetRecord(WdVirtualFlushOutput, Record.Channel), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(S.SetRecord(WdVirtualFlushInput, Record.Channel), STATUS_INVALID_PARAMETER);

    // The cursor position's screen information is read too.
    WDCURSORPOSITION Position{nullptr, 5, 2, 1, 1};
    EXPECT_EQ(S.SetRecord(WdSetCursorPosition, Position), STATUS_INVALID_PARAMETER);

    EXPECT_BYTES(S.Queued(), "");
    EXPECT_TRUE(S.Pd.Calls().empty());
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->VirtualFlushMask, 0u);
    EXPECT_EQ(S.pWd->ConsoleCursorIndex, 0u);
    EXPECT_EQ(S.pWd->ScreenRows, 24u);
    EXPECT_EQ(S.pWd->LastMousePosition, 0u);
}
