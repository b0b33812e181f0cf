// What an idle console holds: cells only for the rows that show something,
// on the live screen and in the record the driver reads, no alternate page
// once the program has left it; and the heap a console and a rewriting stage
// of one prompt cost, measured with the C allocator's own statistics.
#include "host/console.h"
#include "host/rewriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct NullSink : host::ConsoleSink {
    NTSTATUS WriteRegion(WDWRITEREGION&) override { return STATUS_SUCCESS; }
    NTSTATUS Scroll(WDSCROLL&) override { return STATUS_SUCCESS; }
    NTSTATUS Beep(WDBEEP&) override { return STATUS_SUCCESS; }
    NTSTATUS SetInformation(WDSETINFORMATION&) override { return STATUS_SUCCESS; }
};

void Feed(host::Console& console, const std::string& bytes) {
    console.Write(bytes.data(), bytes.size());
    NullSink sink;
    ASSERT_EQ(console.Update(sink), STATUS_SUCCESS);
}

std::string RecordText(const host::Console& console, unsigned y) {
    const SCREENROW& row = console.RecordRow(y);
    std::string text;
    for (unsigned x = 0; x < console.PageColumns(); x++)
        text += (char)row.pChars[x];
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

TEST(ConsoleMemory, OnlyRowsThatShowSomethingHoldCells) {
    host::Console console(80, 24);
    Feed(console, "idle\r\n$ ");
    EXPECT_EQ(console.LiveCellCount(), 2u * 80u);
    EXPECT_EQ(console.RecordCellCount(), 2u * 80u);
    // A blank row of the record is whole for the driver: spaces in one run
    // of the blank attribute, no extents.
    const SCREENROW& blank = console.RecordRow(5);
    ASSERT_EQ(blank.RunCount, 1);
    EXPECT_EQ(blank.pRuns[0].Length, 80);
    EXPECT_EQ(blank.pRuns[0].Attribute, host::kBlankAttribute);
    EXPECT_EQ(blank.Left, 0);
    EXPECT_EQ(blank.Right, 0);
    EXPECT_EQ(RecordText(console, 5), "");

    // A full-screen program on the alternate page, then back.
    std::string page = "\x1b[?1049h\x1b[H";
    for (int y = 0; y < 24; y++)
        page += "\x1b[" + std::to_string(y + 1) + ";1H\x1b[44mrow " + std::to_string(y);
    Feed(console, page);
    EXPECT_EQ(console.LiveCellCount(), 2u * 80u + 24u * 80u);
    EXPECT_EQ(console.RecordCellCount(), 24u * 80u);
    Feed(console, "\x1b[m\x1b[?1049l");
    EXPECT_EQ(console.LiveCellCount(), 2u * 80u) << "the alternate page is gone";
    EXPECT_EQ(console.RecordCellCount(), 2u * 80u);
    EXPECT_EQ(RecordText(console, 0), "idle");
    EXPECT_EQ(RecordText(console, 1), "$");

    // A cleared screen holds nothing; a row cleared in a colour is kept.
    Feed(console, "\x1b[2J");
    EXPECT_EQ(console.LiveCellCount(), 0u);
    EXPECT_EQ(console.RecordCellCount(), 0u);
    Feed(console, "\x1b[3;1H\x1b[41m\x1b[K\x1b[m");
    EXPECT_EQ(console.LiveCellCount(), 80u);
    EXPECT_EQ(console.RecordCellCount(), 80u);
    EXPECT_EQ(console.RecordRow(2).Right, 80);
}

// The heap in use, when the allocator is the C library's own (a sanitizer's
// answers nothing useful).
bool HeapInUse(size_t& bytes) {
    struct mallinfo2 before = mallinfo2();
    // Kept where the compiler cannot drop the allocation.
    void* volatile probe = malloc(4096);
    struct mallinfo2 after = mallinfo2();
    free(probe);
    bytes = before.uordblks + before.hblkhd;
    return after.uordblks + after.hblkhd >= bytes + 4096;
}

// The heap each of count objects that make() returns holds; false when the
// allocator keeps no statistics.
template <typename Make> bool HeapOfEach(int count, Make make, size_t& each) {
    size_t before = 0, after = 0;
    std::vector<decltype(make())> kept;
    kept.reserve((size_t)count);
    if (!HeapInUse(before))
        return false;
    for (int i = 0; i < count; i++)
        kept.push_back(make());
    if (!HeapInUse(after))
        return false;
    each = (after - before) / (size_t)count;
    return true;
}

TEST(ConsoleMemory, AConsoleOfOnePromptCostsFewKilobytes) {
    size_t each = 0;
    if (!HeapOfEach(
            32,
            [] {
                auto console = std::make_unique<host::Console>(80, 24);
                Feed(*console, "idle\r\n$ ");
                return console;
            },
            each))
        GTEST_SKIP() << "the allocator keeps no statistics";
    // A console of full pages held 26 KiB; one of its prompt rows about 6.
    EXPECT_LT(each, 12u * 1024u);
}

// The rewriting stage keeps two screens; rows of blanks hold no cells.
TEST(ConsoleMemory, ARewritingStageOfOnePromptCostsFewKilobytes) {
    size_t each = 0;
    if (!HeapOfEach(
            32,
            [] {
                auto stage = std::make_unique<host::Rewriter>(24, 80);
                EXPECT_NE(stage->Filter("\x1b[H\x1b[2Jidle\r\n$ ").find("idle"), std::string::npos);
                return stage;
            },
            each))
        GTEST_SKIP() << "the allocator keeps no statistics";
    // Two full screens of cells were 15 KiB.
    EXPECT_LT(each, 8u * 1024u);
}

} // namespace
