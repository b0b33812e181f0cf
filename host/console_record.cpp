// The console's record, the screen the driver reads: each row holds storage
// of its own only while it shows something (a blank row points at one
// shared row of spaces and one attribute run), and its attributes only as
// runs.
#include "console.h"

#include <algorithm>

namespace host {

namespace {

// Stores of rows kept for reuse after their rows became blank.
constexpr size_t kSpareRows = 2;

} // namespace

void Console::BuildRecord() {
    blankChars_.assign(pageColumns_, u' ');
    blankRun_ = ATTRRUN{(SHORT)pageColumns_, kBlankAttribute};
    attributeScratch_.assign(2 * (size_t)pageColumns_, kBlankAttribute);
    recordRows_.assign(pageRows_, SCREENROW{});
    stores_.clear();
    stores_.resize(pageRows_);
    spare_.clear();
    movedRows_.assign(pageRows_, false);
    owedRows_.assign(pageRows_, false);
    fOwing_ = false;
    for (unsigned i = 0; i < pageRows_; i++) {
        SCREENROW& row = recordRows_[i];
        BlankRow(row);
        row.OldLeft = -1;
        row.OldRight = -1;
    }
    info_ = SCREENINFO{};
    info_.pConsole = &consoleRecord_;
    info_.Flags = CONSOLE_TEXTMODE_BUFFER;
    info_.BufferWidth = (SHORT)pageColumns_;
    info_.BufferHeight = (SHORT)pageRows_;
    info_.WindowLeft = 0;
    info_.WindowTop = 0;
    info_.ClearAttribute = kBlankAttribute;
    info_.pRows = recordRows_.data();
    info_.TopRowIndex = 0;
    info_.UpdateFlags = UPDATE_BY_EXTENT;
}

SCREENROW& Console::Row(unsigned y) {
    return recordRows_[((unsigned)info_.TopRowIndex + y) % pageRows_];
}

const SCREENROW& Console::Row(unsigned y) const {
    return recordRows_[((unsigned)info_.TopRowIndex + y) % pageRows_];
}

const SCREENROW& Console::RecordRow(unsigned y) const {
    return Row(y);
}

size_t Console::Storage(const SCREENROW& row) const {
    return (size_t)(&row - recordRows_.data());
}

size_t Console::RecordCellCount() const {
    size_t rows = 0;
    for (const RowStore& store : stores_)
        rows += store.Chars != nullptr;
    return rows * pageColumns_;
}

// The row becomes blank and gives up what it held.
void Console::BlankRow(SCREENROW& row) {
    RowStore& store = stores_[Storage(row)];
    if (store.Chars && spare_.size() < kSpareRows) {
        spare_.push_back(std::move(store));
        spare_.back().Runs.clear();
    }
    store = RowStore{};
    row.pChars = blankChars_.data();
    row.pRuns = &blankRun_;
    row.RunCount = 1;
    row.Left = 0;
    row.Right = 0;
}

void Console::LoadAttributes(const SCREENROW& row, USHORT* pAttributes) const {
    USHORT* at = pAttributes;
    for (SHORT i = 0; i < row.RunCount; i++)
        at = std::fill_n(at, row.pRuns[i].Length, row.pRuns[i].Attribute);
}

WCHAR* Console::EditRow(SCREENROW& row, USHORT* pAttributes) {
    LoadAttributes(row, pAttributes);
    RowStore& store = stores_[Storage(row)];
    if (!store.Chars) {
        if (!spare_.empty()) {
            store = std::move(spare_.back());
            spare_.pop_back();
        } else {
            store.Chars.reset(new WCHAR[pageColumns_]);
        }
        std::copy_n(row.pChars, pageColumns_, store.Chars.get());
        row.pChars = store.Chars.get();
    }
    return store.Chars.get();
}

// Recomputes the runs and extents of a row being changed from its characters
// and pAttributes; a row that became blank gives up what it held.
void Console::FinishRow(SCREENROW& row, const USHORT* pAttributes) {
    const WCHAR* chars = row.pChars;
    // A blank is a space in the blank attribute. A space in any other
    // attribute counts as a character: the driver clears a screen of blanks
    // and erases blanks outside the extents in ways that would lose its
    // colour.
    int left = -1, right = 0;
    for (unsigned x = 0; x < pageColumns_; x++) {
        if (chars[x] != u' ' || pAttributes[x] != kBlankAttribute) {
            if (left < 0)
                left = (int)x;
            right = (int)x + 1;
        }
    }
    if (right == 0) {
        BlankRow(row);
        return;
    }
    std::vector<ATTRRUN>& runs = stores_[Storage(row)].Runs;
    runs.clear();
    for (unsigned x = 0; x < pageColumns_;) {
        unsigned end = x + 1;
        while (end < pageColumns_ && pAttributes[end] == pAttributes[x])
            end++;
        runs.push_back(ATTRRUN{(SHORT)(end - x), pAttributes[x]});
        x = end;
    }
    row.pRuns = runs.data();
    row.RunCount = (SHORT)runs.size();
    row.Left = (SHORT)left;
    row.Right = (SHORT)right;
}

} // namespace host
