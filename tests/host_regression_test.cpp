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
    EXPECT_EQ(Replay(fuzz::CastInput, "{\"version\":2,\"width\":8,\"height\":4}\n[1,\"\\r\",\"\"]\n"), "");
    EXPECT_EQ(Replay(fuzz::CastInput, "{\"version\":2,\"width\":8,\"height\":4}\n[1,\"\\\"\",\"x\"]\n"), "");
    EXPECT_EQ(host::CastWriter::EventLine(1000000, '\r', ""), "[1.000000, \"\\r\", \"\"]\n");
}

} // namespace
