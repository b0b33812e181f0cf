// The telnet side of TCP sessions: what a client sends, cut into reads at
// every point, comes out as its data bytes with the commands and
// negotiation stripped, the answers owed and the window size it told; data
// going out has 0xFF doubled.
#include "host/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::string input;
    std::string data;               // what the session gets
    std::string replies;            // what goes back to the client
    unsigned columns = 0, rows = 0; // the last window size told; 0: none
};

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += char(v);
    return s;
}

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"raw client", "ls -l\r\n\x01\x7f", "ls -l\r\n\x01\x7f", ""},
        {"answers to the offer", Bytes({255, 253, 1, 255, 253, 3, 255, 251, 31}) + "a", "a", ""},
        {"window size", Bytes({255, 250, 31, 0, 100, 0, 30, 255, 240}) + "x", "x", "", 100, 30},
        {"window size with a doubled 255 and a change",
         Bytes({255, 250, 31, 0, 255, 255, 0, 50, 255, 240}) + "y" +
             Bytes({255, 250, 31, 0, 80, 0, 24, 255, 240}),
         "y", "", 80, 24},
        {"options not offered are refused once",
         Bytes({255, 251, 24, 255, 253, 5, 255, 251, 24, 255, 253, 5}), "",
         Bytes({255, 254, 24, 255, 252, 5})},
        {"refusals need no answer", Bytes({255, 252, 31, 255, 254, 1}) + "z", "z", ""},
        {"Enter as CR NUL and CR LF once telnet is spoken",
         Bytes({255, 253, 1}) + "a\r" + Bytes({0}) + "b\r\nc\r", "a\rb\rc\r", ""},
        {"a data 255 and other commands", Bytes({255, 253, 1, 255, 255, 255, 241, 255, 249}) + "q",
         "\xff"
         "q",
         ""},
        {"an unknown subnegotiation is skipped",
         Bytes({255, 250, 24, 0, 'x', 't', 'e', 'r', 'm', 255, 240}) + "ok", "ok", ""},
    };
    return cases;
}

TEST(Telnet, InputIsStrippedAndAnsweredWhereverItIsCut) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        for (size_t cut = 0; cut <= c.input.size(); cut++) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            host::TelnetParser parser;
            std::string data, replies;
            const auto* p = reinterpret_cast<const uint8_t*>(c.input.data());
            parser.Feed(p, cut, data, replies);
            unsigned columns = 0, rows = 0, c2, r2;
            if (parser.TakeWindowSize(c2, r2))
                columns = c2, rows = r2;
            parser.Feed(p + cut, c.input.size() - cut, data, replies);
            if (parser.TakeWindowSize(c2, r2))
                columns = c2, rows = r2;
            EXPECT_EQ(data, c.data);
            EXPECT_EQ(replies, c.replies);
            EXPECT_EQ(columns, c.columns);
            EXPECT_EQ(rows, c.rows);
            EXPECT_FALSE(parser.TakeWindowSize(c2, r2)) << "told twice";
        }
    }
}

TEST(Telnet, OutputDoublesOnly255) {
    const std::string in = "a\xff"
                           "b\xff\xff";
    std::string out;
    host::TelnetParser::Escape(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
    EXPECT_EQ(out, "a\xff\xff"
                   "b\xff\xff\xff\xff");
}

} // namespace
