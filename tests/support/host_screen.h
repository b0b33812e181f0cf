// Compares a console's screen (libvterm's, mapped the way the host's record
// holds it) with what a VT420 screen model shows: the glyph of each cell's
// character in the terminal's code page, and the rendition the driver's
// attribute tables give its console attribute. Blanks count only by the
// renditions that show on a blank (reverse and underline).
#pragma once

#include "host/console.h"
#include "support/vt420_model.h"
#include "wd/common/wd.h"
#include "wd/vt420/terminal.h"

#include <gtest/gtest.h>

namespace wdtest {

class HostScreenCheck {
  public:
    // fBrightBold: the terminal is a modern one, which the host shows the
    // console's bright text bold and its normal text plain on (the VT420's
    // tables the other way round).
    explicit HostScreenCheck(bool fBrightBold = false) : fBrightBold_(fBrightBold) {
        wd_.Flags = WDF_ATTR_TABLES;
    }

    // The byte and rendition the terminal should show for a console cell.
    void Expected(WCHAR ch, USHORT attribute, uint8_t& byte, uint8_t& rendition) {
        CHAR converted = '?';
        ULONG written = 0;
        (void)RtlUnicodeToMultiByteN(&converted, 1, &written, &ch, sizeof ch);
        byte = (uint8_t)converted;
        rendition = (uint8_t)(TranslateAttribute(&wd_, attribute) & 0x0F);
        if (fBrightBold_)
            rendition ^= vtmodel::kBold;
    }

    ::testing::AssertionResult Matches(const host::Console& console,
                                       const vtmodel::Screen& screen) {
        if (screen.Rows() != console.PageRows() || screen.Columns() != console.PageColumns())
            return ::testing::AssertionFailure()
                   << "the terminal's page is " << screen.Columns() << "x" << screen.Rows()
                   << ", the console's " << console.PageColumns() << "x" << console.PageRows();
        for (unsigned y = 0; y < console.PageRows(); y++) {
            for (unsigned x = 0; x < console.PageColumns(); x++) {
                WCHAR ch;
                USHORT attribute;
                console.LiveCell(x, y, ch, attribute);
                uint8_t byte, rendition;
                Expected(ch, attribute, byte, rendition);
                const vtmodel::Cell& shown = screen.At(y, x);
                uint8_t mask = byte == ' ' ? (vtmodel::kReverse | vtmodel::kUnderline) : 0x0F;
                if (shown.ch != byte || (shown.rendition & mask) != (rendition & mask))
                    return ::testing::AssertionFailure()
                           << "cell " << x << "," << y << ": the terminal shows 0x" << std::hex
                           << (int)shown.ch << " in rendition 0x" << (int)shown.rendition
                           << ", the console has 0x" << (int)byte << " in rendition 0x"
                           << (int)rendition << " (attribute 0x" << attribute << ")" << std::dec
                           << "\n"
                           << screen.Dump();
            }
        }
        return ::testing::AssertionSuccess();
    }

  private:
    WD wd_{};
    bool fBrightBold_;
};

} // namespace wdtest
