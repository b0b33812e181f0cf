/*
 * Builds the inputs for rendering tests and collects the bytes they produce. The instance helpers
 * take the instance's locks, act on its current output buffer and use the scripted PD's record,
 * which both Drain and FailNextWrite clear. TestConsole owns the characters and runs that its
 * SCREENROW entries point into, and SetRow fills a row through Wide and then points the entry at
 * the new storage.
 */
#include "support/render_support.h"

#include "wd/common/buffer.h"
#include "wd/vt420/terminal.h"

#include <cctype>

namespace wdtest {

std::vector<WCHAR> Wide(std::string_view Bytes) {
    std::vector<WCHAR> Chars;
    Chars.reserve(Bytes.size());
    for (char Byte : Bytes)
        Chars.push_back(Byte == 0 ? 0 : rt::ByteToWide((UCHAR)Byte));
    return Chars;
}

std::string CaseName(size_t Index, const char* pDescription) {
    std::string Name = std::to_string(Index) + "_";
    bool fGap = false;
    for (const char* p = pDescription; *p; p++) {
        if (isalnum((unsigned char)*p)) {
            // Separators are added only before a later word, so none trails: index 3 with "Tab, at
            // edge!" gives "3_Tab_at_edge".
            if (fGap && Name.back() != '_')
                Name += '_';
            Name += *p;
            fGap = false;
        } else {
            fGap = true;
        }
    }
    return Name;
}

std::string Drain(RawInstance& Instance) {
    {
        // The inner scope drops the guard before the PD's record is read.
        Locks Guard(Instance.pWd);
        NTSTATUS Status = BufferPdWrite(Instance.pWd);
        EXPECT_EQ(Status, STATUS_SUCCESS) << "writing out the current buffer";
    }
    std::string Bytes = Instance.Pd.Written();
    Instance.Pd.ClearRecord();
    return Bytes;
}

void OpenTerminal(RawInstance& Instance) {
    Locks Guard(Instance.pWd);
    EXPECT_EQ(TerminalOpen(Instance.pWd), STATUS_SUCCESS);
    Instance.pWd->Flags |= WDF_ATTR_TABLES;
}

void FailNextWrite(RawInstance& Instance, NTSTATUS Status) {
    Locks Guard(Instance.pWd);
    PWD pWd = Instance.pWd;
    if (!pWd->pOutBufCurrent) {
        EXPECT_EQ(BufferAlloc(pWd, 1, 0, &pWd->pOutBufCurrent), STATUS_SUCCESS);
    }
    POUTBUF pOutBuf = pWd->pOutBufCurrent;
    ULONG Room = pOutBuf->MaxByteCount - pOutBuf->ByteCount;
    // With 60 bytes free, 59 dots leave one. Room is unsigned, so the test also keeps Room - 1
    // from wrapping when the buffer is full.
    if (Room > 1) {
        EXPECT_EQ(BufferAppendRepeat(pWd, '.', Room - 1), STATUS_SUCCESS);
    }
    Instance.Pd.ClearRecord();
    // Armed after the fill, so that nothing above can use up the one failure.
    Instance.Pd.FailCall(PD_WRITE, ScriptedPd::AnyClass, 1, Status);
}

TestConsole::TestConsole(SHORT Width, SHORT Height, USHORT Attribute)
    : Width_(Width), Attribute_(Attribute), Chars_(Height, std::vector<WCHAR>(Width, L' ')),
      Runs_(Height, std::vector<ATTRRUN>{{Width, Attribute}}), Rows_(Height) {
    for (int k = 0; k < Height; k++) {
        SCREENROW& Row = Rows_[k];
        // Right 0 with Left at Width marks a row without text; SetRow leaves the same pair for
        // blank text.
        Row.Right = 0;
        Row.OldRight = -1;
        Row.Left = Width;
        Row.OldLeft = -1;
        Row.pChars = Chars_[k].data();
        Row.RunCount = 1;
        Row.pRuns = Runs_[k].data();
    }
    Info.pConsole = &Console;
    Info.Flags = CONSOLE_TEXTMODE_BUFFER;
    Info.BufferWidth = Width;
    Info.BufferHeight = Height;
    Info.ClearAttribute = Attribute;
    Info.pRows = Rows_.data();
}

int TestConsole::Entry(int y) const {
    int Height = (int)Rows_.size();
    // The second modulo brings negative sums into range: with 25 rows and top index 0, y = -1
    // gives entry 24, and top index 20 with y = 10 gives 5.
    return ((Info.TopRowIndex + y) % Height + Height) % Height;
}

void TestConsole::SetRow(int y, std::string_view Text, std::vector<ATTRRUN> Runs) {
    int k = Entry(y);
    std::vector<WCHAR> Chars = Wide(Text);
    Chars.resize(Width_, L' ');
    Chars_[k] = std::move(Chars);
    Runs_[k] = Runs.empty() ? std::vector<ATTRRUN>{{Width_, Attribute_}} : std::move(Runs);
    SCREENROW& Row = Rows_[k];
    // The assignments above replaced the vectors' storage, so the old pointers are no longer
    // valid.
    Row.pChars = Chars_[k].data();
    Row.pRuns = Runs_[k].data();
    Row.RunCount = (SHORT)Runs_[k].size();
    SHORT Left = Width_, Right = 0;
    for (SHORT x = 0; x < (SHORT)Text.size() && x < Width_; x++)
        if (Text[x] != ' ') {
            if (Left == Width_)
                Left = x;
            // Right is one past the last non-blank cell: "  ab " gives Left 2 and Right 4.
            Right = (SHORT)(x + 1);
        }
    Row.Left = Left;
    Row.Right = Right;
}

SCREENROW& TestConsole::Row(int y) {
    return Rows_[Entry(y)];
}

} // namespace wdtest
