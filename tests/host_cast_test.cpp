// Recorded sessions: parsing casts and raw files, errors that name the line,
// and the writer's lines reading back as what was written.
#include "host/cast.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using host::Cast;
using host::CastEvent;
using host::CastWriter;
using host::ParseTrace;

namespace {

const char kHeader[] = "{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": 1700000000, "
                       "\"env\": {\"TERM\": \"xterm-256color\", \"SHELL\": \"/bin/bash\"}}\n";

TEST(CastParse, EventsKeepTimeCodeDataAndLine) {
    std::string text =
        std::string(kHeader) +
        "[0.123456, \"o\", \"hello\\r\\n\"]\n"
        "\n"
        "[1.5, \"r\", \"100x30\"]\n"
        "[2, \"m\", \"chapter one\"]\n"
        "[2.25, \"i\", \"q\"]\n"
        "[3.000001, \"o\", \"\\u001b[1mbold\\u001b[0m \\u00e9\\u2500 \\ud83d\\ude00\"]";
    Cast cast;
    std::string error;
    ASSERT_TRUE(ParseTrace(text, cast, error)) << error;
    EXPECT_FALSE(cast.fRaw);
    EXPECT_EQ(cast.Width, 80u);
    EXPECT_EQ(cast.Height, 24u);
    // Fatal on a mismatch, because the loop below indexes five events.
    ASSERT_EQ(cast.Events.size(), 5u);
    struct Expected {
        uint64_t TimeUs;
        char Code;
        std::string Data;
        unsigned Line;
    };
    const Expected expected[] = {
        {123456, 'o', "hello\r\n", 2},
        {1500000, 'r', "100x30", 4},
        {2000000, 'm', "chapter one", 5},
        {2250000, 'i', "q", 6},
        {3000001, 'o', "\x1b[1mbold\x1b[0m \xc3\xa9\xe2\x94\x80 \xf0\x9f\x98\x80", 7},
    };
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(cast.Events[i].TimeUs, expected[i].TimeUs) << i;
        EXPECT_EQ(cast.Events[i].Code, expected[i].Code) << i;
        EXPECT_EQ(cast.Events[i].Data, expected[i].Data) << i;
        EXPECT_EQ(cast.Events[i].Line, expected[i].Line) << i;
    }
}

TEST(CastParse, ARawFileIsOneChunk) {
    // The \xff\xfe bytes are invalid UTF-8; they must come through unchanged, since a raw file is
    // not checked or repaired.
    const std::string bytes = "plain \x1b[31mred\x1b[0m output\r\n\xff\xfe not even UTF-8";
    Cast cast;
    std::string error;
    ASSERT_TRUE(ParseTrace(bytes, cast, error)) << error;
    EXPECT_TRUE(cast.fRaw);
    ASSERT_EQ(cast.Events.size(), 1u);
    EXPECT_EQ(cast.Events[0].Data, bytes);
    EXPECT_EQ(cast.Events[0].TimeUs, 0u);
    // The cast still holds the chunk from the parse above, so the empty event list also shows that
    // a parse drops earlier events.
    ASSERT_TRUE(ParseTrace("", cast, error));
    EXPECT_TRUE(cast.fRaw);
    EXPECT_TRUE(cast.Events.empty());
}

TEST(CastParse, DamagedTracesNameTheLine) {
    struct Case {
        const char* Name;
        std::string Text;
        std::string Error; // the start of the message
    };
    const std::string h = kHeader;
    // These texts are errors and not mere cut recordings. The first case matters most: its damaged
    // last line ends in a line feed, so it counts as damage, while the same text without the line
    // feed is accepted with a warning in ACutLastLineIsLeftOutWithAWarning.
    const Case cases[] = {
        {"damaged last event with its line end", h + "[0.1, \"o\", \"ab\"]\n[0.2, \"o\", \"cd\n",
         "line 3: a string is not closed"},
        {"truncated header", "{\"version\": 2, \"width\": 80", "line 1: "},
        {"version 1", "{\"version\": 1, \"width\": 80, \"height\": 24}\n",
         "line 1: version 1 is not supported"},
        {"no width", "{\"version\": 2, \"height\": 24}\n",
         "line 1: the header has no usable width"},
        {"zero height", "{\"version\": 2, \"width\": 80, \"height\": 0}\n",
         "line 1: the header has no usable height"},
        {"event is an object", h + "{\"t\": 1}\n", "line 2: an event is not [time, code, data]"},
        {"short event", h + "[0.5, \"o\"]\n", "line 2: an event is not [time, code, data]"},
        {"time is a string", h + "[\"0.5\", \"o\", \"x\"]\n",
         "line 2: the event's time is not a number"},
        {"negative time", h + "[-1, \"o\", \"x\"]\n", "line 2: the event's time is not a number"},
        {"time goes back", h + "[2, \"o\", \"x\"]\n[1, \"o\", \"y\"]\n",
         "line 3: the event's time goes back"},
        {"data is a number", h + "[1, \"o\", 5]\n", "line 2: the event's data is not a string"},
        {"bad resize", h + "[1, \"r\", \"80 by 24\"]\n", "line 2: the resize event's size"},
        {"bad escape", h + "[1, \"o\", \"\\q\"]\n", "line 2: unknown escape"},
        {"bad unicode escape", h + "[1, \"o\", \"\\u12g4\"]\n", "line 2: a \\u escape has"},
        {"raw control in a string", h + "[1, \"o\", \"a\tb\"]\n", "line 2: a control character"},
        {"garbage after the value", h + "[1, \"o\", \"x\"] trailing\n", "line 2: unexpected text"},
        {"damage in the middle", h + "[1, \"o\", \"x\"]\n[2, \"o\" \"y\"]\n[3, \"o\", \"z\"]\n",
         "line 3: expected ','"},
    };
    for (const Case& c : cases) {
        Cast cast;
        // A leftover event put in on purpose: without it, the check for an empty list would pass
        // even if a failed parse never cleared the list.
        cast.Events.push_back(CastEvent{});
        std::string error;
        EXPECT_FALSE(ParseTrace(c.Text, cast, error)) << c.Name;
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message may change freely.
        EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Name << ": got \"" << error << "\"";
        EXPECT_TRUE(cast.Events.empty()) << c.Name << ": a failed parse leaves no events";
    }
}

TEST(CastParse, ReadTraceNamesTheFile) {
    Cast cast;
    std::string error;
    EXPECT_FALSE(host::ReadTrace("/nonexistent/trace.cast", cast, error));
    EXPECT_EQ(error.rfind("/nonexistent/trace.cast: ", 0), 0u) << error;
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/wdcastXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The unclosed array ends in a line feed, which makes it an error; without the line feed the
    // reader would keep the first event and warn.
    std::string text = std::string(kHeader) + "[0.5, \"o\", \"x\"]\n[0.6, \"o\"\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    EXPECT_FALSE(host::ReadTrace(path, cast, error));
    // The whole message is compared: the path, a colon, then the parser's own text with its line
    // number.
    EXPECT_EQ(error,
              std::string(path) + ": line 3: an array is not closed (the line ends too early)");
    unlink(path);
    // A directory is refused with its cause, not read.
    EXPECT_FALSE(host::ReadTrace("/tmp", cast, error));
    EXPECT_EQ(error, "/tmp: Is a directory");
}

// A recording cut off while its last event was being written (the program
// killed): every complete event is kept, and the cut one is told of.
TEST(CastParse, ACutLastLineIsLeftOutWithAWarning) {
    struct Case {
        const char* Name;
        std::string Text;
        size_t Events;       // kept
        std::string Warning; // empty: none
    };
    const std::string h = kHeader;
    // A missing line end alone is no damage: the third case is a complete event and gives no
    // warning. Where the last line does not parse, the warning counts the events kept, so both the
    // singular and the plural wording are covered.
    const Case cases[] = {
        {"cut in a string", h + "[0.1, \"o\", \"ab\"]\n[0.2, \"o\", \"cd", 1,
         "line 3 is cut short (a string is not closed (the line ends too early)); the event "
         "before it is kept"},
        {"cut after the time", h + "[0.1, \"o\", \"ab\"]\n[0.2, \"o\", \"c\"]\n[0.3", 2,
         "line 4 is cut short (an array is not closed (the line ends too early)); the 2 events "
         "before it are kept"},
        {"complete without a line end", h + "[0.1, \"o\", \"ab\"]", 1, ""},
        {"nothing after the header", h, 0, ""},
    };
    for (const Case& c : cases) {
        // A fresh Cast for each case, so a warning seen below comes from this text.
        Cast cast;
        std::string error;
        EXPECT_TRUE(ParseTrace(c.Text, cast, error)) << c.Name << ": " << error;
        EXPECT_EQ(cast.Events.size(), c.Events) << c.Name;
        EXPECT_EQ(cast.Warning, c.Warning) << c.Name;
    }
    // A header cut short is no recording at all.
    Cast cast;
    std::string error;
    EXPECT_FALSE(ParseTrace("{\"version\": 2, \"wid", cast, error));
}

TEST(CastParse, Sizes) {
    struct Case {
        const char* Text;
        bool Ok;
        unsigned Columns, Rows;
    };
    // Only digits, a lower-case x and digits again are accepted, with nothing after them. A zero,
    // a sign and a number as large as 99999 are refused.
    const Case cases[] = {
        {"80x24", true, 80, 24},  {"132x144", true, 132, 144}, {"80X24", false, 0, 0},
        {"x24", false, 0, 0},     {"80x", false, 0, 0},        {"0x24", false, 0, 0},
        {"80x24x1", false, 0, 0}, {"-1x5", false, 0, 0},       {"99999x1", false, 0, 0}};
    for (const Case& c : cases) {
        unsigned columns = 0, rows = 0;
        EXPECT_EQ(host::ParseSize(c.Text, columns, rows), c.Ok) << c.Text;
        // The outputs are looked at only on success; what a refused size leaves in them is not
        // pinned down here.
        if (c.Ok) {
            EXPECT_EQ(columns, c.Columns) << c.Text;
            EXPECT_EQ(rows, c.Rows) << c.Text;
        }
    }
}

TEST(CastWrite, LinesReadBackAsWritten) {
    std::string text = CastWriter::Header(100, 30, 1700000000);
    EXPECT_EQ(text, "{\"version\": 2, \"width\": 100, \"height\": 30, \"timestamp\": 1700000000, "
                    "\"env\": {\"TERM\": \"xterm-256color\"}}\n");
    // Mixes what JSON must escape (quote, backslash, control characters) with DEL and a two-byte
    // character, so a slip in either the escaping or the decoding shows up as a difference.
    const std::string data = "quote\" backslash\\ esc\x1b[0m nl\r\n tab\t del\x7f bell\a \xc3\xa9";
    text += CastWriter::EventLine(1234567, 'o', data);
    EXPECT_EQ(CastWriter::EventLine(1234567, 'o', "a\x1b"), "[1.234567, \"o\", \"a\\u001b\"]\n");
    text += CastWriter::EventLine(2000000, 'r', "80x24");
    text += CastWriter::EventLine(2500000, 'm', "mark");
    Cast cast;
    std::string error;
    ASSERT_TRUE(ParseTrace(text, cast, error)) << error;
    ASSERT_EQ(cast.Events.size(), 3u);
    EXPECT_EQ(cast.Events[0].Data, data);
    EXPECT_EQ(cast.Events[0].TimeUs, 1234567u);
    EXPECT_EQ(cast.Events[1].Code, 'r');
    EXPECT_EQ(cast.Events[2].Code, 'm');
}

// The writer holds back an incomplete character at the end of an output and joins it to the next
// one. In the first case "a" is written at once, E2 94 waits, and the second output completes it
// before "z". In the second case the first two outputs write no event at all.
TEST(CastWrite, Utf8SplitAcrossOutputsStaysWhole) {
    struct Case {
        const char* Name;
        std::vector<std::string> Chunks;
        std::vector<std::string> Events; // data of the events written
    };
    // EF BF BD is U+FFFD, the replacement character; a whole overlong or surrogate sequence yields
    // just one. Some literals are split in two because a following "b" or "A" would otherwise be
    // read as another hex digit of the escape.
    const Case cases[] = {
        {"split three-byte character", {"a\xe2\x94", "\x80z"}, {"a", "\xe2\x94\x80z"}},
        {"split four-byte character", {"\xf0", "\x9f\x98", "\x80!"}, {"\xf0\x9f\x98\x80!"}},
        {"invalid byte",
         {"a\xff"
          "b"},
         {"a\xef\xbf\xbd"
          "b"}},
        {"overlong form", {"\xc0\xaf"}, {"\xef\xbf\xbd"}},
        {"surrogate in UTF-8", {"\xed\xa0\x80x"}, {"\xef\xbf\xbdx"}},
        {"cut sequence before ASCII",
         {"\xe2\x94"
          "A"},
         {"\xef\xbf\xbd"
          "A"}},
        {"tail left at close", {"ok\xe2\x94"}, {"ok", "\xef\xbf\xbd"}},
    };
    for (const Case& c : cases) {
        char path[] = "/tmp/wdcastXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        {
            CastWriter writer;
            std::string error;
            ASSERT_TRUE(writer.Open(path, 80, 24, error)) << error;
            // Times rise by 1000 microseconds per output, since the reader refuses a time that
            // goes back.
            uint64_t t = 0;
            for (const std::string& chunk : c.Chunks)
                writer.Output(t += 1000, chunk.data(), chunk.size());
            // Closing writes out a tail still held back, as U+FFFD in an event of its own: "ok"
            // followed by E2 94 ends as two events.
            ASSERT_TRUE(writer.Close(error)) << error;
        }
        Cast cast;
        std::string error;
        ASSERT_TRUE(host::ReadTrace(path, cast, error)) << c.Name << ": " << error;
        std::vector<std::string> events;
        for (const CastEvent& event : cast.Events)
            events.push_back(event.Data);
        EXPECT_EQ(events, c.Events) << c.Name;
        unlink(path);
    }
}

// A recording that runs into a file-size limit (as into a full disk) stops
// at the first event that does not fit: that call says so, nothing after it
// is written, and the file is cut back to the last whole event, so it still
// reads back. The writer runs in a child process that has the limit.
TEST(CastWrite, AFullFileKeepsEveryWholeEventAndNothingAfter) {
    const size_t limits[] = {200, 1000, 4096};
    for (size_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        char path[] = "/tmp/wdcastXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        std::vector<std::string> chunks;
        // Each chunk is at least 55 bytes, so 100 of them come to more than 5500 and exceed even
        // the 4096 limit. A count below 100 also fits an exit status and cannot be confused with
        // 200 or 201.
        for (int i = 0; i < 100; ++i)
            chunks.push_back("output line " + std::to_string(i) + std::string(40, '.') + "\r\n");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default SIGXFSZ kills the process. Ignored, it lets the write fail with "File too
            // large", which is the path under test.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit size = {(rlim_t)limit, (rlim_t)limit};
            setrlimit(RLIMIT_FSIZE, &size);
            CastWriter writer;
            std::string error;
            if (!writer.Open(path, 80, 24, error))
                _exit(200);
            int accepted = 0;
            for (const std::string& chunk : chunks) {
                if (!writer.Output(1000 * (accepted + 1), chunk.data(), chunk.size()))
                    break;
                ++accepted;
            }
            // Later events are refused too, and the close reports the failure.
            if (writer.Output(999999999, "x", 1) || writer.Close(error) || !writer.Failed() ||
                error.find("File too large") == std::string::npos)
                _exit(201);
            // The exit status carries the count back to the parent. _exit skips the exit handlers
            // and stdio buffers that the child copied from the test process.
            _exit(accepted);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int accepted = WEXITSTATUS(status);
        // Also stops on the child's failure codes 200 and 201, and keeps chunks[accepted] below
        // within range.
        ASSERT_LT(accepted, 100) << "the limit was never reached";

        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(path);
        EXPECT_LE(text.size(), limit);
        // Must stop here on an empty file, because back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        Cast cast;
        std::string error;
        ASSERT_TRUE(ParseTrace(text, cast, error)) << error;
        // Equality works both ways: an event reported as written is in the file, and a refused one
        // left nothing behind.
        ASSERT_EQ(cast.Events.size(), (size_t)accepted);
        for (int i = 0; i < accepted; ++i)
            EXPECT_EQ(cast.Events[i].Data, chunks[i]);
        // Not cut short of the limit: the next event would not have fitted.
        const std::string next =
            CastWriter::EventLine(1000 * (accepted + 1), 'o', chunks[accepted]);
        // The line is rebuilt with the time and data of the first refused call, so its size is
        // what the writer had to fit.
        EXPECT_GT(text.size() + next.size(), limit);
    }
}

// No room even for the header: the writer does not open.
TEST(CastWrite, NoRoomForTheHeaderFailsTheOpen) {
    CastWriter writer;
    std::string error;
    // On Linux /dev/full opens normally and fails on writing, so this passes only if Open itself
    // writes the header out and checks the result.
    EXPECT_FALSE(writer.Open("/dev/full", 80, 24, error));
    EXPECT_NE(error.find("/dev/full: No space left on device"), std::string::npos) << error;
}

} // namespace
