// Replays of recorded real programs (a long coloured listing, a pager, a
// full-screen editor, a colourful text UI) through the driver. The terminal
// byte stream, fed into the VT420 screen model, must show what libvterm shows
// for the program's raw output: after every update once it has been flushed,
// and at the end. The program itself must give the same bytes every run and
// write nothing for a damaged trace.
#include "host/cast.h"
#include "host/console.h"
#include "host/driver.h"
#include "host/session.h"
#include "support/host_screen.h"
#include "support/vt420_model.h"

#include "rt/rt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const kTraces[] = {"ls-color.cast", "less.cast", "vi.cast", "dialog.cast",
                               "vim36.cast"};

std::string DataPath(const std::string& name) {
    return std::string(WD_TEST_DATA_DIR) + "/" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs wdhost with arguments; returns its exit status, standard error in err.
int RunHost(const std::string& arguments, std::string& err) {
    std::string errPath = "/tmp/wdhost-err-" + std::to_string(getpid());
    std::string command =
        std::string(WDHOST_PATH) + " --driver " + WDVT420_PATH + " " + arguments + " 2>" + errPath;
    int status = system(command.c_str());
    err = ReadFile(errPath);
    unlink(errPath.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ReplayTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        std::string error;
        if (!library.Load(WDVT420_PATH, error))
            GTEST_SKIP() << error;
        std::string why;
        ASSERT_TRUE(host::ReadTrace(DataPath(GetParam()), cast, why)) << why;
    }

    host::DriverLibrary library;
    host::Cast cast;
};

// With no delay and an update per chunk, every update is on the terminal as
// soon as it returns: the model must match libvterm each time.
TEST_P(ReplayTest, EveryUpdateShowsTheConsolesScreen) {
    host::SessionOptions options;
    options.Driver.OutBufDelay = 0;
    options.fEveryUpdate = true;
    vtmodel::Screen screen(24, 80);
    wdtest::HostScreenCheck check;
    size_t fed = 0, updates = 0;
    bool fMatched = true;
    std::string bytes, error;
    host::SessionReport report;
    bool ok = host::ReplayTrace(library, options, cast, bytes, report, error,
                                [&](const host::Console& console, const std::string& sofar) {
                                    screen.Feed(sofar.substr(fed));
                                    fed = sofar.size();
                                    updates++;
                                    if (fMatched) {
                                        ::testing::AssertionResult result =
                                            check.Matches(console, screen);
                                        if (!result) {
                                            fMatched = false;
                                            ADD_FAILURE() << "after update " << updates << ": "
                                                          << result.message();
                                        }
                                    }
                                });
    ASSERT_TRUE(ok) << error;
    EXPECT_GT(updates, 2u);
    EXPECT_TRUE(screen.Unknowns().empty())
        << "the model did not understand " << vtmodel::Escape(screen.Unknowns()[0].bytes);
}

// With the default merging, the terminal ends on the console's final
// screen, and two replays give the same bytes.
TEST_P(ReplayTest, MergedUpdatesEndOnTheFinalScreen) {
    host::SessionOptions options;
    std::string bytes, again, error;
    host::SessionReport report, report2;
    ASSERT_TRUE(host::ReplayTrace(library, options, cast, bytes, report, error)) << error;
    ASSERT_TRUE(host::ReplayTrace(library, options, cast, again, report2, error)) << error;
    EXPECT_EQ(again, bytes) << "two replays gave different bytes";

    host::Console console(cast.Width, cast.Height);
    uint64_t raw = 0;
    for (const host::CastEvent& event : cast.Events) {
        unsigned columns, rows;
        if (event.Code == 'o') {
            console.Write(event.Data.data(), event.Data.size());
            raw += event.Data.size();
        } else if (event.Code == 'r' && host::ParseSize(event.Data, columns, rows)) {
            console.Resize(columns, rows);
        }
    }
    vtmodel::Screen screen(24, 80);
    screen.Feed(bytes);
    EXPECT_TRUE(wdtest::HostScreenCheck().Matches(console, screen));
    printf("%s: %llu bytes of program output, %zu bytes to the terminal in %llu PD writes, "
           "%llu updates\n",
           GetParam(), (unsigned long long)raw, bytes.size(), (unsigned long long)report.PdWrites,
           (unsigned long long)report.Console.Updates);
}

INSTANTIATE_TEST_SUITE_P(Programs, ReplayTest, ::testing::ValuesIn(kTraces),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find_first_of("-."));
                         });

// The program: the same bytes every run, to a file or to standard output.
TEST(ReplayProgram, SameBytesEveryRun) {
    for (const char* trace : kTraces) {
        std::string out1 = "/tmp/wdhost-replay1-" + std::to_string(getpid());
        std::string out2 = "/tmp/wdhost-replay2-" + std::to_string(getpid());
        std::string err;
        ASSERT_EQ(RunHost("--replay " + DataPath(trace) + " --output " + out1, err), 0) << err;
        ASSERT_EQ(RunHost("--replay " + DataPath(trace) + " --output -  >" + out2, err), 0) << err;
        std::string a = ReadFile(out1), b = ReadFile(out2);
        EXPECT_FALSE(a.empty()) << trace;
        EXPECT_EQ(a, b) << trace << ": a file and standard output differ";
        unlink(out1.c_str());
        unlink(out2.c_str());
    }
}

TEST(ReplayProgram, DamagedTraceWritesNothing) {
    std::string trace = "/tmp/wdhost-damaged-" + std::to_string(getpid()) + ".cast";
    std::string out = "/tmp/wdhost-damaged-out-" + std::to_string(getpid());
    {
        std::ofstream f(trace);
        f << "{\"version\": 2, \"width\": 80, \"height\": 24}\n"
             "[0.1, \"o\", \"fine\"]\n"
             "[0.2, \"o\", \"cut off\n"
             "[0.3, \"o\", \"more\"]\n";
    }
    unlink(out.c_str());
    std::string err;
    EXPECT_EQ(RunHost("--replay " + trace + " --output " + out, err), 1);
    EXPECT_NE(err.find(trace + ": line 3: a string is not closed"), std::string::npos) << err;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "an output file was written";
    unlink(trace.c_str());
}

// A recording whose program was killed while it wrote the last event: the
// events before it replay, and the cut one is warned of.
TEST(ReplayProgram, ACutLastEventReplaysTheRestWithAWarning) {
    std::string trace = "/tmp/wdhost-cut-" + std::to_string(getpid()) + ".cast";
    std::string out = "/tmp/wdhost-cut-out-" + std::to_string(getpid());
    {
        std::ofstream f(trace);
        f << "{\"version\": 2, \"width\": 80, \"height\": 24}\n"
             "[0.1, \"o\", \"kept-line\"]\n"
             "[0.2, \"o\", \"cut off";
    }
    std::string err;
    EXPECT_EQ(RunHost("--replay " + trace + " --output " + out, err), 0) << err;
    EXPECT_EQ(err, "wdhost: warning: " + trace +
                       ": line 3 is cut short (a string is not closed (the line ends too early)); "
                       "the event before it is kept\n");
    std::ifstream in(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("kept-line"), std::string::npos);
    EXPECT_EQ(bytes.find("cut off"), std::string::npos);
    unlink(trace.c_str());
    unlink(out.c_str());
}

TEST(ReplayProgram, BadOptionsGiveOneLineAndStatusTwo) {
    const char* const cases[] = {
        "--bogus",      "--size 80",        "--size 200x50", "--replay",
        "--delay lots", "--terminal vt100", "--output x",    "--replay x --listen 127.0.0.1:0"};
    for (const char* arguments : cases) {
        std::string err;
        EXPECT_EQ(RunHost(arguments, err), 2) << arguments;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << arguments << ": " << err;
        EXPECT_EQ(err.rfind("wdhost: ", 0), 0u) << err;
    }
    std::string err;
    EXPECT_EQ(RunHost("--help >/dev/null", err), 0);
}

} // namespace

// Writing the stream to a device must write into it, not replace it with a
// finished file (as the rename of a completed regular file would). A fifo
// stands in for a device here; its read end is open before the host starts,
// and the stream (a few kilobytes) fits in the pipe.
TEST(HostReplay, OutputToANonRegularFileWritesIntoIt) {
    char dir[] = "/tmp/wdfifoXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/line";
    std::string file = std::string(dir) + "/file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string err;
    EXPECT_EQ(RunHost("--replay " + DataPath("ls-color.cast") + " --output " + fifo, err), 0)
        << err;
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the fifo was replaced";
    std::string piped;
    char chunk[4096];
    ssize_t n;
    while ((n = read(reader, chunk, sizeof chunk)) > 0)
        piped.append(chunk, (size_t)n);
    close(reader);
    ASSERT_EQ(RunHost("--replay " + DataPath("ls-color.cast") + " --output " + file, err), 0)
        << err;
    EXPECT_EQ(piped, ReadFile(file));
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}
