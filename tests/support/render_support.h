// Helpers for the rendering tests: a console screen buffer built from text,
// byte strings as the wide characters that convert back to them, and the
// bytes an instance has appended so far.
//
//   TestConsole  a SCREENINFO with its rows, characters and attribute runs,
//                built row by row from text; Left/Right follow the text,
//                OldLeft/OldRight are -1 unless a test sets them.
//   Wide         bytes of the current code page as the wide characters the
//                driver's conversion turns back into those bytes.
//   Drain        everything a raw instance appended since the last Drain:
//                the current buffer goes to the PD first (no cursor restore).
//   OpenTerminal what WdOpen does for the terminal on a raw instance: the
//                terminal's open hook, then the colour attribute tables.
#pragma once

#include "support/fixture.h"

#include <string>
#include <string_view>
#include <vector>

namespace wdtest {

std::vector<WCHAR> Wide(std::string_view Bytes);

// A test name from a case's description: its index, then the words joined.
std::string CaseName(size_t Index, const char* pDescription);

std::string Drain(RawInstance& Instance);

void OpenTerminal(RawInstance& Instance);

// Leaves the current buffer one byte short of full and makes the PD fail the
// next write with Status, so that the next append of any bytes fails with it.
// The bytes written so far are forgotten.
inline constexpr NTSTATUS kWriteFailure = (NTSTATUS)0xC0000185L; // STATUS_IO_DEVICE_ERROR
void FailNextWrite(RawInstance& Instance, NTSTATUS Status = kWriteFailure);

class TestConsole {
  public:
    // Every row blank (no characters) in one run of Attribute.
    TestConsole(SHORT Width, SHORT Height, USHORT Attribute = 7);
    TestConsole(const TestConsole&) = delete;
    TestConsole& operator=(const TestConsole&) = delete;

    // Buffer row y: Text from column 0, blanks after it; Runs as (length,
    // attribute) records, by default one run of the whole width in the
    // console's attribute. Left and Right follow the text's non-blank cells.
    void SetRow(int y, std::string_view Text, std::vector<ATTRRUN> Runs = {});
    // Buffer row y, through TopRowIndex.
    SCREENROW& Row(int y);
    // Array entry of pRows that holds buffer row 0; set it before the rows.
    void SetTopRowIndex(SHORT Index) { Info.TopRowIndex = Index; }
    // The window's origin in the buffer.
    void SetWindow(SHORT Left, SHORT Top) {
        Info.WindowLeft = Left;
        Info.WindowTop = Top;
    }

    SCREENINFO Info{};
    CONSOLE Console{};

  private:
    int Entry(int y) const;
    SHORT Width_;
    USHORT Attribute_;
    std::vector<std::vector<WCHAR>> Chars_;
    std::vector<std::vector<ATTRRUN>> Runs_;
    std::vector<SCREENROW> Rows_;
};

} // namespace wdtest
