// The trace channel (masks, capture, the WD_TRACE setting) and the assertion
// routine (report, count, texts).
#include "rt/rt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// POSIX leaves the declaration of this variable to the program. The spawn test walks it to build
// the environment of its child.
extern char** environ;

namespace {

using Lines = std::vector<std::string>;

// Gives each test an empty capture buffer and puts the mask of class 4 back afterwards. Class 7 is
// set to 0 instead of being restored, so a test that touches a further class has to clean up after
// itself.
class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedMask = rt::TraceMask(4);
        rt::CaptureTrace(true);
        rt::ClearCapturedTrace();
    }
    void TearDown() override {
        rt::CaptureTrace(false);
        rt::ClearCapturedTrace();
        rt::SetTraceMask(4, savedMask);
        rt::SetTraceMask(7, 0);
    }
    ULONG savedMask = 0;
};

TEST_F(TraceTest, OnlyEnabledFlagsOfTheClassAreEmitted) {
    // 0x21 is 0x20 + 0x1, so calls with flag 0x1 or 0x20 are expected in the capture and the one
    // with 0x2 is not. The value 0xFFFFFFFF contains the enabled bits too, which is why an error
    // line shows under this mask.
    rt::SetTraceMask(4, 0x21);
    EXPECT_EQ(rt::TraceMask(4), 0x21u);
    DbgTrace(4, 0x1, "WdOpen: success\n");
    DbgTrace(4, 0x2, "WdCancelIo\n");        // flag off
    DbgTrace(7, 0x1, "other class %d\n", 1); // class off
    DbgTrace(4, 0x20, "AppendAttribute: 0x%02x (0x%02x)\n", 0x7, 0x70);
    DbgTrace(4, 0xFFFFFFFF, "WdOpen: Status=0x%x\n", 0xC0000017u); // errors show with any flag
    DbgTrace(40, 0x1, "class out of range\n");
    EXPECT_EQ(rt::CapturedTrace(), (Lines{"WdOpen: success\n", "AppendAttribute: 0x07 (0x70)\n",
                                          "WdOpen: Status=0xc0000017\n"}));
}

TEST_F(TraceTest, EnabledAnswersPerClassAndFlag) {
    rt::SetTraceMask(4, 0x10000);
    rt::SetTraceMask(7, 0x4);
    // One shared bit is enough: 0x10001 counts as enabled under mask 0x10000 although its low bit
    // is off. Class 5 gets no mask here and stays silent even for 0xFFFFFFFF, and class 1000 has
    // to answer false like any other class that is off.
    struct Case {
        ULONG cls, flags;
        bool enabled;
    } cases[] = {
        {4, 0x10000, true}, {4, 0x1, false},     {4, 0xFFFFFFFF, true},  {4, 0x10001, true},
        {7, 0x4, true},     {7, 0x10000, false}, {5, 0xFFFFFFFF, false}, {1000, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DbgTraceEnabled(c.cls, c.flags) != 0, c.enabled)
            << "class " << c.cls << " flags 0x" << std::hex << c.flags;
    // With no bit set in the mask even 0xFFFFFFFF has nothing to match, so this is the one setting
    // that hides errors.
    rt::SetTraceMask(4, 0);
    EXPECT_FALSE(DbgTraceEnabled(4, 0xFFFFFFFF)) << "mask 0 silences errors too";
}

TEST_F(TraceTest, LongLinesAreFormattedWhole) {
    rt::SetTraceMask(4, 0x1);
    // The formatted line is 3006 characters long: 3000 of text, two brackets, a space, two digits
    // and the newline. A formatter that cuts at a fixed buffer size would lose the tail, which the
    // exact comparison notices.
    std::string big(3000, 'x');
    DbgTrace(4, 0x1, "[%s] %u\n", big.c_str(), 42u);
    EXPECT_EQ(rt::CapturedTrace(), Lines{"[" + big + "] 42\n"});
    rt::ClearCapturedTrace();
    EXPECT_TRUE(rt::CapturedTrace().empty());
}

// The setting is read when the library loads, so it is checked in a child
// process started with it.
TEST(TraceSetting, EnvironmentSetsTheDriverClassAtLoad) {
    // Both sides are text, and the expected one is decimal: 0x35 is 3 * 16 + 5 = 53. Hexadecimal
    // and decimal settings are both accepted, and one that is no number leaves the mask at 0.
    struct Case {
        const char* setting;
        const char* expected;
    } cases[] = {{"0x35", "53"}, {"17", "17"}, {"0xffffffff", "4294967295"}, {"junk", "0"}};
    for (const Case& c : cases) {
        std::string trace = std::string("WD_TRACE=") + c.setting;
        std::string expect = std::string("RT_TRACE_EXPECT=") + c.expected;
        std::vector<char*> env;
        // Entries of either name are dropped before the new ones go in, since with duplicates it
        // would be unclear which one the child reads. Searching backwards from position 0 can
        // match only at the start, so this is a prefix test.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("WD_TRACE=", 0) != 0 &&
                std::string(*e).rfind("RT_TRACE_EXPECT=", 0) != 0)
                env.push_back(*e);
        // The array stores bare pointers into the two strings, so both must stay alive and
        // unchanged until the spawn has returned.
        env.push_back(trace.data());
        env.push_back(expect.data());
        env.push_back(nullptr);
        std::string filter = "--gtest_filter=TraceSetting.ChildReportsMask";
        // The link is resolved in the new process before it loads another image, so it still names
        // this test program. The filter then limits the child to the one test that reports the
        // mask.
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter.data(), nullptr};
        pid_t pid;
        // The return value is itself the error number, so 0 is the success case and errno plays no
        // part.
        ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The exit code means something only after a normal exit, hence the order of the two
        // checks; a child killed by a signal fails here. A skipped test also exits with 0, so
        // RT_TRACE_EXPECT has to reach the child for this result to say anything about the mask.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "WD_TRACE=" << c.setting;
    }
}

TEST(TraceSetting, ChildReportsMask) {
    const char* expected = std::getenv("RT_TRACE_EXPECT");
    if (expected == nullptr)
        GTEST_SKIP() << "runs only as the child of EnvironmentSetsTheDriverClassAtLoad";
    // Comparing text avoids parsing the expectation, and the unsigned mask prints 0xffffffff as
    // 4294967295 and not as -1.
    EXPECT_EQ(std::to_string(rt::TraceMask(4)), expected);
}

// Starts each test with a count of zero and no output on stderr. TearDown also undoes the trace
// settings, because one test switches capture on and a failed ASSERT would leave its body before
// any cleanup written there.
class AssertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rt::ResetAssertionCount();
        rt::QuietAssertions(true);
    }
    void TearDown() override {
        rt::ResetAssertionCount();
        rt::QuietAssertions(false);
        rt::CaptureTrace(false);
        rt::ClearCapturedTrace();
        rt::SetTraceMask(4, 0);
    }
};

TEST_F(AssertTest, CountsAndKeepsTheExpressionTexts) {
    RtlAssert((PVOID) "pVideoMode", (PVOID) "wdapi.cpp", 12, nullptr);
    RtlAssert((PVOID) "GetCurrentThreadId() == (DWORD)(pWd->pIoCritSec)->OwningThread",
              (PVOID) "buffer.cpp", 99, (PCHAR) "lock");
    EXPECT_EQ(rt::AssertionCount(), 2u);
    // Only the expression is kept, in call order; the file name, the line and the optional message
    // "lock" do not appear in the list.
    EXPECT_EQ(
        rt::AssertionTexts(),
        (Lines{"pVideoMode", "GetCurrentThreadId() == (DWORD)(pWd->pIoCritSec)->OwningThread"}));
    rt::ResetAssertionCount();
    EXPECT_EQ(rt::AssertionCount(), 0u);
    EXPECT_TRUE(rt::AssertionTexts().empty());
}

// A check that fails on every call keeps only the first texts; every
// failure is still counted.
TEST_F(AssertTest, KeepsABoundedNumberOfTextsAndCountsTheRest) {
    const size_t Total = rt::kAssertionTextLimit + 1000;
    for (size_t i = 0; i < Total; i++) {
        // This string is gone at the end of each round, so the routine must copy the text. Keeping
        // the pointer would make the later comparisons read freed memory.
        std::string Text = "check " + std::to_string(i);
        RtlAssert((PVOID)Text.c_str(), (PVOID) "buffer.cpp", 7, nullptr);
    }
    EXPECT_EQ(rt::AssertionCount(), Total);
    Lines Texts = rt::AssertionTexts();
    // An ASSERT, because front() and back() below need a list that is not empty. The kept texts
    // are the oldest: numbers 0 to limit - 1, while the last 1000 add to the count alone.
    ASSERT_EQ(Texts.size(), rt::kAssertionTextLimit);
    EXPECT_EQ(Texts.front(), "check 0");
    EXPECT_EQ(Texts.back(), "check " + std::to_string(rt::kAssertionTextLimit - 1));

    // The list is full at this point, so the reset must also make room again; otherwise the next
    // text would be dropped.
    rt::ResetAssertionCount();
    RtlAssert((PVOID) "after the reset", (PVOID) "buffer.cpp", 8, nullptr);
    EXPECT_EQ(rt::AssertionTexts(), Lines{"after the reset"});
}

TEST_F(AssertTest, ReportsOnStderrUnlessQuiet) {
    rt::QuietAssertions(false);
    ::testing::internal::CaptureStderr();
    RtlAssert((PVOID) "x < 3", (PVOID) "text.cpp", 41, nullptr);
    std::string loud = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(loud.find("x < 3"), std::string::npos) << loud;
    EXPECT_NE(loud.find("text.cpp"), std::string::npos) << loud;
    EXPECT_NE(loud.find("41"), std::string::npos) << loud;

    // Being quiet silences the report and nothing else: the second failure still raises the count
    // to 2.
    rt::QuietAssertions(true);
    ::testing::internal::CaptureStderr();
    RtlAssert((PVOID) "y", (PVOID) "text.cpp", 42, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rt::AssertionCount(), 2u);
}

TEST_F(AssertTest, ReportsOnTheTraceAsAnError) {
    // The fixture has stderr quiet, so this also shows that the trace report does not depend on
    // that switch. A mask with a single bit is enough because the report goes out as an error.
    rt::SetTraceMask(4, 0x1);
    rt::CaptureTrace(true);
    rt::ClearCapturedTrace();
    RtlAssert((PVOID) "pWd->OutBufAvailCount > 0", (PVOID) "buffer.cpp", 7, nullptr);
    Lines lines = rt::CapturedTrace();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("pWd->OutBufAvailCount > 0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("buffer.cpp"), std::string::npos) << lines[0];
}

} // namespace
