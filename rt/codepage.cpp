// Wide characters to bytes of code page 437 (the default), 850 or 1252, one
// byte per wide character, from constant tables; nothing is allocated.
#include "rt.h"

#include <array>
#include <atomic>

namespace {

constexpr UCHAR kDefaultChar = '?';

// The glyphs code pages 437 and 850 show for the control bytes 0x00-0x1F.
constexpr WCHAR kControlGlyphs[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // 00: . ☺ ☻ ♥ ♦ ♣ ♠ •
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, // 08: ◘ ○ ◙ ♂ ♀ ♪ ♫ ☼
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 10: ► ◄ ↕ ‼ ¶ § ▬ ↨
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, // 18: ↑ ↓ → ← ∟ ↔ ▲ ▼
};
// The glyph of byte 0x7F in 437 and 850.
constexpr WCHAR kDeleteGlyph = 0x2302; // ⌂

// Bytes 0x80-0xFF of code page 437 (. marks a control, no-break space or soft hyphen).
constexpr WCHAR kUpper437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80: Ç ü é â ä à å ç
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88: ê ë è ï î ì Ä Å
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90: É æ Æ ô ö ò û ù
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98: ÿ Ö Ü ¢ £ ¥ ₧ ƒ
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0: á í ó ú ñ Ñ ª º
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8: ¿ ⌐ ¬ ½ ¼ ¡ « »
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0: ░ ▒ ▓ │ ┤ ╡ ╢ ╖
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8: ╕ ╣ ║ ╗ ╝ ╜ ╛ ┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0: └ ┴ ┬ ├ ─ ┼ ╞ ╟
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8: ╚ ╔ ╩ ╦ ╠ ═ ╬ ╧
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0: ╨ ╤ ╥ ╙ ╘ ╒ ╓ ╫
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8: ╪ ┘ ┌ █ ▄ ▌ ▐ ▀
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0: α ß Γ π Σ σ µ τ
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8: Φ Θ Ω δ ∞ φ ε ∩
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0: ≡ ± ≥ ≤ ⌠ ⌡ ÷ ≈
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // F8: ° ∙ · √ ⁿ ² ■ .
};

// Bytes 0x80-0xFF of code page 850 (. marks a control, no-break space or soft hyphen).
constexpr WCHAR kUpper850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80: Ç ü é â ä à å ç
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88: ê ë è ï î ì Ä Å
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90: É æ Æ ô ö ò û ù
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, // 98: ÿ Ö Ü ø £ Ø × ƒ
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0: á í ó ú ñ Ñ ª º
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8: ¿ ® ¬ ½ ¼ ¡ « »
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, // B0: ░ ▒ ▓ │ ┤ Á Â À
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, // B8: © ╣ ║ ╗ ╝ ¢ ¥ ┐
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, // C0: └ ┴ ┬ ├ ─ ┼ ã Ã
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, // C8: ╚ ╔ ╩ ╦ ╠ ═ ╬ ¤
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, // D0: ð Ð Ê Ë È ı Í Î
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, // D8: Ï ┘ ┌ █ ▄ ¦ Ì ▀
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, // E0: Ó ß Ô Ò õ Õ µ þ
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, // E8: Þ Ú Û Ù ý Ý ¯ ´
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, // F0: . ± ‗ ¾ ¶ § ÷ ¸
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0, // F8: ° ¨ · ¹ ³ ² ■ .
};

// Bytes 0x80-0xFF of code page 1252 (. marks a control, no-break space or soft hyphen).
constexpr WCHAR kUpper1252[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80: € . ‚ ƒ „ … † ‡
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88: ˆ ‰ Š ‹ Œ . Ž .
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90: . ‘ ’ “ ” • – —
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98: ˜ ™ š › œ . ž Ÿ
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7, // A0: . ¡ ¢ £ ¤ ¥ ¦ §
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, // A8: ¨ © ª « ¬ . ® ¯
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, // B0: ° ± ² ³ ´ µ ¶ ·
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, // B8: ¸ ¹ º » ¼ ½ ¾ ¿
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, // C0: À Á Â Ã Ä Å Æ Ç
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, // C8: È É Ê Ë Ì Í Î Ï
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, // D0: Ð Ñ Ò Ó Ô Õ Ö ×
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, // D8: Ø Ù Ú Û Ü Ý Þ ß
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, // E0: à á â ã ä å æ ç
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, // E8: è é ê ë ì í î ï
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7, // F0: ð ñ ò ó ô õ ö ÷
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF, // F8: ø ù ú û ü ý þ ÿ
};

// Wide characters from U+0080 up to the bytes of a page, as a two-level
// table: the high byte of a character picks a block of 256 bytes, the low
// byte the entry in it; entry 0 means the page lacks the character (no
// character from U+0080 up becomes byte 0). Block 0 is that empty block.
// Below U+0080 every page maps a character to the byte of the same value.
// Where a glyph of a control byte is also a character of the upper half
// (¶ and § in 850) the upper half wins, since that is the character itself.
constexpr size_t kMaxBlocks = 12;

struct ReverseTable {
    std::array<UCHAR, 256> BlockOf{};
    std::array<std::array<UCHAR, 256>, kMaxBlocks> Blocks{};
    size_t BlockCount = 1;
    size_t Count = 0; // characters the table holds
};

// Built by the compiler; a page that needed more blocks fails to compile.
constexpr void AddUnique(ReverseTable& t, WCHAR Wide, UCHAR Byte) {
    unsigned high = Wide >> 8, low = Wide & 0xFF;
    if (t.BlockOf[high] == 0)
        t.BlockOf[high] = UCHAR(t.BlockCount++);
    UCHAR& entry = t.Blocks.at(t.BlockOf[high])[low];
    if (entry != 0)
        return;
    entry = Byte;
    ++t.Count;
}

constexpr ReverseTable MakeReverse(const WCHAR (&Upper)[128], bool fControlGlyphs) {
    ReverseTable t;
    for (unsigned i = 0; i < 128; ++i)
        if (Upper[i] >= 0x80)
            AddUnique(t, Upper[i], UCHAR(0x80 + i));
    if (fControlGlyphs) {
        for (unsigned b = 1; b < 32; ++b)
            AddUnique(t, kControlGlyphs[b], UCHAR(b));
        AddUnique(t, kDeleteGlyph, 0x7F);
    }
    return t;
}

struct CodePageTables {
    unsigned Number;
    const WCHAR* pUpper;
    bool fControlGlyphs;
    ReverseTable Reverse;
};

constexpr CodePageTables kPages[] = {
    {437, kUpper437, true, MakeReverse(kUpper437, true)},      // US PC
    {850, kUpper850, true, MakeReverse(kUpper850, true)},      // Western European PC
    {1252, kUpper1252, false, MakeReverse(kUpper1252, false)}, // Western European Windows
};

static_assert(kPages[0].Reverse.Count == 128 + 32, "437: every upper byte and glyph is distinct");
static_assert(kPages[1].Reverse.Count == 128 + 30, "850: only pilcrow and section repeat");
static_assert(kPages[2].Reverse.Count == 128, "1252: every upper byte is distinct");

std::atomic<const CodePageTables*> gPage{&kPages[0]};

UCHAR WideToByte(const CodePageTables& Page, WCHAR Wide) {
    if (Wide < 0x80)
        return UCHAR(Wide);
    UCHAR byte = Page.Reverse.Blocks[Page.Reverse.BlockOf[Wide >> 8]][Wide & 0xFF];
    return byte != 0 ? byte : kDefaultChar;
}

} // namespace

extern "C" NTSTATUS RtlUnicodeToMultiByteN(PCHAR MultiByteString, ULONG MaxBytesInMultiByteString,
                                           PULONG BytesInMultiByteString, PCWCH UnicodeString,
                                           ULONG BytesInUnicodeString) {
    ULONG count = BytesInUnicodeString / sizeof(WCHAR);
    if ((MultiByteString == nullptr && MaxBytesInMultiByteString != 0) ||
        (UnicodeString == nullptr && count != 0)) {
        if (BytesInMultiByteString != nullptr)
            *BytesInMultiByteString = 0;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG written = count < MaxBytesInMultiByteString ? count : MaxBytesInMultiByteString;
    const CodePageTables& page = *gPage.load(std::memory_order_relaxed);
    for (ULONG i = 0; i < written; ++i)
        MultiByteString[i] = CHAR(WideToByte(page, UnicodeString[i]));
    if (BytesInMultiByteString != nullptr)
        *BytesInMultiByteString = written;
    return written < count ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

namespace rt {

bool SetCodePage(unsigned Number) {
    for (const CodePageTables& page : kPages) {
        if (page.Number == Number) {
            gPage.store(&page, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

unsigned CodePage() {
    return gPage.load(std::memory_order_relaxed)->Number;
}

UCHAR DefaultChar() {
    return kDefaultChar;
}

WCHAR ByteToWide(UCHAR Byte) {
    const CodePageTables& page = *gPage.load(std::memory_order_relaxed);
    if (Byte >= 0x80)
        return page.pUpper[Byte - 0x80];
    if (page.fControlGlyphs) {
        if (Byte < 0x20)
            return kControlGlyphs[Byte];
        if (Byte == 0x7F)
            return kDeleteGlyph;
    }
    return Byte;
}

} // namespace rt
