// The line optimizer's cost model and emitters: the bytes each control
// function takes with its real parameters, and the cheapest way to move the
// far terminal's cursor or change its rendition. Every emitter also carries
// out its function on the far screen's model, so that the model stays what
// the terminal shows.
#pragma once

#include "host/optimizer_screen.h"

#include <string>

namespace host::opt {

// A blank with no rendition, known: what an erase leaves.
inline bool IsPlainBlank(const OptCell& cell) {
    return cell.fKnown && cell.Glyph == ' ' && cell.Rendition == 0;
}

// The rendition to erase in: the current one without underline and reverse,
// which some terminals give erased cells (bold and blink show on no blank,
// and a VT420 gives erased cells no rendition at all).
inline uint8_t EraseRendition(const OptScreen& far) {
    return uint8_t(far.Rendition & far.RenditionKnown & ~(kUnderline | kReverse));
}

// Decimal digits of n (n >= 0).
inline int Digits(int n) {
    int d = 1;
    while (n >= 10) {
        n /= 10;
        d++;
    }
    return d;
}

// CSI Pr ; Pc H with the defaults left out: "\e[H", "\e[5H", "\e[;7H".
// Zero-based row and column.
int CupCost(int row, int column);
void AppendCup(std::string& out, int row, int column);

// CSI Pn final with a count of 1 left out: "\e[C", "\e[12C".
inline int CountCost(int n) {
    return n == 1 ? 3 : 3 + Digits(n);
}
void AppendCount(std::string& out, int n, char final);

// The shortest SGR that takes the screen's rendition (only its known bits)
// to rendition, all bits known afterwards; 0 when nothing changes.
int SgrCost(const OptScreen& far, uint8_t rendition);
void AppendSgr(std::string& out, OptScreen& far, uint8_t rendition);

// DECCRA Pts;Pls;Pbs;Prs;Pps;Ptd;Pld;Ppd of the rectangle top..bottom,
// left..right to toTop/toLeft (one-based, on the one page of rows x
// columns), with every parameter that is its default left out and those
// after the last one given: "\e[2$v" copies the page from its second row up
// a row. rows and columns are 0 where the far terminal's own edges are not
// the page's: the last row and column are then always given. The cost, or
// the bytes appended.
int DeccraCost(int top, int left, int bottom, int right, int toTop, int toLeft, int rows,
               int columns);
void AppendDeccra(std::string& out, int top, int left, int bottom, int right, int toTop, int toLeft,
                  int rows, int columns);

// A glyph's bytes: the byte itself, a control byte in its monitor form (ESC
// and the byte; DC1 after DC3 so that the terminal's output goes on), or the
// UTF-8 of a code point.
inline int GlyphCost(uint32_t glyph, bool fUtf8) {
    if (glyph < 0x20)
        return glyph == 0x13 ? 3 : 2;
    if (!fUtf8 || glyph < 0x80)
        return 1;
    return glyph < 0x800 ? 2 : glyph < 0x10000 ? 3 : 4;
}
void AppendGlyph(std::string& out, uint32_t glyph, bool fUtf8);

// A cell that may be sent again to move the cursor over it: known, shown
// by a plain graphic byte or code point, showing as it would in the far
// terminal's current rendition (a plain blank does in bold or blink too).
inline bool Resendable(const OptScreen& far, const OptCell& cell) {
    return cell.fKnown && cell.Glyph >= 0x20 && cell.Glyph != 0x7F && far.RenditionFullyKnown() &&
           cell.Rendition == ShownRendition(cell.Glyph, far.Rendition);
}

// The cheapest bytes that put the far cursor on (row, column) with no wrap
// pending, from where it is (known or not): CUP, CR, LF (never at the bottom
// row, where it would scroll), BS, CUU/CUD/CUF/CUB, or known cells in the
// current rendition sent again. With fGlyphNext a glyph is written next, so
// a wrap pending at the end of the row above takes it to column 0 for
// nothing (the far cursor is then left with its wrap pending). The cost, or
// the bytes appended (and the move made on far).
// The rendition to put in force before cell is sent: the far terminal's
// current one where the cell shows the same in it (no SGR needed), else the
// cell's own.
inline uint8_t RenditionFor(const OptScreen& far, const OptCell& cell) {
    if (far.RenditionFullyKnown() && ShownRendition(cell.Glyph, far.Rendition) == cell.Rendition)
        return far.Rendition;
    return cell.Rendition;
}

int MoveCost(const OptScreen& far, int row, int column, bool fGlyphNext, bool fUtf8);
void AppendMove(std::string& out, OptScreen& far, int row, int column, bool fGlyphNext, bool fUtf8);

} // namespace host::opt
