// Cursor placement: the bytes each call sends and the state it leaves.
#include "support/fixture.h"

#include "wd/common/buffer.h"
#include "wd/vt420/terminal.h"

using namespace wdtest;

namespace {

enum class Op { Position, Index, Attributes };

struct Step {
    Op What;
    ULONG A, B;             // (row, column), (index, -), (size, visible)
    const char* Expected;   // bytes this call adds to the stream
    ULONG CursorIndexAfter; // for Position and Index
    const char* Trace;      // the one trace line expected, or null for none
};

NTSTATUS Perform(PWD pWd, const Step& S) {
    switch (S.What) {
    case Op::Position:
        return AppendCursorPosition(pWd, S.A, S.B);
    case Op::Index:
        return AppendCursorIndex(pWd, S.A);
    case Op::Attributes:
        return AppendCursorAttributes(pWd, S.A, (UCHAR)S.B);
    }
    return STATUS_NOT_SUPPORTED;
}

std::string Describe(const Step& S) {
    const char* Name = S.What == Op::Position ? "AppendCursorPosition"
                       : S.What == Op::Index  ? "AppendCursorIndex"
                                              : "AppendCursorAttributes";
    return std::string(Name) + "(" + std::to_string(S.A) +
           (S.What == Op::Index ? "" : ", " + std::to_string(S.B)) + ")";
}

struct Script {
    const char* Name;
    ULONG Columns;
    ULONG StartIndex;
    std::vector<Step> Steps;
};

} // namespace

// Each script runs on a fresh instance; each step is checked for the bytes it
// adds, the cursor index it leaves and the trace it writes.
TEST(Cursor, PlacementScripts) {
    const Script Scripts[] = {
        {"position on 80 columns",
         80,
         0,
         {
             {Op::Position, 23, 79, "\x1b[24;80H", 1919, "AppendCursorPosition(23,79)\n"},
             {Op::Position, 23, 79, "", 1919, nullptr}, // already there: nothing, no trace
             {Op::Position, 0, 0, "\x1b[1;1H", 0, "AppendCursorPosition(0,0)\n"},
             {Op::Position, 0, 9, "\x1b[1;10H", 9, "AppendCursorPosition(0,9)\n"},
             {Op::Position, 9, 0, "\x1b[10;1H", 720, "AppendCursorPosition(9,0)\n"},
         }},
        {"position on 132 columns",
         132,
         0,
         {
             {Op::Position, 47, 131, "\x1b[48;132H", 6335, "AppendCursorPosition(47,131)\n"},
             {Op::Position, 1, 0, "\x1b[2;1H", 132, "AppendCursorPosition(1,0)\n"},
         }},
        {"index",
         80,
         0,
         {
             {Op::Index, 165, 0, "\x1b[3;6H", 165, "AppendCursorPosition(2,5)\n"},
             {Op::Index, 165, 0, "", 165, nullptr},
             {Op::Index, 1919, 0, "\x1b[24;80H", 1919, "AppendCursorPosition(23,79)\n"},
             {Op::Index, 80, 0, "\x1b[2;1H", 80, "AppendCursorPosition(1,0)\n"},
         }},
        {"index before any video mode",
         0,
         7,
         {
             {Op::Index, 165, 0, "", 7, nullptr},
             {Op::Index, 7, 0, "", 7, nullptr},
         }},
        {"attributes",
         80,
         0,
         {
             {Op::Attributes, 10, 1, "\x1b[?25h", 0,
              "AppendCursorAttributes:  size=10, visible=1\n"},
             {Op::Attributes, 10, 1, "", 0, nullptr},
             {Op::Attributes, 25, 1, "\x1b[?25h", 0,
              "AppendCursorAttributes:  size=25, visible=1\n"},
             {Op::Attributes, 25, 0, "\x1b[?25l", 0,
              "AppendCursorAttributes:  size=25, visible=0\n"},
             {Op::Attributes, 25, 0, "", 0, nullptr},
             {Op::Attributes, 0, 0, "\x1b[?25l", 0, "AppendCursorAttributes:  size=0, visible=0\n"},
         }},
    };
    for (const Script& Sc : Scripts) {
        SCOPED_TRACE(Sc.Name);
        RawInstance I;
        I.SetScreen(Sc.Columns ? 48 : 0, Sc.Columns);
        Locks Guard(I.pWd);
        I.pWd->CursorIndex = Sc.StartIndex;
        size_t Sent = 0;
        for (const Step& S : Sc.Steps) {
            SCOPED_TRACE(Describe(S));
            TraceCapture Trace(TRACE_TERMINAL);
            ASSERT_EQ(Perform(I.pWd, S), STATUS_SUCCESS);
            ASSERT_EQ(BufferPdWrite(I.pWd), STATUS_SUCCESS);
            std::string All = I.Written();
            EXPECT_BYTES(All.substr(Sent), S.Expected);
            Sent = All.size();
            if (S.What != Op::Attributes) {
                EXPECT_EQ(I.pWd->CursorIndex, S.CursorIndexAfter);
            }
            if (S.Trace) {
                EXPECT_EQ(Trace.Lines(), std::vector<std::string>{S.Trace});
            } else {
                EXPECT_TRUE(Trace.Lines().empty());
            }
            if (S.What == Op::Attributes) {
                EXPECT_EQ(I.pWd->CursorSize, S.A);
                EXPECT_EQ((I.pWd->Flags & WDF_CURSOR_VISIBLE) != 0, S.B != 0);
            }
        }
    }
}

// A sequence that does not fit in the current buffer continues in the next
// one; the stream is whole.
TEST(Cursor, SequenceSpansBuffers) {
    RawInstance I;
    Locks Guard(I.pWd);
    std::string Fill(253, '.');
    ASSERT_EQ(BufferAppend(I.pWd, reinterpret_cast<const UCHAR*>(Fill.data()), 253),
              STATUS_SUCCESS);
    ASSERT_EQ(AppendCursorPosition(I.pWd, 23, 79), STATUS_SUCCESS);
    ASSERT_EQ(BufferPdWrite(I.pWd), STATUS_SUCCESS);
    EXPECT_BYTES(I.Written(), Fill + "\x1b[24;80H");
    EXPECT_EQ(I.Pd.WriteCount(), 2u);
}

// The new state is recorded before the sequence is appended: after a failed
// append the state is already the new one, and the same call again sends
// nothing.
TEST(Cursor, FailedAppendLeavesTheNewStateRecorded) {
    constexpr NTSTATUS kPdFailure = (NTSTATUS)0xC0000185L;
    for (Op What : {Op::Position, Op::Attributes}) {
        RawInstance I({.OutBufCount = 1, .fTakeCurrent = false});
        Locks Guard(I.pWd);
        POUTBUF pTaken;
        ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &pTaken), STATUS_SUCCESS);
        I.Pd.SetWaitRule(ScriptedPd::WaitRule::Fail, kPdFailure);
        Step S = What == Op::Position ? Step{Op::Position, 2, 5, "", 0, nullptr}
                                      : Step{Op::Attributes, 10, 1, "", 0, nullptr};
        SCOPED_TRACE(Describe(S));
        EXPECT_EQ(Perform(I.pWd, S), kPdFailure);
        if (What == Op::Position) {
            EXPECT_EQ(I.pWd->CursorIndex, 165u);
        } else {
            EXPECT_EQ(I.pWd->CursorSize, 10u);
            EXPECT_TRUE(I.pWd->Flags & WDF_CURSOR_VISIBLE);
        }
        EXPECT_EQ(Perform(I.pWd, S), STATUS_SUCCESS);
        EXPECT_EQ(I.Pd.WriteCount(), 0u);
        BufferFree(I.pWd, pTaken);
    }
}
