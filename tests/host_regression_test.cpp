// Inputs that the fuzz targets of the session host's parsers found, each cut
// down to the smallest that showed the fault, replayed as plain tests.
#include "fuzz/host_inputs.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

std::string Replay(std::string (*pTarget)(const uint8_t*, size_t), std::string_view Input) {
    return pTarget(reinterpret_cast<const uint8_t*>(Input.data()), Input.size());
}

// An event whose one-letter code is a control character (or a quote) is
// read; the writer put the code out unescaped, so that the host refused the
// line it had written itself.
TEST(FoundInHost, EventCodesThatNeedEscapingSurviveBeingWrittenAgain) {
    EXPECT_EQ(
        Replay(fuzz::CastInput, "{\"version\":2,\"width\":8,\"height\":4}\n[1,\"\\r\",\"\"]\n"),
        "");
    EXPECT_EQ(
        Replay(fuzz::CastInput, "{\"version\":2,\"width\":8,\"height\":4}\n[1,\"\\\"\",\"x\"]\n"),
        "");
    EXPECT_EQ(host::CastWriter::EventLine(1000000, '\r', ""), "[1.000000, \"\\r\", \"\"]\n");
}

// Overlong UTF-8 forms of control characters typed Ctrl+C, Escape, Enter and
// Ctrl+Space; the first byte of each input cuts it into reads of one byte.
TEST(FoundInHost, OverlongFormsOfControlsTypeNoControlKey) {
    for (std::string_view Input : {"\x00\xc0\x83", "\x00\xc0\x9b", "\x00\xc0\x8d", "\x00\xc0\x80",
                                   "\x00\xe0\x80\x83", "\x00\xf0\x80\x80\x9b"})
        EXPECT_EQ(Replay(fuzz::AdapterInput, Input), "");
}

} // namespace
