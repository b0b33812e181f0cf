#include "glyphs.h"

#include "console.h"
#include "rt/rt.h"

#include <algorithm>
#include <utf8proc.h>

namespace host {

namespace {

// The most characters kept converted: a program writing every character
// there is must not make the cache grow without end.
constexpr size_t kMaxCached = 4096;

// Stand-ins for ranges of characters no decomposition reaches, tried when
// the code page lacks the character itself.
struct StandIn {
    uint32_t First, Last; // inclusive
    WCHAR To;
};

constexpr StandIn kStandIns[] = {
    {0x2000, 0x200A, u' '},      // en quad ... hair space
    {0x2010, 0x2015, u'-'},      // hyphen ... horizontal bar
    {0x2018, 0x201B, u'\''},     // single quotation marks
    {0x201C, 0x201F, u'"'},      // double quotation marks
    {0x2026, 0x2026, u'.'},      // horizontal ellipsis
    {0x202F, 0x202F, u' '},      // narrow no-break space
    {0x2032, 0x2032, u'\''},     // prime
    {0x2033, 0x2033, u'"'},      // double prime
    {0x2039, 0x2039, u'<'},      // single left-pointing angle quotation mark
    {0x203A, 0x203A, u'>'},      // single right-pointing angle quotation mark
    {0x2212, 0x2212, u'-'},      // minus sign
    {0x2500, 0x2501, u'\u2500'}, // light and heavy horizontal
    {0x2502, 0x2503, u'\u2502'}, // light and heavy vertical
    {0x2504, 0x2505, u'\u2500'}, // triple dash horizontal
    {0x2506, 0x2507, u'\u2502'}, // triple dash vertical
    {0x2508, 0x2509, u'\u2500'}, // quadruple dash horizontal
    {0x250A, 0x250B, u'\u2502'}, // quadruple dash vertical
    {0x250C, 0x250F, u'\u250C'}, // down and right, light to heavy
    {0x2510, 0x2513, u'\u2510'}, // down and left
    {0x2514, 0x2517, u'\u2514'}, // up and right
    {0x2518, 0x251B, u'\u2518'}, // up and left
    {0x251C, 0x2523, u'\u251C'}, // vertical and right
    {0x2524, 0x252B, u'\u2524'}, // vertical and left
    {0x252C, 0x2533, u'\u252C'}, // down and horizontal
    {0x2534, 0x253B, u'\u2534'}, // up and horizontal
    {0x253C, 0x254B, u'\u253C'}, // vertical and horizontal
    {0x254C, 0x254D, u'\u2500'}, // double dash horizontal
    {0x254E, 0x254F, u'\u2502'}, // double dash vertical
    {0x2550, 0x2550, u'\u2500'}, // double horizontal, where the page has no double lines
    {0x2551, 0x2551, u'\u2502'}, // double vertical
    {0x2552, 0x2554, u'\u250C'}, // double down and right
    {0x2555, 0x2557, u'\u2510'}, // double down and left
    {0x2558, 0x255A, u'\u2514'}, // double up and right
    {0x255B, 0x255D, u'\u2518'}, // double up and left
    {0x255E, 0x2560, u'\u251C'}, // double vertical and right
    {0x2561, 0x2563, u'\u2524'}, // double vertical and left
    {0x2564, 0x2566, u'\u252C'}, // double down and horizontal
    {0x2567, 0x2569, u'\u2534'}, // double up and horizontal
    {0x256A, 0x256C, u'\u253C'}, // double vertical and horizontal
    {0x256D, 0x256D, u'\u250C'}, // arc down and right
    {0x256E, 0x256E, u'\u2510'}, // arc down and left
    {0x256F, 0x256F, u'\u2518'}, // arc up and left
    {0x2570, 0x2570, u'\u2514'}, // arc up and right
    {0x2571, 0x2571, u'/'},      // diagonal upper right to lower left
    {0x2572, 0x2572, u'\\'},     // diagonal upper left to lower right
    {0x2573, 0x2573, u'X'},      // diagonal cross
    {0x2574, 0x2574, u'\u2500'}, // light left
    {0x2575, 0x2575, u'\u2502'}, // light up
    {0x2576, 0x2576, u'\u2500'}, // light right
    {0x2577, 0x2577, u'\u2502'}, // light down
    {0x2578, 0x2578, u'\u2500'}, // heavy left
    {0x2579, 0x2579, u'\u2502'}, // heavy up
    {0x257A, 0x257A, u'\u2500'}, // heavy right
    {0x257B, 0x257B, u'\u2502'}, // heavy down
    {0x257C, 0x257C, u'\u2500'}, // light left and heavy right
    {0x257D, 0x257D, u'\u2502'}, // light up and heavy down
    {0x257E, 0x257E, u'\u2500'}, // heavy left and light right
    {0x257F, 0x257F, u'\u2502'}, // heavy up and light down
    {0x2581, 0x2587, u'\u2584'}, // lower eighths: lower half block
    {0x2589, 0x258F, u'\u258C'}, // left eighths: left half block
    {0x2594, 0x2594, u'\u2580'}, // upper one eighth: upper half block
    {0x2595, 0x2595, u'\u2590'}, // right one eighth: right half block
    {0x3000, 0x3000, u' '},      // ideographic space
};

// Letters no canonical decomposition takes apart.
constexpr StandIn kLetters[] = {
    {0x00D0, 0x00D0, u'D'}, // capital eth
    {0x00D8, 0x00D8, u'O'}, // capital o with stroke
    {0x00DE, 0x00DE, u'T'}, // capital thorn
    {0x00F0, 0x00F0, u'd'}, // small eth
    {0x00F8, 0x00F8, u'o'}, // small o with stroke
    {0x00FE, 0x00FE, u't'}, // small thorn
    {0x0110, 0x0110, u'D'}, // capital d with stroke
    {0x0111, 0x0111, u'd'}, // small d with stroke
    {0x0131, 0x0131, u'i'}, // small dotless i
    {0x0141, 0x0141, u'L'}, // capital l with stroke
    {0x0142, 0x0142, u'l'}, // small l with stroke
    {0x0152, 0x0152, u'O'}, // capital ligature oe
    {0x0153, 0x0153, u'o'}, // small ligature oe
};

WCHAR Lookup(const StandIn* table, size_t count, uint32_t c) {
    for (size_t i = 0; i < count; i++)
        if (c >= table[i].First && c <= table[i].Last)
            return table[i].To;
    return 0;
}

} // namespace

Glyphs::Glyphs() {
    for (unsigned b = 0; b < 256; b++)
        page_.push_back(rt::ByteToWide((UCHAR)b));
    std::sort(page_.begin(), page_.end());
    page_.erase(std::unique(page_.begin(), page_.end()), page_.end());
}

bool Glyphs::InPage(uint32_t c) const {
    return c <= 0xFFFF && std::binary_search(page_.begin(), page_.end(), (WCHAR)c);
}

WCHAR Glyphs::BestFit(uint32_t c) const {
    WCHAR standIn = Lookup(kStandIns, std::size(kStandIns), c);
    if (standIn && InPage(standIn))
        return standIn;
    // The character taken apart, compatibility forms included (a full-width
    // or styled letter, a ligature): its first part, when that is in the page.
    utf8proc_int32_t parts[16];
    int boundclass = 0;
    utf8proc_ssize_t n = utf8proc_decompose_char(
        (utf8proc_int32_t)c, parts, 16, (utf8proc_option_t)(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
        &boundclass);
    if (n >= 1 && n <= 16 && (uint32_t)parts[0] != c) {
        if (InPage((uint32_t)parts[0]))
            return (WCHAR)parts[0];
        standIn = Lookup(kLetters, std::size(kLetters), (uint32_t)parts[0]);
        if (standIn && InPage(standIn))
            return standIn;
    }
    standIn = Lookup(kLetters, std::size(kLetters), c);
    if (standIn && InPage(standIn))
        return standIn;
    return kDefaultChar;
}

WCHAR Glyphs::Convert(uint32_t c) {
    if (c >= 0x20 && c < 0x7F)
        return (WCHAR)c;
    if (c < 0x20 || c == (uint32_t)-1)
        return u' ';
    auto found = cache_.find(c);
    if (found != cache_.end())
        return found->second;
    WCHAR result = InPage(c) ? (WCHAR)c : BestFit(c);
    if (cache_.size() < kMaxCached)
        cache_.emplace(c, result);
    return result;
}

WCHAR Glyphs::Convert(const uint32_t* pChars) {
    if (pChars[0] == 0 || pChars[1] == 0)
        return Convert(pChars[0]);
    // A base with marks: composed, the marks that do not compose dropped.
    utf8proc_int32_t buffer[64];
    utf8proc_ssize_t length = 0;
    for (size_t i = 0; pChars[i] != 0 && i < VTERM_MAX_CHARS_PER_CELL; i++) {
        int boundclass = 0;
        utf8proc_ssize_t n = utf8proc_decompose_char((utf8proc_int32_t)pChars[i], buffer + length,
                                                     (utf8proc_ssize_t)(std::size(buffer) - length),
                                                     UTF8PROC_DECOMPOSE, &boundclass);
        if (n < 0 || length + n > (utf8proc_ssize_t)std::size(buffer))
            return Convert(pChars[0]);
        length += n;
    }
    length = utf8proc_normalize_utf32(buffer, length,
                                      (utf8proc_option_t)(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    if (length < 1)
        return Convert(pChars[0]);
    return Convert((uint32_t)buffer[0]);
}

WCHAR Glyphs::Callback(const uint32_t* pChars, void* pContext) {
    return static_cast<Glyphs*>(pContext)->Convert(pChars);
}

} // namespace host
