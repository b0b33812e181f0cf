// Renditions on modern terminals: the driver's SGR (from the VT420's
// attribute tables) with bold turned around, through the helper, the
// pass-through adapter and the rewriting stage; the VT420's own bytes stay.
#include "host/adapter.h"
#include "host/modern_sgr.h"
#include "host/rewriter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct SgrCase {
    const char* driver; // the parameters the driver sends
    const char* modern; // what a modern terminal gets
};

constexpr SgrCase kCases[] = {
    {"", "0;1"}, // reset: bright text
    {"0", "0;1"},
    {"1", "22"}, // the VT420's bold: normal text
    {"22", "1"},
    {"0;1;7", "0;1;22;7"}, // reverse normal text
    {"4;24;5;25;7;27", "4;24;5;25;7;27"},
    {"38;5;1;1", "38;5;1;22"}, // an extended colour's arguments stay
};

TEST(ModernSgr, BoldIsTurnedAroundAndNothingElse) {
    for (const SgrCase& c : kCases) {
        SCOPED_TRACE(c.driver);
        std::string out;
        ASSERT_TRUE(host::AppendBrightBoldSgr(c.driver, out));
        EXPECT_EQ(out, std::string("\x1b[") + c.modern + "m");
    }
    std::string out;
    EXPECT_FALSE(host::AppendBrightBoldSgr("?1", out));
    EXPECT_FALSE(host::AppendBrightBoldSgr("1:2", out));
    EXPECT_EQ(out, "");
}

TEST(ModernSgr, TheAdapterTurnsBoldAroundOnlyWhenAsked) {
    const std::string driver = "\x1b[0mA\x1b[1mB\x1b[22mC\x1b[?25h\x1b[2J";
    host::OutputAdapter plain, modern;
    modern.ShowBrightAsBold(true);
    std::string outPlain, outModern;
    // Cut inside a sequence, as buffers are.
    for (size_t i = 0; i < driver.size(); i++) {
        plain.Rewrite(reinterpret_cast<const uint8_t*>(&driver[i]), 1, outPlain);
        modern.Rewrite(reinterpret_cast<const uint8_t*>(&driver[i]), 1, outModern);
    }
    EXPECT_EQ(outPlain, driver);
    EXPECT_EQ(outModern, "\x1b[0;1mA\x1b[22mB\x1b[1mC\x1b[?25h\x1b[2J");
}

TEST(ModernSgr, TheRewriterWritesOutCellsInTheTurnedRendition) {
    host::RewriterOptions options;
    options.fBrightBold = true;
    host::Rewriter rewriter(24, 80, options);
    // Normal text, then a fill of bright text: the fill's row comes out
    // bold, the plain text not.
    std::string out = rewriter.Filter("\x1b[2J\x1b[H\x1b[1mab\x1b[0m\x1b[88;2;1;2;3$x");
    EXPECT_NE(out.find("\x1b[22mab"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[0;1m\x1b[2HXXX"), std::string::npos) << out;
}

} // namespace
