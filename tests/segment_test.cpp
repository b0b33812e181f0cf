// Row segments: wide characters into literal strings and runs, and the
// string writer that keeps the last cell of the page from scrolling.
#include "support/render_support.h"

#include "wd/common/text.h"
#include "wd/vt420/terminal.h"

#include <random>

namespace {

using namespace wdtest;

// The strings the encoder hands to the string slot, as (offset in the
// segment, bytes); the slot still draws them.
struct StringCall {
    ULONG Offset;
    std::string Bytes;
    bool operator==(const StringCall&) const = default;
};

std::vector<StringCall>* pStringCalls = nullptr;
ULONG SegmentStart = 0;

NTSTATUS RecordingStringAttr(PWD pWd, ULONG Index, const UCHAR* pBytes, ULONG Length,
                             USHORT Attribute) {
    if (pStringCalls)
        pStringCalls->push_back({Index - SegmentStart, std::string((const char*)pBytes, Length)});
    return xAppendStringAttr(pWd, Index, pBytes, Length, Attribute);
}

void PrintTo(const StringCall& Call, std::ostream* pStream) {
    *pStream << "{" << Call.Offset << ", \"" << Printable(Call.Bytes) << "\"}";
}

std::string Distinct(int Count) {
    // No two neighbours alike, no monitor byte.
    static const char Letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string Text;
    for (int k = 0; k < Count; k++)
        Text += Letters[k % 36];
    return Text;
}

struct SegmentCase {
    const char* pName;
    ULONG Row, Column;
    std::string Text;
    std::vector<StringCall> Strings;
    std::string Expected;
    ULONG CursorAfter;
};

// With the cursor at row 1, column 0 (cell 80) and the rendition of
// attribute 7 current, RepeatThreshold 16.
const SegmentCase SegmentCases[] = {
    {"15 equal letters stay a string",
     1,
     0,
     std::string(15, 'A'),
     {{0, std::string(15, 'A')}},
     std::string(15, 'A'),
     95},
    {"16 equal letters from the start are a run",
     1,
     0,
     std::string(16, 'A'),
     {},
     std::string(16, 'A'),
     96},
    {"40 equal letters are one run, sent as a fill",
     1,
     0,
     std::string(40, 'A'),
     {},
     "\x1b[65;2;1;2;40$x",
     80},
    {"a run that begins later needs one more",
     1,
     0,
     "x" + std::string(16, 'A'),
     {{0, "x" + std::string(16, 'A')}},
     "x" + std::string(16, 'A'),
     97},
    {"and with it becomes a run",
     1,
     0,
     "x" + std::string(17, 'A'),
     {{0, "x"}},
     "x\x1b[65;2;2;2;18$x",
     81},
    {"after a run the next scan starts afresh",
     1,
     0,
     std::string(16, 'A') + std::string(15, 'B'),
     {{16, std::string(15, 'B')}},
     std::string(16, 'A') + std::string(15, 'B'),
     111},
    {"a monitor byte splits the strings",
     1,
     0,
     "ab\x1b"
     "cd",
     {{0, "ab"}, {3, "cd"}},
     "ab\x1b\x1b"
     "cd",
     85},
    {"equal monitor bytes are one run", 1, 0, "\x07\x07\x07", {}, "\x1b\x07\x1b\x07\x1b\x07", 83},
    {"a NUL goes to the run writer and shows as a blank",
     1,
     0,
     std::string("ab\0cd", 5),
     {{0, "ab"}, {3, "cd"}},
     "ab cd",
     85},
    {"blanks between words become a fill and the cursor moves past it",
     1,
     0,
     "if (x) {" + std::string(20, ' ') + "}",
     {{0, "if (x) {"}, {28, "}"}},
     "if (x) {\x1b[32;2;9;2;28$x\x1b[2;29H}",
     109},
    {"a segment elsewhere places the cursor", 3, 10, "hi", {{0, "hi"}}, "\x1b[4;11Hhi", 252},
    {"a string ending on the last cell",
     23,
     75,
     "hello",
     {{0, "hello"}},
     "\x1b[24;76Hhell\x1b[?7lo\x1b[?7h",
     1919},
    {"a string running past the last cell",
     23,
     77,
     "hello",
     {{0, "hello"}},
     "\x1b[24;78Hhe\x1b[?7ll\x1b[?7h",
     1919},
    {"a run running past the last cell",
     23,
     70,
     std::string(20, '='),
     {},
     "\x1b[24;71H=========\x1b[?7l=\x1b[?7h",
     1919},
};

void PrintTo(const SegmentCase& Case, std::ostream* pStream) {
    *pStream << Case.pName;
}

class Segment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(Segment, Bytes) {
    const SegmentCase& Case = GetParam();
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    PWD pWd = I.pWd;
    pWd->pAppendStringAttr = RecordingStringAttr;
    pWd->LastAttribute = 7;
    pWd->LastTermAttributes = TranslateAttribute(pWd, 7);
    pWd->CursorIndex = 80;
    std::vector<StringCall> Strings;
    pStringCalls = &Strings;
    SegmentStart = Case.Row * 80 + Case.Column;
    std::vector<WCHAR> Chars = Wide(Case.Text);
    {
        Locks Guard(pWd);
        EXPECT_EQ(AppendRunLengthEncodeW(pWd, Case.Row, Case.Column, Chars.data(),
                                         (ULONG)Chars.size(), 7),
                  STATUS_SUCCESS);
    }
    pStringCalls = nullptr;
    EXPECT_EQ(Strings, Case.Strings);
    EXPECT_BYTES(Drain(I), Case.Expected);
    EXPECT_EQ(pWd->CursorIndex, Case.CursorAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, Segment, ::testing::ValuesIn(SegmentCases),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.pName); });

TEST(SegmentEdges, EmptySegmentSendsAndTracesNothing) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    rt::SetTraceMask(WD_TRACE_CLASS, 0xFFFFFFFF);
    rt::CaptureTrace(true);
    rt::ClearCapturedTrace();
    {
        Locks Guard(I.pWd);
        WCHAR Char = 'x';
        EXPECT_EQ(AppendRunLengthEncodeW(I.pWd, 5, 5, &Char, 0, 0x1F), STATUS_SUCCESS);
    }
    EXPECT_TRUE(rt::CapturedTrace().empty());
    rt::CaptureTrace(false);
    rt::SetTraceMask(WD_TRACE_CLASS, 0);
    EXPECT_BYTES(Drain(I), "");
    EXPECT_EQ(I.pWd->CursorIndex, 0u);
}

TEST(SegmentEdges, RenditionChangesOncePerSegment) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    std::vector<WCHAR> Chars = Wide("ab\x07"
                                    "cd" +
                                    std::string(20, '-') + "ef");
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(AppendRunLengthEncodeW(I.pWd, 0, 0, Chars.data(), (ULONG)Chars.size(), 0x70),
                  STATUS_SUCCESS);
    }
    EXPECT_BYTES(Drain(I), "\x1b[1;7mab\x1b\x07"
                           "cd\x1b[45;1;6;1;25$x\x1b[1;26Hef");
}

// Wide characters the code page lacks become its default character, one
// byte per cell, so the cursor record stays in step with the cells.
TEST(SegmentEdges, UnconvertibleCharactersKeepTheCellCount) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.pWd->LastAttribute = 7;
    I.pWd->LastTermAttributes = TranslateAttribute(I.pWd, 7);
    const WCHAR Chars[] = {'a', 0x4E2D, 'b', 0x2603, 'c'};
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(AppendRunLengthEncodeW(I.pWd, 0, 0, Chars, 5, 7), STATUS_SUCCESS);
    }
    std::string Q(1, (char)rt::DefaultChar());
    EXPECT_BYTES(Drain(I), "a" + Q + "b" + Q + "c");
    EXPECT_EQ(I.pWd->CursorIndex, 5u);
}

// Segments longer than the 200-byte conversion buffer go in pieces; the
// bytes are those of the whole segment converted at once. A page 1000
// columns wide lets one row hold such segments.
struct LongCase {
    const char* pName;
    std::string Text;
    std::string Expected;
};

const LongCase LongCases[] = {
    {"a run straddling the piece boundary is one run", Distinct(195) + std::string(20, 'Z') + "q",
     Distinct(195) + "\x1b[90;1;196;1;215$x\x1b[1;216Hq"},
    {"a stretch cut by the boundary that stays short is literal",
     Distinct(190) + std::string(15, 'Z') + Distinct(10),
     Distinct(190) + std::string(15, 'Z') + Distinct(10)},
    {"a run ending on the boundary, and one starting on it",
     Distinct(183) + std::string(17, 'Y') + std::string(16, 'W') + "e",
     Distinct(183) + "\x1b[89;1;184;1;200$x\x1b[1;201H" + std::string(16, 'W') + "e"},
    {"a run over two boundaries", Distinct(10) + std::string(400, 'M') + "e",
     Distinct(10) + "\x1b[77;1;11;1;410$x\x1b[1;411He"},
    {"a carried stretch ended by a monitor byte",
     Distinct(195) + std::string(10, 'Z') +
         "\x1b"
         "k",
     Distinct(195) + std::string(10, 'Z') +
         "\x1b\x1b"
         "k"},
    {"a carried stretch that stays short is literal", Distinct(199) + std::string(5, 'K') + "k",
     Distinct(199) + std::string(5, 'K') + "k"},
};

void PrintTo(const LongCase& Case, std::ostream* pStream) {
    *pStream << Case.pName;
}

class LongSegment : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongSegment, SameBytesAsWhole) {
    const LongCase& Case = GetParam();
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.SetScreen(2, 1000);
    I.pWd->LastAttribute = 7;
    I.pWd->LastTermAttributes = TranslateAttribute(I.pWd, 7);
    std::vector<WCHAR> Chars = Wide(Case.Text);
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(AppendRunLengthEncodeW(I.pWd, 0, 0, Chars.data(), (ULONG)Chars.size(), 7),
                  STATUS_SUCCESS);
    }
    EXPECT_BYTES(Drain(I), Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongSegment, ::testing::ValuesIn(LongCases),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.pName); });

// Random long rows through the instance's 200-byte buffer and through one
// large enough for the whole row: the bytes must agree.
TEST(LongSegmentRandom, PiecesAgreeWithOneConversion) {
    std::mt19937 Random(420);
    const char Alphabet[] = {'a', 'b', 'c', ' ', ' ', '-', '\x1b', '\x07', '\0', '\x80'};
    for (int Round = 0; Round < 200; Round++) {
        std::string Text;
        size_t Length = 200 + Random() % 700;
        while (Text.size() < Length) {
            char Byte = Alphabet[Random() % sizeof Alphabet];
            size_t Repeat = Random() % 3 == 0 ? Random() % 40 : 1;
            Text.append(Repeat, Byte);
        }
        Text.resize(Length);
        std::vector<WCHAR> Chars = Wide(Text);

        std::string Outputs[2];
        for (int Variant = 0; Variant < 2; Variant++) {
            RawInstance I;
            ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
            OpenTerminal(I);
            I.SetScreen(2, 1000);
            UCHAR Whole[1000];
            PUCHAR pOwn = I.pWd->pConvertBuffer;
            if (Variant == 1) {
                I.pWd->pConvertBuffer = Whole;
                I.pWd->ConvertBufferLength = sizeof Whole;
            }
            {
                Locks Guard(I.pWd);
                EXPECT_EQ(
                    AppendRunLengthEncodeW(I.pWd, 0, 3, Chars.data(), (ULONG)Chars.size(), 0x1E),
                    STATUS_SUCCESS);
            }
            Outputs[Variant] = Drain(I);
            I.pWd->pConvertBuffer = pOwn; // the fixture frees its own
            I.pWd->ConvertBufferLength = 200;
        }
        ASSERT_BYTES(Outputs[0], Outputs[1])
            << "row " << Round << ": \"" << Printable(Text) << "\"";
    }
}

// The string writer alone.
TEST(StringWriter, Cases) {
    struct Case {
        const char* pName;
        ULONG CursorIndex, Index;
        std::string Bytes;
        std::string Expected;
        ULONG CursorAfter;
        ULONG StateAfter;
    } Cases[] = {
        {"where the cursor is", 10, 10, "abc", "abc", 13, CURSOR_KNOWN},
        {"elsewhere", 0, 10, "abc", "\x1b[1;11Habc", 13, CURSOR_KNOWN},
        {"to the end of a row: wrap pending", 75, 75, "abcde", "abcde", 80, CURSOR_WRAP_PENDING},
        {"over a row's end", 78, 78, "abcd", "abcd", 82, CURSOR_KNOWN},
        {"ending on the last cell", 1917, 1917, "xyz", "xy\x1b[?7lz\x1b[?7h", 1919, CURSOR_KNOWN},
        {"only the last cell", 1919, 1919, "xyz", "\x1b[?7lx\x1b[?7h", 1919, CURSOR_KNOWN},
        {"past the page: dropped", 0, 1920, "xyz", "", 0, CURSOR_KNOWN},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.pName);
        RawInstance I;
        ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
        OpenTerminal(I);
        I.pWd->LastAttribute = 7;
        I.pWd->LastTermAttributes = TranslateAttribute(I.pWd, 7);
        I.pWd->CursorIndex = C.CursorIndex;
        {
            Locks Guard(I.pWd);
            EXPECT_EQ(xAppendStringAttr(I.pWd, C.Index, (const UCHAR*)C.Bytes.data(),
                                        (ULONG)C.Bytes.size(), 7),
                      STATUS_SUCCESS);
        }
        EXPECT_BYTES(Drain(I), C.Expected);
        EXPECT_EQ(I.pWd->CursorIndex, C.CursorAfter);
        EXPECT_EQ(I.pWd->CursorState, C.StateAfter);
    }
}

// The cursor record follows the bytes handed on, even when the append failed.
TEST(StringWriter, CursorAdvancesAfterAFailedAppend) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    I.pWd->LastAttribute = 7;
    I.pWd->LastTermAttributes = TranslateAttribute(I.pWd, 7);
    FailNextWrite(I);
    Locks Guard(I.pWd);
    EXPECT_EQ(xAppendStringAttr(I.pWd, 0, (const UCHAR*)"abcd", 4, 7), kWriteFailure);
    EXPECT_EQ(I.pWd->CursorIndex, 4u);
}

} // namespace
