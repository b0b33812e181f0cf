// The character a console cell holds for what a program wrote there: the
// base character composed with its combining marks (NFC), and where the
// runtime's code page lacks the result a best-fit stand-in from it (the
// letter without its accent, '-' for dashes, '"' and '\'' for typographic
// quotes, light box drawing for heavy, rounded and dashed lines, '.' for an
// ellipsis) before the default character. A cell holds one character, so a
// mark that does not compose is dropped.
//
// Conversions of characters outside the code page are kept per code point,
// so a program that writes the same ones again costs a lookup.
#pragma once

#include "wd/host/nt.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace host {

class Glyphs {
  public:
    // For the code page the runtime converts with when the object is made.
    Glyphs();

    // The cell's characters: a base and any combining marks, zero ended.
    WCHAR Convert(const uint32_t* pChars);
    // One character.
    WCHAR Convert(uint32_t c);

    // The converter the live screen calls; pContext is a Glyphs.
    static WCHAR Callback(const uint32_t* pChars, void* pContext);

  private:
    bool InPage(uint32_t c) const;
    WCHAR BestFit(uint32_t c) const;

    std::vector<WCHAR> page_; // the characters the code page has, sorted
    std::unordered_map<uint32_t, WCHAR> cache_;
};

} // namespace host
