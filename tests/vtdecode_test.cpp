// The built vtdecode program on small streams: its listing, --stats, input
// from a file or standard input, and its answers to bad use.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VTDECODE_PATH
#error "VTDECODE_PATH names the built vtdecode program"
#endif

using namespace std::string_literals;

namespace {

// A temporary file that holds the given bytes for as long as the object lives. Each test keeps it
// in a local variable until its runs are done, because the destructor removes the file that the
// command line names.
class InputFile {
  public:
    explicit InputFile(const std::string& bytes) {
        const char* tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkstemp overwrites the six X characters in place, so
        // path_ holds the real name afterwards.
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtdecode-test.XXXXXX";
        int fd = mkstemp(path_.data());
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            // EXPECT rather than ASSERT, since gtest's fatal assertions return from the function
            // and cannot be used in a constructor. The cast keeps both sides signed, so a failed
            // write's -1 compares correctly.
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            close(fd);
        }
    }
    ~InputFile() { unlink(path_.c_str()); }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

struct Result {
    // -1 when the pipe could not be opened or the command did not end by a normal exit.
    int exitCode;
    std::string output; // standard output and standard error together
};

// Runs the program through the shell with the given arguments.
Result RunDecoder(const std::string& arguments) {
    // Only the program's path is quoted here. The arguments reach the shell as written, so a test
    // can pass a redirection but must quote file names itself. popen reads standard output alone,
    // hence the 2>&1.
    std::string command = "'" VTDECODE_PATH "' " + arguments + " 2>&1";
    Result result{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    // Reads to the end of the output before pclose, so the program is never left writing to a
    // closed pipe. Appending by length keeps NUL bytes.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// What the driver sends at connect and for a few updates.
const std::string kStream =
    "\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r" // setup string
    "\x1b[?25h\x1b[24t\x1b[80$|"
    "\x1b[3;6Hhello\x1b[1;7m\x1b[65;1;1;1;17$x"
    "\x1b[1;1;24;75;;1;6;;$v\x1b[32;1;1;24;5$x"
    "\x1b[?7l\x1b[24;80HA\x1b[?7h"
    "\x1b\x07\x1b\x07\x1b\x13\x11" // monitor form: two BEL glyphs, a DC3 glyph and the XON after it
    "\x1b[22;27m\x1b[6;11H\x1b[0K"
    "\x1b[24;13H\n\n\n\x07"
    "caf\xe9";

// Each offset is the previous one plus the bytes the previous line took: the five bytes of
// "\x1b[?3l" put KAM at 5, and DECCRA's 20 bytes from 78 put the next DECFRA at 98. DECFRA's 65 is
// shown as 'A', and DECCRA's empty page fields are left out.
const char kListing[] = "      0  DECCOLM reset\n"
                        "      5  KAM reset\n"
                        "      9  DECAWM set\n"
                        "     14  ED 2\n"
                        "     18  SGR 0\n"
                        "     22  DECPCTERM 1;0\n"
                        "     29  DECTCEM set\n"
                        "     35  DECSLPP 24\n"
                        "     40  DECSCPP 80\n"
                        "     46  CUP 3;6\n"
                        "     52  TEXT \"hello\"\n"
                        "     57  SGR 1;7\n"
                        "     63  DECFRA 'A' 1;1;1;17\n"
                        "     78  DECCRA 1;1;24;75 -> 1;6\n"
                        "     98  DECFRA ' ' 1;1;24;5\n"
                        "    113  DECAWM reset\n"
                        "    118  CUP 24;80\n"
                        "    126  TEXT \"A\"\n"
                        "    127  DECAWM set\n"
                        "    132  MONITOR ESC ^G x2\n"
                        "    136  MONITOR ESC ^S\n"
                        "    138  XON\n"
                        "    139  SGR 22;27\n"
                        "    147  CUP 6;11\n"
                        "    154  EL 0\n"
                        "    158  CUP 24;13\n"
                        "    166  LF x3\n"
                        "    169  BEL\n"
                        "    170  TEXT \"caf\\xe9\"\n";

// The comparison covers the whole output, and standard error is merged into it, so a stray warning
// fails the test as well.
TEST(Vtdecode, ListsEachFunctionWithItsOffset) {
    InputFile input(kStream);
    Result r = RunDecoder("'" + input.Path() + "'");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, kListing);
}

TEST(Vtdecode, ReadsStandardInput) {
    InputFile input(kStream);
    // Each form ends with an opening quote that is closed after the path. The first gives no file
    // argument at all and the second gives "-"; both must read the redirected file.
    for (const char* form : {"< '", "- < '"}) {
        Result r = RunDecoder(form + input.Path() + "'");
        EXPECT_EQ(r.exitCode, 0) << form;
        EXPECT_EQ(r.output, kListing) << form;
    }
}

// The count adds up functions, not listing lines. The 29 lines of kListing stand for 32 functions,
// because one MONITOR line counts two and the LF line counts three.
TEST(Vtdecode, StatsSumBytesPerFunction) {
    InputFile input(kStream);
    Result r = RunDecoder("--stats '" + input.Path() + "'");
    EXPECT_EQ(r.exitCode, 0);
    // Most bytes first; equal sums in name order. The total is the stream's size.
    EXPECT_EQ(r.output, "function         count     bytes\n"
                        "DECFRA               2        30\n"
                        "CUP                  4        29\n"
                        "DECCRA               1        20\n"
                        "SGR                  3        18\n"
                        "DECAWM               3        15\n"
                        "TEXT                 3        10\n"
                        "DECPCTERM            1         7\n"
                        "DECSCPP              1         6\n"
                        "DECTCEM              1         6\n"
                        "MONITOR              3         6\n"
                        "DECCOLM              1         5\n"
                        "DECSLPP              1         5\n"
                        "ED                   1         4\n"
                        "EL                   1         4\n"
                        "KAM                  1         4\n"
                        "LF                   3         3\n"
                        "BEL                  1         1\n"
                        "XON                  1         1\n"
                        "total               32       174\n");
    // Ties the literal total above to the stream: the last text starts at 170 and takes four
    // bytes. A change to kStream therefore shows up here as well as in the table.
    EXPECT_EQ(kStream.size(), 174u);
}

// Odd streams: what a person debugging a line wants to see plainly.
TEST(Vtdecode, NamesWhatIsOdd) {
    // A std::string made from a plain literal stops at the first NUL, so the case with "\0" needs
    // the s suffix. Some literals are split because a hex escape takes every hex digit that
    // follows: "\x1b7" would be one escape, not ESC and a 7.
    const struct {
        std::string stream;
        std::string listing;
    } cases[] = {
        {"\x1b[1;2", "      0  INCOMPLETE \"\\x1b[1;2\"\n"},
        {"\x1b", "      0  INCOMPLETE \"\\x1b\"\n"},
        {"\x1b[1;2\x18Z", "      0  CANCELLED \"\\x1b[1;2\"\n      5  CAN\n      6  TEXT \"Z\"\n"},
        {"\x1b[1\x07;2H", "      3  BEL (inside a sequence)\n      0  CUP 1;2\n"},
        {"\x1b[?1049h\x1b[4l", "      0  DECSET 1049\n      8  IRM reset\n"},
        {"\x1b[?7;25l", "      0  DECRST 7;25\n"},
        {"\x1b[5n\x1b[c\x1b[1$w", "      0  DSR 5\n      4  DA\n      7  DECRQPSR 1\n"},
        {"\x1b[99z", "      0  CSI \"99z\"\n"},
        {"\x1b]0;title\x07\x1bP1$r\x1b\\", "      0  OSC \"0;title\"\n     10  DCS \"1$r\"\n"},
        {"\x1b"
         "7\x1b"
         "8\x1b"
         "c\x1b(0\x1b#8",
         "      0  DECSC\n      2  DECRC\n      4  RIS\n      6  SCS G0 0\n      9  DECALN\n"},
        {"\x1bq", "      0  ESC \"q\"\n"},
        {"\x1b\x1b\x1b\x1b\x1b\x1b", "      0  MONITOR ESC ^[ x3\n"},
        {"\x1b\x0a\x1b\x0d", "      0  MONITOR ESC ^J\n      2  MONITOR ESC ^M\n"},
        {"a\x7f\x7f"
         "b\0c"s,
         "      0  TEXT \"a\"\n      1  DEL x2\n      3  TEXT \"b\"\n      4  NUL\n      5  TEXT "
         "\"c\"\n"},
        {"\x1b[39;1;1;1;1$x\x1b[233;2;2;2;2$x\x1b[$x",
         "      0  DECFRA 39 1;1;1;1\n     14  DECFRA 233 2;2;2;2\n     29  DECFRA\n"},
        {"\x1b[1;1;2;2;1;3;3;1$v", "      0  DECCRA 1;1;2;2 page 1 -> 3;3 page 1\n"},
        {"say \"\\\"", "      0  TEXT \"say \\\"\\\\\\\"\"\n"},
    };
    for (const auto& c : cases) {
        InputFile input(c.stream);
        Result r = RunDecoder("'" + input.Path() + "'");
        // Odd or unfinished sequences are still a successful run; they show up in the listing and
        // not in the exit status.
        EXPECT_EQ(r.exitCode, 0);
        // The message gives the stream's size, as its bytes are mostly unprintable. The size is
        // enough to find the case.
        EXPECT_EQ(r.output, c.listing) << "stream of " << c.stream.size() << " bytes";
    }
}

// Without items the listing is empty, while --stats still prints its heading and a total of zeros.
TEST(Vtdecode, EmptyInputPrintsNothing) {
    InputFile input("");
    EXPECT_EQ(RunDecoder("'" + input.Path() + "'").output, "");
    EXPECT_EQ(RunDecoder("--stats '" + input.Path() + "'").output,
              "function         count     bytes\n"
              "total                0         0\n");
}

TEST(Vtdecode, AnswersBadUse) {
    Result help = RunDecoder("--help");
    EXPECT_EQ(help.exitCode, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. The wording
    // after the first usage line can change without breaking it.
    EXPECT_EQ(help.output.rfind("usage: vtdecode [--stats] [FILE]\n", 0), 0u) << help.output;

    Result option = RunDecoder("--bogus");
    // Bad use exits with 2, while a file that cannot be opened exits with 1.
    EXPECT_EQ(option.exitCode, 2);
    EXPECT_EQ(option.output.rfind("vtdecode: unknown option --bogus\nusage:", 0), 0u)
        << option.output;

    // Neither file has to exist: the second name is refused while the arguments are read, before
    // anything is opened.
    Result two = RunDecoder("a b");
    EXPECT_EQ(two.exitCode, 2);
    EXPECT_EQ(two.output.rfind("vtdecode: one input only\n", 0), 0u) << two.output;

    Result missing = RunDecoder("/nonexistent/stream.bin");
    EXPECT_EQ(missing.exitCode, 1);
    // Compared in full, since a failed open prints no usage text. The reason comes from strerror,
    // which stays in English because the program never sets a locale.
    EXPECT_EQ(missing.output, "vtdecode: /nonexistent/stream.bin: No such file or directory\n");
}

} // namespace
