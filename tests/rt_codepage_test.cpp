// Wide characters to code page bytes, the default character, and the glyphs
// bytes show.
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Checks the runtime's conversion from wide characters to code page bytes and the reverse lookup
// of the glyph a byte shows. The current page is state shared by the whole runtime, so a test
// selects its page before converting, and the fixture puts 437 back afterwards. Conversions that
// test whole strings go through one helper that surrounds the call with guard bytes, and byte runs
// are compared as hex text so that a mismatch is readable. The first tests use hand-picked
// characters and limits; the last two sweep all 256 bytes and all 65536 wide values on each of the
// three pages.
std::string Hex(const std::vector<UCHAR>& bytes) {
    std::string out;
    char cell[8];
    for (UCHAR b : bytes) {
        std::snprintf(cell, sizeof cell, "%s%02X", out.empty() ? "" : " ", b);
        out += cell;
    }
    return out;
}

// The buffer is four bytes longer than the limit given to the call, so a write past the limit
// changes an 0xEE. The result keeps its full length whatever was converted; callers cut it with
// the written count. The input length goes in as bytes, two for each wide character.
std::vector<UCHAR> Convert(const std::u16string& text, ULONG outMax, ULONG* pWritten,
                           NTSTATUS* pStatus) {
    std::vector<UCHAR> out(outMax + 4, 0xEE); // guard bytes past the end
    *pStatus = RtlUnicodeToMultiByteN(reinterpret_cast<PCHAR>(out.data()), outMax, pWritten,
                                      reinterpret_cast<PCWCH>(text.data()),
                                      ULONG(text.size() * sizeof(WCHAR)));
    return out;
}

class CodePageTest : public ::testing::Test {
  protected:
    // Without this the page chosen by one test would carry into the next, and the test that
    // expects 437 at its start would depend on the order of the run.
    void TearDown() override { ASSERT_TRUE(rt::SetCodePage(437)); }
};

struct PageCase {
    unsigned page;
    std::u16string text;
    std::vector<UCHAR> bytes;
};

TEST_F(CodePageTest, KeyCharactersOfEachPage) {
    // A character the page lacks becomes one '?', and so does a lone surrogate: the five units of
    // the second case give five '?'. The U+0000 in the last two cases is appended separately
    // because the string constructor stops at the first null of a literal.
    const PageCase cases[] = {
        // é ü Ä, box drawing ─ │ ┌ ┘ ═ █, ß, control glyphs ☺ ⌂, then what 437 lacks
        {437,
         u"éüÄ─│┌┘═█ß☺⌂",
         {0x82, 0x81, 0x8E, 0xC4, 0xB3, 0xDA, 0xD9, 0xCD, 0xDB, 0xE1, 0x01, 0x7F}},
        {437, u"€ØŠ\uFFFD\xD800", {'?', '?', '?', '?', '?'}},
        // 850 keeps é ü and the single box lines, trades greek for Western letters
        {850, u"éü─│┌ØÁ¶§", {0x82, 0x81, 0xC4, 0xB3, 0xDA, 0x9D, 0xB5, 0xF4, 0xF5}},
        {850, u"€α═╗", {'?', '?', 0xCD, 0xBB}},
        // 1252: € and the Windows punctuation, Latin-1 above; no box drawing or glyphs
        {1252, u"€éüŠ—…", {0x80, 0xE9, 0xFC, 0x8A, 0x97, 0x85}},
        {1252, u"─│┌☺⌂α", {'?', '?', '?', '?', '?', '?'}},
        // ASCII and controls are themselves everywhere; U+0000 is byte 0
        {437, std::u16string(u"A~\x01\x1b\x7f") + u'\0', {'A', '~', 0x01, 0x1B, 0x7F, 0x00}},
        {1252, std::u16string(u"A~\x01\x1b\x7f") + u'\0', {'A', '~', 0x01, 0x1B, 0x7F, 0x00}},
    };
    for (const PageCase& c : cases) {
        ASSERT_TRUE(rt::SetCodePage(c.page));
        ULONG written = 0;
        NTSTATUS status;
        // The limit equals the number of wide characters, which is exactly enough at one byte
        // each, so success also shows that a full buffer is not taken for overflow.
        std::vector<UCHAR> out = Convert(c.text, ULONG(c.text.size()), &written, &status);
        std::vector<UCHAR> got(out.begin(), out.begin() + written);
        EXPECT_EQ(status, STATUS_SUCCESS) << "page " << c.page;
        EXPECT_EQ(Hex(got), Hex(c.bytes)) << "page " << c.page;
        // The cut starts at the limit, not at the written count, so just the four guard bytes are
        // compared.
        EXPECT_EQ(Hex({out.begin() + c.text.size(), out.end()}), "EE EE EE EE")
            << "page " << c.page << ": nothing written past the end";
    }
}

TEST_F(CodePageTest, DefaultPageIs437AndUnknownPagesAreRefused) {
    EXPECT_EQ(rt::CodePage(), 437u);
    EXPECT_EQ(rt::DefaultChar(), '?');
    // A refused page must leave the current one in force, which is why 437 is read again after
    // both refusals.
    EXPECT_FALSE(rt::SetCodePage(65001));
    EXPECT_FALSE(rt::SetCodePage(0));
    EXPECT_EQ(rt::CodePage(), 437u);
    ASSERT_TRUE(rt::SetCodePage(1252));
    EXPECT_EQ(rt::CodePage(), 1252u);
}

TEST_F(CodePageTest, ShortOutputWritesWhatFitsAndSaysOverflow) {
    ULONG written = 99;
    NTSTATUS status;
    // Four characters into two bytes: é and ─ are stored as 82 C4, x and ☺ are dropped, and the
    // four guards stay EE. Overflow still reports the count of bytes stored.
    std::vector<UCHAR> out = Convert(u"é─x☺", 2, &written, &status);
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(Hex({out.begin(), out.begin() + 6}), "82 C4 EE EE EE EE");

    // No room is not an overflow when there is nothing to convert.
    out = Convert(u"", 0, &written, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(written, 0u);

    // The byte count is optional; an odd trailing input byte is no character.
    std::u16string text = u"ab";
    // Three input bytes hold one whole character and half of the next. Only 'a' is converted, and
    // it fits the one byte allowed; had the half counted as a character, the status would be
    // overflow.
    UCHAR one[2] = {0xEE, 0xEE};
    EXPECT_EQ(RtlUnicodeToMultiByteN(reinterpret_cast<PCHAR>(one), 2, nullptr,
                                     reinterpret_cast<PCWCH>(text.data()), 3),
              STATUS_SUCCESS);
    EXPECT_EQ(Hex({one, one + 2}), "61 EE");
}

TEST_F(CodePageTest, MissingBuffersAreRefused) {
    // Starts at a value other than 0 so that the check shows the refused call stored the 0 itself.
    ULONG written = 7;
    const WCHAR text[] = {'a'};
    EXPECT_EQ(RtlUnicodeToMultiByteN(nullptr, 4, &written, text, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(written, 0u);
    CHAR out[4];
    EXPECT_EQ(RtlUnicodeToMultiByteN(out, 4, &written, nullptr, 2), STATUS_INVALID_PARAMETER);
}

TEST_F(CodePageTest, GlyphsOfBytes) {
    struct GlyphCase {
        unsigned page;
        UCHAR byte;
        char16_t wide;
    };
    // Pages 437 and 850 show pictures for control bytes, so 0x01 is ☺, while 1252 gives the
    // control code itself. A byte with no character in 1252, such as 0x81, also shows as its own
    // value.
    const GlyphCase cases[] = {
        {437, 0x00, 0x0000},  {437, 0x01, u'☺'},    {437, 0x03, u'♥'},  {437, 0x0A, u'◙'},
        {437, 0x1B, u'←'},    {437, 0x1F, u'▼'},    {437, 0x20, u' '},  {437, 0x7F, u'⌂'},
        {437, 0x82, u'é'},    {437, 0xB3, u'│'},    {437, 0xC4, u'─'},  {437, 0xDA, u'┌'},
        {437, 0xE0, u'α'},    {437, 0xFF, 0x00A0},  {850, 0x01, u'☺'},  {850, 0x7F, u'⌂'},
        {850, 0x9D, u'Ø'},    {850, 0xC4, u'─'},    {850, 0xD5, u'ı'},  {850, 0xF4, u'¶'},
        {1252, 0x01, 0x0001}, {1252, 0x7F, 0x007F}, {1252, 0x80, u'€'}, {1252, 0x81, 0x0081},
        {1252, 0x9F, u'Ÿ'},   {1252, 0xE9, u'é'},
    };
    for (const GlyphCase& c : cases) {
        ASSERT_TRUE(rt::SetCodePage(c.page));
        EXPECT_EQ(unsigned(rt::ByteToWide(c.byte)), unsigned(c.wide))
            << "page " << c.page << " byte " << unsigned(c.byte);
    }
}

TEST_F(CodePageTest, EveryByteSurvivesTheRoundTrip) {
    // What a byte shows converts back to that byte, except where a control
    // glyph is also a character of the page itself (¶ § in 850).
    for (unsigned page : {437u, 850u, 1252u}) {
        ASSERT_TRUE(rt::SetCodePage(page));
        std::u16string shown;
        for (unsigned b = 0; b < 256; ++b)
            shown += char16_t(rt::ByteToWide(UCHAR(b)));
        ULONG written = 0;
        NTSTATUS status;
        std::vector<UCHAR> out = Convert(shown, 256, &written, &status);
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(written, 256u);
        for (unsigned b = 0; b < 256; ++b) {
            // In 850 bytes 0x14 and 0xF4 both show ¶, and 0x15 and 0xF5 both show §. Conversion
            // picks the high byte, so the two low ones do not come back; in 437 the same low bytes
            // do.
            unsigned expected = b;
            if (page == 850 && b == 0x14)
                expected = 0xF4;
            if (page == 850 && b == 0x15)
                expected = 0xF5;
            EXPECT_EQ(unsigned(out[b]), expected) << "page " << page << " byte " << b;
        }
    }
}

TEST_F(CodePageTest, NothingOutsideThePageMapsToAByteByAccident) {
    // Every wide character the page does not show becomes the default
    // character; the others become the byte that shows them.
    for (unsigned page : {437u, 850u, 1252u}) {
        ASSERT_TRUE(rt::SetCodePage(page));
        // The expected result for each wide character, built by inverting the glyph lookup; -1
        // means that no byte shows it. When two bytes show the same character the lower one is
        // kept, which is wrong for ¶ and § in 850 and is corrected in the loop below.
        std::vector<int> byteOf(0x10000, -1);
        for (unsigned b = 0; b < 256; ++b)
            if (byteOf[rt::ByteToWide(UCHAR(b))] < 0)
                byteOf[rt::ByteToWide(UCHAR(b))] = int(b);
        // The glyph lookup alone would miss these on 437 and 850, where the low bytes show
        // pictures. There both U+0001 and ☺ must give byte 0x01, and both U+007F and ⌂ must give
        // 0x7F.
        for (unsigned c = 0; c < 0x80; ++c)
            byteOf[c] = int(c); // ASCII and the controls are themselves
        size_t wrong = 0;
        for (unsigned w = 0; w < 0x10000; ++w) {
            WCHAR in = WCHAR(w);
            CHAR out = 0;
            ASSERT_EQ(RtlUnicodeToMultiByteN(&out, 1, nullptr, &in, 2), STATUS_SUCCESS);
            int expected = byteOf[w] >= 0 ? byteOf[w] : '?';
            if (page == 850 && (w == 0xB6 || w == 0xA7))
                expected = w == 0xB6 ? 0xF4 : 0xF5;
            // The cast keeps bytes from 0x80 up from comparing as negative where CHAR is signed.
            // Each mismatch is counted, but just the first ten are printed, so a broken table does
            // not flood the output.
            if (UCHAR(out) != expected && wrong++ < 10)
                ADD_FAILURE() << "page " << page << " U+" << std::hex << w << " gave 0x"
                              << unsigned(UCHAR(out)) << ", expected 0x" << expected;
        }
        EXPECT_EQ(wrong, 0u) << "page " << page;
    }
}

} // namespace
