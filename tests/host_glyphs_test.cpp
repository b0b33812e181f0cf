// What a console cell holds for the characters a program wrote: composed
// first, then the code page's own character, a best-fit stand-in from it, or
// the default character, in both PC code pages.
#include "host/glyphs.h"

#include "rt/rt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <algorithm>
#include <vector>

namespace {

std::string Hex(uint32_t c) {
    char text[16];
    snprintf(text, sizeof text, "U+%04X", c);
    return text;
}

struct Case {
    std::vector<uint32_t> Chars; // base and marks
    WCHAR In437, In850;
};

const Case kCases[] = {
    // Plain characters of both pages stay.
    {{'a'}, u'a', u'a'},
    {{0x00E9}, u'\u00E9', u'\u00E9'}, // é
    {{0x2500}, u'\u2500', u'\u2500'}, // light horizontal
    {{0x263A}, u'\u263A', u'\u263A'}, // the glyph of byte 0x01
    {{0x07}, u' ', u' '},             // a control shows as a blank
    // A base and its marks compose.
    {{'e', 0x0301}, u'\u00E9', u'\u00E9'},    // é
    {{'A', 0x030A}, u'\u00C5', u'\u00C5'},    // Å
    {{'n', 0x0303}, u'\u00F1', u'\u00F1'},    // ñ
    {{'o', 0x0302}, u'\u00F4', u'\u00F4'},    // ô
    {{'a', 0x0303}, u'a', u'\u00E3'},         // ã: only 850 has it
    {{'o', 0x030B}, u'o', u'o'},              // ő: neither has it, the letter stays
    {{'e', 0x0323, 0x0301}, u'e', u'e'},      // two marks that do not compose
    {{0x00E9, 0x0308}, u'\u00E9', u'\u00E9'}, // a mark that cannot join: dropped
    // Accented letters neither page has lose their accents.
    {{0x015F}, u's', u's'},      // ş
    {{0x0159}, u'r', u'r'},      // ř
    {{0x0141}, u'L', u'L'},      // Ł has no decomposition
    {{0x00F8}, u'o', u'\u00F8'}, // ø: 850 has it
    {{0x0153}, u'o', u'o'},      // œ
    // Typography.
    {{0x2013}, u'-', u'-'},   // en dash
    {{0x2014}, u'-', u'-'},   // em dash
    {{0x2212}, u'-', u'-'},   // minus sign
    {{0x2018}, u'\'', u'\''}, // left single quotation mark
    {{0x2019}, u'\'', u'\''}, // right single quotation mark
    {{0x201C}, u'"', u'"'},   // left double quotation mark
    {{0x201D}, u'"', u'"'},   // right double quotation mark
    {{0x2026}, u'.', u'.'},   // ellipsis
    {{0x2003}, u' ', u' '},   // em space
    // Lines: heavy, rounded and dashed become light; double ones where the
    // page has no double lines.
    {{0x2501}, u'\u2500', u'\u2500'}, // heavy horizontal
    {{0x2503}, u'\u2502', u'\u2502'}, // heavy vertical
    {{0x250F}, u'\u250C', u'\u250C'}, // heavy down and right
    {{0x254B}, u'\u253C', u'\u253C'}, // heavy cross
    {{0x256D}, u'\u250C', u'\u250C'}, // arc down and right
    {{0x256F}, u'\u2518', u'\u2518'}, // arc up and left
    {{0x2504}, u'\u2500', u'\u2500'}, // triple dash horizontal
    {{0x2550}, u'\u2550', u'\u2550'}, // double horizontal: both have it
    {{0x2552}, u'\u2552', u'\u250C'}, // down single and right double: only 437
    // Compatibility forms: the letter they show.
    {{0xFF21}, u'A', u'A'},  // full-width A
    {{0x1D400}, u'A', u'A'}, // mathematical bold A
    // Nothing fits.
    {{0x4E2D}, u'?', u'?'},  // a CJK ideograph
    {{0x1F600}, u'?', u'?'}, // an emoji
};

class GlyphsTest : public ::testing::Test {
  protected:
    void TearDown() override { rt::SetCodePage(437); }
};

TEST_F(GlyphsTest, ComposedDecomposedAndBestFitCharacters) {
    for (unsigned page : {437u, 850u}) {
        ASSERT_TRUE(rt::SetCodePage(page));
        host::Glyphs glyphs;
        for (int pass = 0; pass < 2; pass++) { // the second from the cache
            for (const Case& c : kCases) {
                std::vector<uint32_t> chars = c.Chars;
                chars.push_back(0);
                WCHAR expected = page == 437 ? c.In437 : c.In850;
                WCHAR got = glyphs.Convert(chars.data());
                EXPECT_EQ(got, expected) << "code page " << page << ", " << Hex(c.Chars[0])
                                         << (c.Chars.size() > 1 ? " + " + Hex(c.Chars[1]) : "")
                                         << " gave " << Hex(got) << " pass " << pass;
            }
        }
    }
}

// Whatever comes out is a character the page has: the driver never needs to
// put in its default character for a stand-in.
TEST_F(GlyphsTest, EveryResultIsInThePage) {
    for (unsigned page : {437u, 850u}) {
        ASSERT_TRUE(rt::SetCodePage(page));
        host::Glyphs glyphs;
        std::vector<WCHAR> bytes;
        for (unsigned b = 0; b < 256; b++)
            bytes.push_back(rt::ByteToWide((UCHAR)b));
        for (uint32_t c = 0x20; c < 0x3000; c++) {
            WCHAR got = glyphs.Convert(c);
            EXPECT_NE(std::find(bytes.begin(), bytes.end(), got), bytes.end())
                << "code page " << page << ": " << Hex(c) << " gave " << Hex(got);
            if (HasFailure())
                return;
        }
    }
}

// wdhost's --codepage: a replay for an xterm-like terminal shows the page's
// own character or its stand-in, as UTF-8.
TEST(GlyphsHostTest, TheCodePageOptionChoosesTheCharacters) {
    std::string trace = "/tmp/wdhost-glyphs-" + std::to_string(getpid());
    std::string out = trace + ".out";
    FILE* f = fopen(trace.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("a\xcc\x83|o\xcc\x81|\xe2\x80\x94|\xe2\x95\x92\r\n", f); // ã|ó|—|╒
    fclose(f);
    struct Case {
        const char* Page;
        const char* Shown;
    };
    const Case cases[] = {
        {"437", "a|\xc3\xb3|-|\xe2\x95\x92"},
        {"850", "\xc3\xa3|\xc3\xb3|-|\xe2\x94\x8c"},
    };
    for (const Case& c : cases) {
        std::string command = std::string(WDHOST_PATH) + " --driver " + WDVT420_PATH +
                              " --terminal xterm --codepage " + c.Page + " --replay " + trace +
                              " --output " + out;
        ASSERT_EQ(system(command.c_str()), 0) << command;
        FILE* in = fopen(out.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::string bytes;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;)
            bytes.append(buffer, n);
        fclose(in);
        EXPECT_NE(bytes.find(c.Shown), std::string::npos) << "code page " << c.Page;
    }
    unlink(trace.c_str());
    unlink(out.c_str());
}

} // namespace
