#include "support/console_builder.h"

#include "rt/rt.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

namespace wdtest {

namespace {

// The code page's byte for each glyph the runtime shows, rebuilt when the
// code page changes.
struct GlyphTable {
    unsigned CodePage = 0;
    std::unordered_map<WCHAR, UCHAR> Bytes;
};

const GlyphTable& Glyphs() {
    static thread_local GlyphTable Table;
    if (Table.CodePage != rt::CodePage()) {
        Table.Bytes.clear();
        for (unsigned b = 1; b < 256; b++)
            Table.Bytes.emplace(rt::ByteToWide((UCHAR)b), (UCHAR)b);
        Table.CodePage = rt::CodePage();
    }
    return Table;
}

uint32_t NextRandom(uint32_t& Seed) {
    // xorshift32: the run cuts only need to differ from call to call.
    if (Seed == 0)
        Seed = 0x9E3779B9u;
    Seed ^= Seed << 13;
    Seed ^= Seed >> 17;
    Seed ^= Seed << 5;
    return Seed;
}

} // namespace

UCHAR ExpectedByte(WCHAR Char) {
    if (Char == 0)
        return ' ';
    const GlyphTable& Table = Glyphs();
    auto Found = Table.Bytes.find(Char);
    return Found == Table.Bytes.end() ? rt::DefaultChar() : Found->second;
}

ConsoleBuilder::ConsoleBuilder(SHORT Width, SHORT Height, USHORT Attribute)
    : Width_(Width), Height_(Height), Rows_(Height), Records_(Height) {
    for (int k = 0; k < Height; k++) {
        RowData& Row = Rows_[k];
        Row.Chars.assign(Width, L' ');
        Row.Attributes.assign(Width, Attribute);
        Row.Runs.reserve(Width);
        SCREENROW& Record = Records_[k];
        Record.OldLeft = Record.OldRight = -1;
        Row.fCharsChanged = Row.fAttributesChanged = true;
    }
    Info.pConsole = &Console;
    Info.Flags = CONSOLE_TEXTMODE_BUFFER;
    Info.BufferWidth = Width;
    Info.BufferHeight = Height;
    Info.ClearAttribute = Attribute;
    Info.pRows = Records_.data();
    Publish(OldRule::None);
}

int ConsoleBuilder::Index(int y) const {
    return ((Info.TopRowIndex + y) % Height_ + Height_) % Height_;
}

void ConsoleBuilder::Set(int x, int y, WCHAR Char, USHORT Attribute) {
    RowData& Row = Entry(y);
    if (Row.Chars[x] != Char || Row.Attributes[x] != Attribute) {
        if (!fChanged_) {
            Changed_ = CELLRECT{(SHORT)x, (SHORT)y, (SHORT)x, (SHORT)y};
            fChanged_ = true;
        }
        Changed_.Left = std::min<SHORT>(Changed_.Left, (SHORT)x);
        Changed_.Top = std::min<SHORT>(Changed_.Top, (SHORT)y);
        Changed_.Right = std::max<SHORT>(Changed_.Right, (SHORT)x);
        Changed_.Bottom = std::max<SHORT>(Changed_.Bottom, (SHORT)y);
    }
    if (Row.Chars[x] != Char) {
        Row.Chars[x] = Char;
        Row.fCharsChanged = true;
    }
    if (Row.Attributes[x] != Attribute) {
        Row.Attributes[x] = Attribute;
        Row.fAttributesChanged = true;
    }
}

void ConsoleBuilder::RotateUp(int Lines, WCHAR FillChar, USHORT FillAttribute) {
    Info.TopRowIndex = (SHORT)Index(Lines);
    for (int y = Height_ - Lines; y < Height_; y++)
        for (int x = 0; x < Width_; x++)
            Set(x, y, FillChar, FillAttribute);
}

void ConsoleBuilder::MarkAllRows() {
    for (RowData& Row : Rows_)
        Row.fCharsChanged = true;
}

void ConsoleBuilder::SetClearAttribute(USHORT Attribute) {
    if (Attribute != Info.ClearAttribute && fColouredSpaces_)
        MarkAllRows(); // what counts as blank has changed
    Info.ClearAttribute = Attribute;
}

void ConsoleBuilder::SetColouredSpacesCount(bool fColouredSpaces) {
    if (fColouredSpaces != fColouredSpaces_)
        MarkAllRows();
    fColouredSpaces_ = fColouredSpaces;
}

void ConsoleBuilder::PublishRow(int k, OldRule Rule, bool fSplitRuns, uint32_t& Seed) {
    RowData& Row = Rows_[k];
    SCREENROW& Record = Records_[k];
    if (Row.fAttributesChanged)
        Rule = OldRule::None;
    SHORT ShownLeft = Record.Left, ShownRight = Record.Right;
    Record.OldLeft = (Rule == OldRule::Previous || Rule == OldRule::LeftOnly) ? ShownLeft : -1;
    Record.OldRight = (Rule == OldRule::Previous || Rule == OldRule::RightOnly) ? ShownRight : -1;

    Row.Runs.clear();
    for (int x = 0; x < Width_;) {
        int End = x + 1;
        while (End < Width_ && Row.Attributes[End] == Row.Attributes[x])
            End++;
        if (fSplitRuns && End - x > 1 && NextRandom(Seed) % 4 == 0) {
            // Two runs of the same attribute where one would do.
            int Cut = x + 1 + (int)(NextRandom(Seed) % (uint32_t)(End - x - 1));
            Row.Runs.push_back(ATTRRUN{(SHORT)(Cut - x), Row.Attributes[x]});
            x = Cut;
            continue;
        }
        Row.Runs.push_back(ATTRRUN{(SHORT)(End - x), Row.Attributes[x]});
        x = End;
    }
    SHORT Left = Width_, Right = 0;
    for (int x = 0; x < Width_; x++)
        if (!Blank(Row, x)) {
            if (Left == Width_)
                Left = (SHORT)x;
            Right = (SHORT)(x + 1);
        }
    Record.Left = Left;
    Record.Right = Right;
    Record.pChars = Row.Chars.data();
    Record.RunCount = (SHORT)Row.Runs.size();
    Record.pRuns = Row.Runs.data();
    Row.fCharsChanged = Row.fAttributesChanged = false;
}

void ConsoleBuilder::Publish(OldRule Rule, bool fSplitRuns, uint32_t Seed) {
    for (int k = 0; k < Height_; k++)
        if (Rows_[k].fCharsChanged || Rows_[k].fAttributesChanged)
            PublishRow(k, Rule, fSplitRuns, Seed);
}

void ConsoleBuilder::ForgetShown() {
    for (int k = 0; k < Height_; k++) {
        uint32_t Seed = 0;
        Rows_[k].fCharsChanged = true;
        PublishRow(k, OldRule::None, false, Seed);
    }
}

bool ConsoleBuilder::TakeChanged(CELLRECT* pBox) {
    bool fChanged = fChanged_;
    if (fChanged)
        *pBox = Changed_;
    fChanged_ = false;
    return fChanged;
}

bool ConsoleBuilder::WhollyBlank() const {
    for (const RowData& Row : Rows_)
        for (int x = 0; x < Width_; x++)
            if (!Blank(Row, x))
                return false;
    return true;
}

std::string ConsoleBuilder::RowText(int y) const {
    const RowData& Row = Entry(y);
    std::string Text;
    for (int x = 0; x < Width_; x++) {
        UCHAR Byte = ExpectedByte(Row.Chars[x]);
        if (Row.Chars[x] == 0)
            Text += "\\0";
        else if (Byte >= 0x20 && Byte < 0x7F)
            Text += (char)Byte;
        else {
            char Hex[8];
            snprintf(Hex, sizeof Hex, "\\x%02x", Byte);
            Text += Hex;
        }
    }
    return Text;
}

} // namespace wdtest
