// A console screen buffer that tests change cell by cell, published as the
// host's screen-information record with rows, characters and attribute runs.
//
//   ConsoleBuilder  cells (wide character and attribute) per buffer row, kept
//                   in a ring of rows behind TopRowIndex as the host keeps
//                   them. Publish turns the cells of every row changed since
//                   the last Publish into runs and Left/Right, and records
//                   OldLeft/OldRight truthfully: the Left/Right the row had at
//                   the last Publish (which the terminal shows, when every
//                   change since was drawn), or -1 where nothing may be
//                   claimed.
//   ExpectedByte    the byte the terminal must show for a console character:
//                   the code page's byte from a table built from the runtime's
//                   glyphs, the default character for what the code page
//                   lacks, a blank for 0x00.
#pragma once

#include "wd/common/wd.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wdtest {

UCHAR ExpectedByte(WCHAR Char);

class ConsoleBuilder {
  public:
    // Every cell a blank in Attribute, which is also the clear attribute.
    ConsoleBuilder(SHORT Width, SHORT Height, USHORT Attribute = 7);
    ConsoleBuilder(const ConsoleBuilder&) = delete;
    ConsoleBuilder& operator=(const ConsoleBuilder&) = delete;

    SHORT Width() const { return Width_; }
    SHORT Height() const { return Height_; }

    // Buffer coordinates; x < Width, y < Height.
    WCHAR Char(int x, int y) const { return Entry(y).Chars[x]; }
    USHORT Attribute(int x, int y) const { return Entry(y).Attributes[x]; }
    void Set(int x, int y, WCHAR Char, USHORT Attribute);
    void SetChar(int x, int y, WCHAR Char) { Set(x, y, Char, Attribute(x, y)); }

    // Buffer row y becomes what row y + Lines was (the ring turns, as the
    // host's screen-up does); the Lines rows that come in at the bottom are
    // FillChar in FillAttribute. Lines < Height.
    void RotateUp(int Lines, WCHAR FillChar, USHORT FillAttribute);

    void SetWindow(SHORT Left, SHORT Top) {
        Info.WindowLeft = Left;
        Info.WindowTop = Top;
    }
    void SetUpdateByExtent(bool fOn) { Info.UpdateFlags = fOn ? UPDATE_BY_EXTENT : 0; }
    void SetClearAttribute(USHORT Attribute);

    // What counts as blank for Left/Right and for a wholly blank buffer: a
    // space in any attribute (the default), or, with fColouredSpaces, only a
    // space in the clear attribute, so that blanks in a colour count as
    // characters (as the host's console counts them).
    void SetColouredSpacesCount(bool fColouredSpaces);

    // How OldLeft/OldRight of a changed row are recorded at Publish. A row
    // whose attributes changed always gets None: its blank cells may have
    // changed rendition, which only a full redraw shows.
    enum class OldRule {
        Previous,  // both: Left/Right at the last Publish
        None,      // both -1
        LeftOnly,  // OldLeft as before, OldRight -1
        RightOnly, // OldLeft -1, OldRight as before
    };
    // Rule for the rows changed since the last Publish; fSplitRuns cuts runs
    // of one attribute into several runs of the same attribute now and then
    // (Seed picks where), which a host may hand over as well.
    void Publish(OldRule Rule = OldRule::Previous, bool fSplitRuns = false, uint32_t Seed = 0);
    // Every row: OldLeft/OldRight -1, republished (after the terminal's
    // rows stopped matching the rows' records, e.g. a window move).
    void ForgetShown();

    // The bounding box (buffer coordinates) of the cells changed since the
    // last call; false when none changed.
    bool TakeChanged(CELLRECT* pBox);

    bool WhollyBlank() const; // no row holds a character
    // The cells of buffer row y as a readable line (for failure messages).
    std::string RowText(int y) const;

    SCREENINFO Info{};
    CONSOLE Console{};

  private:
    struct RowData {
        std::vector<WCHAR> Chars;
        std::vector<USHORT> Attributes;
        std::vector<ATTRRUN> Runs;
        bool fCharsChanged = false;
        bool fAttributesChanged = false;
    };
    int Index(int y) const;
    bool Blank(const RowData& Row, int x) const {
        return Row.Chars[x] == L' ' &&
               (!fColouredSpaces_ || Row.Attributes[x] == Info.ClearAttribute);
    }
    void MarkAllRows();
    RowData& Entry(int y) { return Rows_[Index(y)]; }
    const RowData& Entry(int y) const { return Rows_[Index(y)]; }
    void PublishRow(int k, OldRule Rule, bool fSplitRuns, uint32_t& Seed);

    SHORT Width_, Height_;
    std::vector<RowData> Rows_;      // by array entry
    std::vector<SCREENROW> Records_; // by array entry, what pRows points to
    bool fColouredSpaces_ = false;
    bool fChanged_ = false;
    CELLRECT Changed_{};
};

} // namespace wdtest
