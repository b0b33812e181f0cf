// libvterm as a modern terminal at the far end of the line: fed the bytes a
// session sends it (UTF-8 glyphs), and compared cell by cell with what the
// console shows: each console character as the glyph of its byte in the
// terminal's code page, in the rendition the driver's attribute tables give
// its attribute. Blanks count only by the renditions that show on a blank
// (reverse and underline).
//
// Also: a scan of a line's bytes for the VT420 functions a modern terminal
// lacks, so that a test can say none reached it.
#pragma once

#include "host/console.h"
#include "rt/rt.h"
#include "support/host_screen.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace hosttest {

class FarTerminal {
  public:
    FarTerminal(unsigned rows, unsigned columns) : rows_(rows), columns_(columns) {
        vt_ = vterm_new((int)rows, (int)columns);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        vterm_screen_reset(screen_, 1);
    }
    ~FarTerminal() { vterm_free(vt_); }
    FarTerminal(const FarTerminal&) = delete;
    FarTerminal& operator=(const FarTerminal&) = delete;

    void Feed(std::string_view bytes) {
        if (!bytes.empty())
            vterm_input_write(vt_, bytes.data(), bytes.size());
    }
    // The window changed, as a user's window would.
    void Resize(unsigned rows, unsigned columns) {
        rows_ = rows;
        columns_ = columns;
        vterm_set_size(vt_, (int)rows, (int)columns);
    }
    unsigned Rows() const { return rows_; }
    unsigned Columns() const { return columns_; }

    // The glyph (0 read as a blank) and rendition bits (vtmodel's) of a cell.
    void At(unsigned row, unsigned column, uint32_t& glyph, uint8_t& rendition) const {
        VTermScreenCell cell;
        vterm_screen_get_cell(screen_, VTermPos{(int)row, (int)column}, &cell);
        glyph = cell.chars[0] ? cell.chars[0] : U' ';
        rendition = (uint8_t)((cell.attrs.bold ? vtmodel::kBold : 0) |
                              (cell.attrs.underline ? vtmodel::kUnderline : 0) |
                              (cell.attrs.blink ? vtmodel::kBlink : 0) |
                              (cell.attrs.reverse ? vtmodel::kReverse : 0));
    }

    // Row text in UTF-8.
    std::string RowText(unsigned row) const {
        std::string text;
        for (unsigned x = 0; x < columns_; x++) {
            uint32_t glyph;
            uint8_t rendition;
            At(row, x, glyph, rendition);
            AppendUtf8(text, glyph);
        }
        return text;
    }
    bool ShowsText(const std::string& text) const {
        for (unsigned y = 0; y < rows_; y++)
            if (RowText(y).find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string Dump() const {
        std::string out;
        for (unsigned y = 0; y < rows_; y++)
            out += "  |" + RowText(y) + "|\n";
        return out;
    }

    // The console's page, as the terminal should show it.
    ::testing::AssertionResult Shows(const host::Console& console) {
        if (rows_ != console.PageRows() || columns_ != console.PageColumns())
            return ::testing::AssertionFailure()
                   << "the terminal is " << columns_ << "x" << rows_ << ", the console's page "
                   << console.PageColumns() << "x" << console.PageRows();
        for (unsigned y = 0; y < rows_; y++) {
            for (unsigned x = 0; x < columns_; x++) {
                WCHAR ch;
                USHORT attribute;
                console.LiveCell(x, y, ch, attribute);
                uint8_t byte, rendition;
                check_.Expected(ch, attribute, byte, rendition);
                const uint32_t expected = byte == 0 ? U' ' : (uint32_t)rt::ByteToWide(byte);
                uint32_t glyph;
                uint8_t shown;
                At(y, x, glyph, shown);
                const uint8_t mask =
                    expected == U' ' ? (vtmodel::kReverse | vtmodel::kUnderline) : 0x0F;
                if (glyph != expected || (shown & mask) != (rendition & mask))
                    return ::testing::AssertionFailure()
                           << "cell " << x << "," << y << ": the terminal shows U+" << std::hex
                           << glyph << " in rendition 0x" << (int)shown << ", the console U+"
                           << expected << " in rendition 0x" << (int)rendition << " (attribute 0x"
                           << attribute << ")" << std::dec << "\nthe terminal:\n"
                           << Dump();
            }
        }
        return ::testing::AssertionSuccess();
    }

    static void AppendUtf8(std::string& out, uint32_t c) {
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }

  private:
    unsigned rows_, columns_;
    VTerm* vt_;
    VTermScreen* screen_;
    wdtest::HostScreenCheck check_;
};

// The VT420 functions in a line's bytes that a modern terminal does not
// have, by name, in order: rectangle fill and copy, page size, PC-Term mode,
// a locked keyboard. Control sequences are read whole; text is skipped.
inline std::vector<std::string> Vt420OnlyFunctions(std::string_view bytes) {
    std::vector<std::string> found;
    for (size_t i = 0; i + 1 < bytes.size(); i++) {
        if (bytes[i] != '\x1b' || bytes[i + 1] != '[')
            continue;
        size_t end = i + 2;
        while (end < bytes.size() &&
               ((unsigned char)bytes[end] < 0x40 || (unsigned char)bytes[end] > 0x7E))
            end++;
        if (end >= bytes.size())
            break;
        const std::string_view body = bytes.substr(i + 2, end - i - 2);
        const char final = bytes[end];
        const bool fDollar = !body.empty() && body.back() == '$';
        if (fDollar && final == 'x')
            found.push_back("DECFRA");
        else if (fDollar && final == 'v')
            found.push_back("DECCRA");
        else if (fDollar && final == '|')
            found.push_back("DECSCPP");
        else if (final == 't' && !body.empty() && body.size() <= 4 &&
                 body.find_first_not_of("0123456789") == std::string_view::npos &&
                 std::atoi(std::string(body).c_str()) >= 24)
            found.push_back("DECSLPP");
        else if (final == 'r' && body.rfind("?1;", 0) == 0)
            found.push_back("DECPCTERM");
        else if (final == 'h' && body == "2")
            found.push_back("KAM set");
        i = end;
    }
    return found;
}

} // namespace hosttest
