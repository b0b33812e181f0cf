// The terminal's output mode: pass-through for a terminal with the VT420's
// rectangle functions, rewriting for any other.
//   - the line PD: a forced mode asks nothing and plugs the rewriter in or
//     not; a detection keeps the answer's parameters;
//   - replays of recorded programs in rewriting mode, with libvterm as the
//     far terminal: it shows the console's screen after every flush and at
//     the end, and gets none of the functions it lacks; a session whose size
//     changes takes the terminal along;
//   - wdhost over TCP with a scripted far end answering the device
//     attributes query with and without extension 28, or not at all, and
//     with the mode forced: which mode ran and why, what reached the line,
//     and keys typed before the answer.
#include "host/cast.h"
#include "host/console.h"
#include "host/driver.h"
#include "host/linepd.h"
#include "host/rewriter.h"
#include "host/session.h"
#include "host/teardown.h"
#include "host/telnet.h"
#include "support/host_far_terminal.h"
#include "support/host_pd.h"
#include "support/host_listener.h"
#include "support/vt420_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

std::string Printable(std::string_view bytes) {
    std::string out;
    char hex[8];
    for (unsigned char b : bytes) {
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += (char)b;
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

std::string Join(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out.empty() ? "none" : out;
}

// ---------------------------------------------------------------- the line PD

// A stage that marks each write, to see whether it is on the output path.
class MarkingStage : public host::OutputStage {
  public:
    void Rewrite(const uint8_t* p, size_t n, std::string& out) override {
        out += "<";
        out.append((const char*)p, n);
        out += ">";
    }
};

TEST(TerminalModesPd, AForcedOutputPathAsksNothing) {
    struct Case {
        const char* name;
        host::OutputChoice output;
        std::string expected; // on the line for the driver's writes "a\x82" and "#end"
        bool fRewriting;
    };
    const Case cases[] = {
        {"adapter alone", host::OutputChoice::Adapter, "a\xc3\xa9#end", false},
        {"rewriter", host::OutputChoice::Rewriter, "<a\x82><#end>", true},
    };
    for (const Case& c : cases) {
        auto [line, far] = hosttest::SocketLine();
        hosttest::FakeDriver driver;
        host::LinePdOptions options;
        options.Output = c.output;
        options.MakeRewriter = [] { return std::make_unique<MarkingStage>(); };
        host::LinePd pd(std::move(line), options);
        pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
        pd.Start();
        ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
        EXPECT_EQ((int)pd.Caps(), (int)host::TerminalCaps::NotAsked) << c.name;
        EXPECT_EQ(pd.Rewriting(), c.fRewriting) << c.name;
        EXPECT_TRUE(pd.DeviceAttributes().empty()) << c.name;
        ASSERT_EQ(driver.Write(pd, driver.Buffer("a\x82")), STATUS_SUCCESS);
        ASSERT_EQ(driver.Write(pd, driver.Buffer("#end")), STATUS_SUCCESS);
        // No query first: the line starts with the driver's own bytes.
        EXPECT_EQ(Printable(far->ReadUntil(c.fRewriting ? "#end>" : "#end")), Printable(c.expected))
            << c.name;
        // Keys still become scan codes.
        far->Send("a");
        ASSERT_TRUE(
            driver.WaitFor([](hosttest::FakeDriver& d) { return d.InputSizeLocked() == 2; }));
        EXPECT_EQ(Printable(driver.InputBytes()), Printable("\x1e\x9e")) << c.name;
        pd.Stop();
    }
}

TEST(TerminalModesPd, DetectionKeepsTheAnswersParameters) {
    struct Case {
        const char* name;
        std::string answer;
        host::TerminalCaps caps;
        std::vector<unsigned> attributes;
        bool fRewriting;
    };
    const Case cases[] = {
        {"with 28",
         "\x1b[?64;1;2;6;9;15;18;21;22;28c",
         host::TerminalCaps::Rectangles,
         {64, 1, 2, 6, 9, 15, 18, 21, 22, 28},
         false},
        {"without 28", "\x1b[?1;2c", host::TerminalCaps::NoRectangles, {1, 2}, true},
        {"no answer", "", host::TerminalCaps::NoAnswer, {}, true},
    };
    for (const Case& c : cases) {
        auto [line, far] = hosttest::SocketLine();
        hosttest::FakeDriver driver;
        host::LinePdOptions options;
        options.DetectTimeoutMs = c.answer.empty() ? 50 : 30000;
        options.MakeRewriter = [] { return std::make_unique<MarkingStage>(); };
        host::LinePd pd(std::move(line), options);
        pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
        hosttest::FarEnd* pFar = far.get();
        std::thread terminal([&] {
            pFar->ReadUntil("\x1b[c");
            pFar->Send(c.answer);
        });
        pd.Start();
        terminal.join();
        ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
        EXPECT_EQ((int)pd.Caps(), (int)c.caps) << c.name;
        EXPECT_EQ(pd.DeviceAttributes(), c.attributes) << c.name;
        EXPECT_EQ(pd.Rewriting(), c.fRewriting) << c.name;
        pd.Stop();
    }
}

// Keys typed while no answer comes reach the driver when the wait ends,
// without waiting for the next key.
TEST(TerminalModesPd, KeysTypedWhileNoAnswerComesGoWhenTheWaitEnds) {
    auto [line, far] = hosttest::SocketLine();
    hosttest::FakeDriver driver;
    host::LinePdOptions options;
    options.DetectTimeoutMs = 50;
    host::LinePd pd(std::move(line), options);
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    hosttest::FarEnd* pFar = far.get();
    std::thread terminal([&] {
        pFar->ReadUntil("\x1b[c");
        pFar->Send("ab");
    });
    pd.Start();
    terminal.join();
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
    EXPECT_TRUE(driver.WaitFor([](hosttest::FakeDriver& d) { return d.InputSizeLocked() == 4; }));
    EXPECT_EQ(Printable(driver.InputBytes()), Printable("\x1e\x9e\x30\xb0"));
    EXPECT_EQ((int)pd.Caps(), (int)host::TerminalCaps::NoAnswer);
    pd.Stop();
}

// ---------------------------------------------------------------- the rewriting stage

// A window that grew may show old lines around the page (a terminal that
// brings back lines it had scrolled off): after a window change the next
// write erases the whole window first, with no rendition on the blanks,
// and the driver's bytes then land as they would.
TEST(TerminalModesRewriter, AfterAWindowChangeNothingIsLeftAroundThePage) {
    ASSERT_TRUE(rt::SetCodePage(437));
    host::Rewriter rewriter(3, 5);
    hosttest::FarTerminal far(6, 12);
    std::string junk = "\x1b[H";
    for (int r = 0; r < 6; r++)
        junk += "old line " + std::to_string(r) + "\r\n";
    far.Feed(junk.substr(0, junk.size() - 2));
    // Reverse video is in force when the window changes.
    far.Feed(rewriter.Filter("\x1b[2J\x1b[1;1H\x1b[7mabc"));
    rewriter.Resize(3, 5);
    rewriter.EraseOnNextWrite();
    const std::string line = rewriter.Filter("\x1b[2;2Hxy");
    far.Feed(line);
    for (unsigned y = 0; y < far.Rows(); y++) {
        for (unsigned x = 0; x < far.Columns(); x++) {
            uint32_t glyph;
            uint8_t rendition;
            far.At(y, x, glyph, rendition);
            const bool fWritten = y == 1 && (x == 1 || x == 2);
            EXPECT_EQ(glyph, fWritten ? (x == 1 ? U'x' : U'y') : U' ')
                << "cell " << x << "," << y << "\n"
                << far.Dump() << Printable(line);
            EXPECT_EQ(rendition & vtmodel::kReverse, fWritten ? vtmodel::kReverse : 0)
                << "cell " << x << "," << y << "\n"
                << Printable(line);
        }
    }
    // Only once.
    EXPECT_EQ(rewriter.Filter("z").find("\x1b[2J"), std::string::npos);
}

// ---------------------------------------------------------------- replays

std::string DataPath(const std::string& name) {
    return std::string(WD_TEST_DATA_DIR) + "/" + name;
}

// Every recorded program in the test data.
std::vector<std::string> Traces() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(WD_TEST_DATA_DIR)) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".cast") == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The console's screen at the end of a trace: libvterm fed the program's
// raw output.
std::unique_ptr<host::Console> FinalConsole(const host::Cast& cast, uint64_t& rawBytes) {
    auto console = std::make_unique<host::Console>(cast.Width, cast.Height);
    rawBytes = 0;
    for (const host::CastEvent& event : cast.Events) {
        unsigned columns, rows;
        if (event.Code == 'o') {
            console->Write(event.Data.data(), event.Data.size());
            rawBytes += event.Data.size();
        } else if (event.Code == 'r' && host::ParseSize(event.Data, columns, rows)) {
            console->Resize(columns, rows);
        }
    }
    return console;
}

// Replays a trace in rewriting mode with libvterm as the far terminal,
// checking after every update that it shows the console's page (the far
// terminal follows the page's size, as a user's window would) and that none
// of the VT420's own functions reached it.
void ReplayOnFarTerminal(host::DriverLibrary& library, const host::Cast& cast, bool fEveryUpdate,
                         std::string& line, host::SessionReport& report) {
    host::SessionOptions options;
    options.Terminal = host::TerminalKind::Basic;
    if (fEveryUpdate) {
        // No delay: every update is on the line when it returns.
        options.Driver.OutBufDelay = 0;
        options.fEveryUpdate = true;
    }
    const host::TextMode* page = host::EnclosingTextMode(cast.Width, cast.Height);
    ASSERT_NE(page, nullptr);
    hosttest::FarTerminal far(page->Rows, page->Columns);
    size_t fed = 0, updates = 0;
    bool fMatched = true;
    std::string error;
    bool ok = host::ReplayTrace(
        library, options, cast, line, report, error,
        [&](const host::Console& console, const std::string& sofar) {
            if (far.Rows() != console.PageRows() || far.Columns() != console.PageColumns())
                far.Resize(console.PageRows(), console.PageColumns());
            far.Feed(std::string_view(sofar).substr(fed));
            fed = sofar.size();
            updates++;
            if (fMatched && fEveryUpdate) {
                ::testing::AssertionResult result = far.Shows(console);
                if (!result) {
                    fMatched = false;
                    ADD_FAILURE() << "after update " << updates << ": " << result.message();
                }
            }
        });
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(line.size(), report.LineBytes);
    EXPECT_EQ(Join(hosttest::Vt420OnlyFunctions(line)), "none")
        << "the far terminal got functions it lacks";
    if (!fEveryUpdate) {
        uint64_t raw;
        std::unique_ptr<host::Console> console = FinalConsole(cast, raw);
        far.Feed(std::string_view(line).substr(fed));
        EXPECT_TRUE(far.Shows(*console));
    }
}

class RewritingReplay : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(rt::SetCodePage(437));
        std::string error;
        if (!library.Load(WDVT420_PATH, error))
            GTEST_SKIP() << error;
        ASSERT_TRUE(host::ReadTrace(DataPath(GetParam()), cast, error)) << error;
    }

    host::DriverLibrary library;
    host::Cast cast;
};

TEST_P(RewritingReplay, EveryFlushShowsTheConsolesScreen) {
    std::string line;
    host::SessionReport report;
    ReplayOnFarTerminal(library, cast, true, line, report);
    EXPECT_GT(report.Console.Updates, 2u);
    EXPECT_TRUE(report.fRewriter);
}

// With the default merging the terminal ends on the console's final screen;
// the same bytes every run. Prints the line's bytes against pass-through.
TEST_P(RewritingReplay, MergedUpdatesEndOnTheFinalScreen) {
    std::string line, again;
    host::SessionReport report, report2;
    ReplayOnFarTerminal(library, cast, false, line, report);
    ReplayOnFarTerminal(library, cast, false, again, report2);
    EXPECT_EQ(again, line) << "two replays gave different bytes";

    host::SessionOptions options;
    options.Terminal = host::TerminalKind::Xterm;
    std::string passThrough, error;
    host::SessionReport passReport;
    ASSERT_TRUE(host::ReplayTrace(library, options, cast, passThrough, passReport, error)) << error;
    uint64_t raw;
    FinalConsole(cast, raw);
    printf("%s: %llu bytes of program output; on the line %zu bytes pass-through, %zu rewriting "
           "(%.2f); %llu fills and %llu copies rewritten, %llu copies scrolled\n",
           GetParam().c_str(), (unsigned long long)raw, passThrough.size(), line.size(),
           passThrough.empty() ? 0.0 : (double)line.size() / (double)passThrough.size(),
           (unsigned long long)report.Rewriter.Fills, (unsigned long long)report.Rewriter.Copies,
           (unsigned long long)report.Rewriter.ScrolledCopies);
}

INSTANTIATE_TEST_SUITE_P(Programs, RewritingReplay, ::testing::ValuesIn(Traces()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param.substr(0, info.param.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A session whose size changes: the far terminal's window takes the new
// page, and the rewriting stage with it. Rectangles moved and filled before
// and after each change, in both directions of size.
TEST(RewritingReplayResize, TheTerminalFollowsTheSessionsSize) {
    ASSERT_TRUE(rt::SetCodePage(437));
    host::DriverLibrary library;
    std::string error;
    if (!library.Load(WDVT420_PATH, error))
        GTEST_SKIP() << error;
    std::string trace = "{\"version\": 2, \"width\": 80, \"height\": 24}\n";
    double at = 0.1;
    auto output = [&](const std::string& text) {
        std::string line = "[" + std::to_string(at) + ", \"o\", ";
        host::AppendJsonString(line, text);
        trace += line + "]\n";
        at += 0.1;
    };
    auto resize = [&](const char* size) {
        trace += "[" + std::to_string(at) + ", \"r\", \"" + size + "\"]\n";
        at += 0.1;
    };
    // A screenful with a status line, a region scrolled under it, and a
    // rule long enough to be filled.
    auto screenful = [&](int rows, const std::string& tag) {
        std::string text = "\x1b[H\x1b[2J";
        for (int r = 1; r < rows; r++)
            text += tag + " row " + std::to_string(r) + "\r\n";
        text += "\x1b[7m" + std::string(60, '=') + "\x1b[m";
        output(text);
        output("\x1b[2;" + std::to_string(rows - 1) + "r\x1b[" + std::to_string(rows - 1) +
               ";1H\n\n\nscrolled in\x1b[r");
        output("\x1b[3;10H\x1b[1L\x1b[5;1H\x1b[2M");
    };
    screenful(24, "small");
    resize("132x36");
    screenful(36, "large");
    resize("80x25");
    screenful(25, "back");
    host::Cast cast;
    ASSERT_TRUE(host::ParseTrace(trace, cast, error)) << error;
    for (bool fEveryUpdate : {true, false}) {
        SCOPED_TRACE(fEveryUpdate ? "every update" : "merged updates");
        std::string line;
        host::SessionReport report;
        ReplayOnFarTerminal(library, cast, fEveryUpdate, line, report);
        EXPECT_GT(report.Rewriter.Copies, 0u);
    }
}

// ---------------------------------------------------------------- wdhost over TCP

using Host = hosttest::ListeningHost;

// A scripted terminal at the far end of a TCP line: everything it receives,
// shown both on a VT420 model and on libvterm.
class ScriptedTerminal {
  public:
    bool Connect(unsigned port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd_, (struct sockaddr*)&address, sizeof address) == 0;
    }
    ~ScriptedTerminal() {
        if (fd_ >= 0)
            close(fd_);
    }

    void Send(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }

    // Reads until condition holds or the line closes; false when it did not
    // come within the bound.
    bool WaitFor(const std::function<bool()>& condition) {
        auto deadline = Clock::now() + kHangBound;
        while (!condition()) {
            if (fClosed_ || Clock::now() > deadline)
                return false;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char chunk[65536];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                fClosed_ = true;
                continue;
            }
            received_.append(chunk, (size_t)n);
            vt420_.Feed(chunk, (size_t)n);
            modern_.Feed(std::string_view(chunk, (size_t)n));
        }
        return true;
    }
    bool WaitClosed() {
        WaitFor([] { return false; });
        return fClosed_;
    }

    const std::string& Received() const { return received_; }
    bool Vt420Shows(const std::string& text) const {
        for (unsigned row = 0; row < vt420_.Rows(); row++)
            if (vt420_.RowText(row).find(text) != std::string::npos)
                return true;
        return false;
    }
    const vtmodel::Screen& Vt420() const { return vt420_; }
    const hosttest::FarTerminal& Modern() const { return modern_; }

  private:
    int fd_ = -1;
    std::string received_;
    vtmodel::Screen vt420_{24, 80};
    hosttest::FarTerminal modern_{24, 80};
    bool fClosed_ = false;
};

const char kQuery[] = "\x1b[c";
const std::string kRule(40, '=');
// Typed as a modern terminal sends it, and as a VT420 in PC-Term mode does
// (scan code presses and releases).
const char kTypedModern[] = "abc\r";
const char kTypedScanCodes[] = "\x1e\x9e\x30\xb0\x2e\xae\x1c\x9c";

TEST(TerminalModesSession, TheModeComesFromTheAnswerOrTheOption) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool fAsked;        // the query comes first on the line
        std::string answer; // sent after the keys; empty: no answer
        std::string mode;   // what --stats says
        bool fRewritten;    // no VT420-only function on the line, the screen on libvterm
        bool fScanCodes;    // the terminal types scan codes
    };
    const Case cases[] = {
        {"answer with 28",
         {},
         true,
         "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c",
         "pass-through (the device attributes 64;1;2;6;9;15;16;17;18;21;22;28 include "
         "rectangular editing, 28)",
         false,
         false},
        {"answer without 28",
         {},
         true,
         "\x1b[?62;1;6c",
         "rewriting (the device attributes 62;1;6 lack rectangular editing, 28)",
         true,
         false},
        {"no answer",
         {},
         true,
         "",
         "rewriting (no answer to the device attributes query within 1000 ms)",
         true,
         false},
        {"--terminal xterm",
         {"--terminal", "xterm"},
         false,
         "",
         "pass-through (--terminal xterm: rectangle functions unchanged)",
         false,
         false},
        {"--terminal basic",
         {"--terminal", "basic"},
         false,
         "",
         "rewriting (--terminal basic: rectangle functions written out)",
         true,
         false},
        {"--terminal vt420",
         {"--terminal", "vt420"},
         false,
         "",
         "vt420 (--terminal vt420: bytes and scan codes unchanged)",
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        // A rule long enough for the driver to fill, then a line read back.
        for (const char* a : {"--", "/bin/sh", "-c"})
            arguments.push_back(a);
        arguments.push_back("echo " + kRule + "; read line; echo \"got:$line\"");
        Host host;
        arguments.insert(arguments.begin(), "--stats");
        ASSERT_TRUE(host.Start(arguments)) << host.Log();
        ScriptedTerminal t;
        ASSERT_TRUE(t.Connect(host.Port()));
        if (c.fAsked) {
            ASSERT_TRUE(t.WaitFor([&] { return t.Received().find(kQuery) != std::string::npos; }));
        }
        // Keys typed before the answer (or instead of one) are kept.
        t.Send(c.fScanCodes ? kTypedScanCodes : kTypedModern);
        if (!c.answer.empty())
            t.Send(c.answer);
        auto shows = [&](const std::string& text) {
            return c.fRewritten ? t.Modern().ShowsText(text) : t.Vt420Shows(text);
        };
        EXPECT_TRUE(t.WaitFor([&] { return shows("got:abc"); }))
            << "VT420:\n"
            << t.Vt420().Dump() << "libvterm:\n"
            << t.Modern().Dump() << Printable(t.Received());
        EXPECT_TRUE(shows(kRule));
        EXPECT_TRUE(t.WaitClosed());
        // The telnet offer comes first; a raw client answers none of it, and
        // the session's first clear leaves nothing of it on the screen.
        const std::string offer(host::kTelnetOffer, sizeof host::kTelnetOffer);
        EXPECT_EQ(t.Received().rfind(offer, 0), 0u) << Printable(t.Received().substr(0, 40));
        EXPECT_EQ(t.Received().compare(offer.size(), 3, kQuery) == 0, c.fAsked)
            << Printable(t.Received().substr(0, 40));
        if (c.fRewritten)
            EXPECT_FALSE(t.Modern().ShowsText("\xef\xbf\xbd")) << t.Modern().Dump();
        else
            EXPECT_FALSE(t.Vt420Shows("\xff")) << t.Vt420().Dump();
        EXPECT_EQ(host.WaitForLine("mode               "),
                  "mode               " + std::string(c.mode))
            << host.Log();
        const std::vector<std::string> functions = hosttest::Vt420OnlyFunctions(t.Received());
        if (c.fRewritten) {
            EXPECT_EQ(Join(functions), "none");
        } else {
            // The driver fills the rule and sets the page size.
            EXPECT_NE(std::find(functions.begin(), functions.end(), "DECFRA"), functions.end())
                << Join(functions);
            EXPECT_NE(std::find(functions.begin(), functions.end(), "DECSLPP"), functions.end())
                << Join(functions);
        }
        // PC-Term mode reaches only a terminal that gets the driver's own
        // controls.
        EXPECT_EQ(std::find(functions.begin(), functions.end(), "DECPCTERM") != functions.end(),
                  !c.fRewritten)
            << Join(functions);
        // The session's end leaves the terminal in its own modes, the cursor
        // below the three rows used (the rule, the typed line, the answer).
        host::TeardownOptions teardown;
        teardown.fPcTerm = !c.fRewritten;
        teardown.LastUsedRow = 3;
        const std::string end = host::TeardownBytes(teardown);
        EXPECT_TRUE(t.Received().size() >= end.size() &&
                    t.Received().compare(t.Received().size() - end.size(), end.size(), end) == 0)
            << Printable(t.Received().substr(t.Received().size() -
                                             std::min<size_t>(80, t.Received().size())));
        EXPECT_EQ(host.Stop(), 0);
    }
}

} // namespace
