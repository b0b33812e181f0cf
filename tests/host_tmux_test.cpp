// tmux as a real far end: wdhost runs in a tmux pane on a private server, as
// a user starts it in the terminal they have; keys go in with send-keys and
// the pane is read back with capture-pane. tmux lacks the VT420's rectangle
// functions, so the session runs in rewriting mode: the prompt, a command's
// output and a pager's screens (paged forward and back, the window resized
// and back) must show whole, the line must carry nothing tmux lacks, and
// the terminal must come back as it was.
#include "host/console.h"
#include "support/host_far_terminal.h"
#include "support/host_listener.h"
#include "support/host_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Ends a hung test; nothing waits this long when things work.
constexpr auto kHangBound = std::chrono::seconds(60);

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A pane's screen: per row the text (UTF-8) and one rendition digit per
// cell ('.' for none, else the hex digit of vtmodel's bits). Blanks keep only
// underline and reverse.
struct PaneScreen {
    std::vector<std::string> text;
    std::vector<std::string> renditions;
    bool operator==(const PaneScreen&) const = default;
    std::string Dump() const {
        std::string out;
        for (size_t r = 0; r < text.size(); r++)
            out += "  |" + text[r] + "|  |" + renditions[r] + "|\n";
        return out;
    }
};

char Digit(uint8_t rendition) {
    return rendition ? "0123456789abcdef"[rendition & 0x0F] : '.';
}

void AddCell(PaneScreen& s, size_t row, uint32_t glyph, uint8_t rendition) {
    if (glyph == U' ')
        rendition &= vtmodel::kUnderline | vtmodel::kReverse;
    hosttest::FarTerminal::AppendUtf8(s.text[row], glyph);
    s.renditions[row] += Digit(rendition);
}

// What the console shows for rows of text: each row in the renditions the
// driver gives the console attributes of plain text (light grey on black)
// or of a reverse-video row (black on light grey), with bold turned around
// as for every modern terminal (normal text plain, bright text bold).
struct ExpectedRow {
    std::string text;
    bool fReverse = false;
};
PaneScreen Expected(const std::vector<ExpectedRow>& rows, unsigned height, unsigned width) {
    wdtest::HostScreenCheck check;
    PaneScreen s;
    s.text.resize(height);
    s.renditions.resize(height);
    for (unsigned r = 0; r < height; r++) {
        const ExpectedRow row = r < rows.size() ? rows[r] : ExpectedRow{};
        for (unsigned c = 0; c < width; c++) {
            const char ch = c < row.text.size() ? row.text[c] : ' ';
            uint8_t byte, rendition;
            check.Expected((WCHAR)ch, row.fReverse && c < row.text.size() ? 0x70 : 0x07, byte,
                           rendition);
            rendition ^= vtmodel::kBold;
            AddCell(s, r, (uint32_t)(unsigned char)ch, rendition);
        }
    }
    return s;
}

// A tmux server of the test's own (its socket is private; only it is ever
// stopped), one session whose pane runs a script.
class Tmux {
  public:
    Tmux() {
        char dir[] = "/tmp/wdhost-tmuxXXXXXX";
        if (mkdtemp(dir))
            dir_ = dir;
        socket_ = "wdhost-tmux-" + std::to_string(getpid());
        std::ofstream(dir_ + "/tmux.conf") << "set -g status off\n";
    }
    ~Tmux() {
        Run("kill-server 2>/dev/null");
        if (!socketPath_.empty())
            unlink(socketPath_.c_str()); // the server leaves it behind
        (void)!std::system(("rm -rf " + dir_).c_str());
    }
    static bool Available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

    const std::string& Dir() const { return dir_; }
    const std::string& Socket() const { return socket_; }

    bool Start(const std::string& script, unsigned columns, unsigned rows) {
        if (Run("-f " + dir_ + "/tmux.conf -u new-session -d -s main -x " +
                std::to_string(columns) + " -y " + std::to_string(rows) + " 'sh " + script + "'") !=
            0)
            return false;
        socketPath_ = Output("display -p '#{socket_path}'");
        if (!socketPath_.empty() && socketPath_.back() == '\n')
            socketPath_.pop_back();
        return true;
    }
    int Run(const std::string& args) {
        return std::system(("tmux -L " + socket_ + " " + args).c_str());
    }
    std::string Output(const std::string& args) {
        std::string out;
        FILE* p = popen(("tmux -L " + socket_ + " " + args).c_str(), "r");
        if (!p)
            return out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
        return out;
    }
    // Literal text typed into the pane, or a key by name ("Enter").
    void Type(const std::string& text) { Run("send-keys -t main -l '" + text + "'"); }
    void Key(const std::string& name) { Run("send-keys -t main " + name); }
    // Waits for a channel the pane's script signals; false after the bound.
    bool WaitForChannel(const std::string& name) {
        return std::system(("timeout 60 tmux -L " + socket_ + " wait-for " + name).c_str()) == 0;
    }
    void Signal(const std::string& name) { Run("wait-for -S " + name); }

    // The pane's screen, rows x columns from its top left.
    PaneScreen Capture(unsigned rows, unsigned columns) {
        return Parse(Output("capture-pane -p -e -N -t main"), rows, columns);
    }
    // Reads the pane until it shows the screen; the last one read otherwise.
    bool WaitForScreen(const PaneScreen& expected, PaneScreen& shown) {
        return WaitUntil((unsigned)expected.text.size(), (unsigned)expected.renditions[0].size(),
                         shown, [&](const PaneScreen& s) { return s == expected; });
    }
    template <typename Pred>
    bool WaitUntil(unsigned rows, unsigned columns, PaneScreen& shown, Pred pred) {
        for (auto deadline = Clock::now() + kHangBound; Clock::now() < deadline;) {
            shown = Capture(rows, columns);
            if (pred(shown))
                return true;
            poll(nullptr, 0, 20); // between two reads of the pane
        }
        return false;
    }

  private:
    // capture-pane -e: rows of UTF-8 text with SGR sequences between cells.
    static PaneScreen Parse(const std::string& captured, unsigned rows, unsigned columns) {
        PaneScreen s;
        s.text.resize(rows);
        s.renditions.resize(rows);
        uint8_t rendition = 0;
        size_t row = 0;
        unsigned cells = 0;
        for (size_t i = 0; i < captured.size() && row < rows;) {
            unsigned char b = (unsigned char)captured[i];
            if (b == '\n') {
                for (; cells < columns; cells++)
                    AddCell(s, row, U' ', 0);
                row++;
                cells = 0;
                i++;
            } else if (b == 0x1B && i + 1 < captured.size() && captured[i + 1] == '[') {
                size_t end = captured.find_first_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i + 2);
                if (end == std::string::npos)
                    break;
                if (captured[end] == 'm') {
                    std::string params = captured.substr(i + 2, end - i - 2);
                    size_t at = 0;
                    do {
                        size_t semi = params.find(';', at);
                        switch (atoi(params.substr(at, semi - at).c_str())) {
                        case 0:
                            rendition = 0;
                            break;
                        case 1:
                            rendition |= vtmodel::kBold;
                            break;
                        case 4:
                            rendition |= vtmodel::kUnderline;
                            break;
                        case 5:
                            rendition |= vtmodel::kBlink;
                            break;
                        case 7:
                            rendition |= vtmodel::kReverse;
                            break;
                        case 22:
                            rendition &= (uint8_t)~vtmodel::kBold;
                            break;
                        case 24:
                            rendition &= (uint8_t)~vtmodel::kUnderline;
                            break;
                        case 25:
                            rendition &= (uint8_t)~vtmodel::kBlink;
                            break;
                        case 27:
                            rendition &= (uint8_t)~vtmodel::kReverse;
                            break;
                        default:
                            break;
                        }
                        at = semi == std::string::npos ? semi : semi + 1;
                    } while (at != std::string::npos);
                }
                i = end + 1;
            } else {
                uint32_t c = b;
                int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
                if (extra)
                    c = b & (0x3F >> extra);
                for (int k = 1; k <= extra && i + (size_t)k < captured.size(); k++)
                    c = (c << 6) | ((unsigned char)captured[i + (size_t)k] & 0x3F);
                i += (size_t)(1 + extra);
                if (cells < columns) {
                    AddCell(s, row, c, rendition);
                    cells++;
                }
            }
        }
        for (; row < rows; row++, cells = 0)
            for (; cells < columns; cells++)
                AddCell(s, row, U' ', 0);
        return s;
    }

    std::string dir_;
    std::string socket_;
    std::string socketPath_;
};

std::string FileLine(int n) {
    char text[32];
    snprintf(text, sizeof text, "line %02d of the file", n);
    return text;
}

// The pager's page: file lines from first on, then its prompt row.
std::vector<ExpectedRow> PagerRows(int first, unsigned height, const ExpectedRow& prompt) {
    std::vector<ExpectedRow> rows;
    for (unsigned r = 0; r + 1 < height; r++)
        rows.push_back({FileLine(first + (int)r)});
    rows.push_back(prompt);
    return rows;
}

TEST(TmuxFarEnd, ASessionInATmuxPaneShowsWhatTheConsoleShows) {
    if (!Tmux::Available())
        GTEST_SKIP() << "tmux is not installed";
    if (access("/usr/bin/less", X_OK) != 0 && access("/bin/less", X_OK) != 0)
        GTEST_SKIP() << "less is not installed";
    ASSERT_TRUE(rt::SetCodePage(437));
    Tmux tmux;
    const std::string dir = tmux.Dir();
    {
        std::ofstream file(dir + "/file.txt");
        for (int n = 1; n <= 60; n++)
            file << FileLine(n) << "\n";
    }
    // The pane waits until its output is being kept, runs wdhost on the
    // pane's terminal with a plain shell, then says how it ended and whether
    // the terminal's settings came back.
    std::ofstream(dir + "/run.sh")
        << "cd " << dir << "\n"
        << "tmux -L " << tmux.Socket() << " wait-for go\n"
        << "before=$(stty -g)\n"
        << "env PS1='wd$ ' ENV= LESSHISTFILE=- LESS= " << WDHOST_PATH << " --driver "
        << WDVT420_PATH << " --stats --log " << dir << "/log -- /bin/sh\n"
        << "echo \"status $?\" > " << dir << "/ended\n"
        << "[ \"$(stty -g)\" = \"$before\" ] && echo restored >> " << dir << "/ended\n"
        << "tmux -L " << tmux.Socket() << " wait-for -S ended\n"
        << "exec cat\n";
    ASSERT_TRUE(tmux.Start(dir + "/run.sh", 80, 24));
    ASSERT_EQ(tmux.Run("pipe-pane -t main 'cat > " + dir + "/line'"), 0);
    tmux.Signal("go");

    PaneScreen shown;
    EXPECT_TRUE(tmux.WaitForScreen(Expected({{"wd$"}}, 24, 80), shown)) << shown.Dump();

    tmux.Type("echo hello-$((6*7))");
    tmux.Key("Enter");
    const std::vector<ExpectedRow> afterEcho = {{"wd$ echo hello-$((6*7))"}, {"hello-42"}, {"wd$"}};
    EXPECT_TRUE(tmux.WaitForScreen(Expected(afterEcho, 24, 80), shown)) << shown.Dump();

    // A full-screen program: its first page, the next, and back again.
    tmux.Type("less file.txt");
    tmux.Key("Enter");
    EXPECT_TRUE(tmux.WaitForScreen(Expected(PagerRows(1, 24, {"file.txt", true}), 24, 80), shown))
        << shown.Dump();
    tmux.Key("Space");
    EXPECT_TRUE(tmux.WaitForScreen(Expected(PagerRows(24, 24, {":"}), 24, 80), shown))
        << shown.Dump();
    tmux.Type("b");
    EXPECT_TRUE(tmux.WaitForScreen(Expected(PagerRows(1, 24, {":"}), 24, 80), shown))
        << shown.Dump();

    // The window grows to 100x30: the session takes the largest text mode
    // that fits (80x25) and the pager draws one line more; the rest of the
    // window stays blank. Then back to 80x24.
    ASSERT_EQ(tmux.Run("resize-window -t main -x 100 -y 30"), 0);
    EXPECT_TRUE(tmux.WaitForScreen(Expected(PagerRows(1, 25, {":"}), 30, 100), shown))
        << shown.Dump();
    ASSERT_EQ(tmux.Run("resize-window -t main -x 80 -y 24"), 0);
    EXPECT_TRUE(tmux.WaitForScreen(Expected(PagerRows(1, 24, {":"}), 24, 80), shown))
        << shown.Dump();

    // Back at the shell, whose screen comes back.
    tmux.Type("q");
    EXPECT_TRUE(tmux.WaitUntil(24, 80, shown, [](const PaneScreen& s) {
        return s.text[1].rfind("hello-42 ", 0) == 0 &&
               s.text[0].find("line 01") == std::string::npos;
    })) << shown.Dump();
    tmux.Type("exit");
    tmux.Key("Enter");
    ASSERT_TRUE(tmux.WaitForChannel("ended")) << "wdhost did not end";
    EXPECT_EQ(ReadFile(dir + "/ended"), "status 0\nrestored\n");

    const std::string log = ReadFile(dir + "/log");
    const size_t mode = log.find("mode               rewriting (the device attributes ");
    EXPECT_NE(mode, std::string::npos) << log;
    EXPECT_NE(log.find("lack rectangular editing, 28)\n", mode), std::string::npos) << log;
    EXPECT_NE(log.find("runtime blocks     0\n"), std::string::npos) << log;

    // The line: the query first, and nothing tmux lacks.
    const std::string line = ReadFile(dir + "/line");
    EXPECT_EQ(line.rfind("\x1b[c", 0), 0u);
    EXPECT_EQ(hosttest::Vt420OnlyFunctions(line), std::vector<std::string>{});
}

// A window wider and taller than the page: long lines wrap at the page's
// edge, full-width reverse rows stay within it, nothing shows outside it,
// after a change of window too; the session ends with the terminal's own
// scrolling back and the next output below what the session showed.
struct WideCase {
    unsigned columns, rows;         // the window at the start
    unsigned pageColumns, pageRows; // the text mode that fits it
    unsigned nextColumns, nextRows; // the window after the change
    unsigned nextPageColumns, nextPageRows;
};

class TmuxWideWindow : public ::testing::TestWithParam<WideCase> {};

// What the listing command leaves on a page `width` wide.
std::vector<ExpectedRow> ListingRows(unsigned width) {
    const std::string zeros(width, '0');
    std::vector<ExpectedRow> rows = {{zeros}, {std::string(20, '0')}, {"next"}};
    for (int n = 1; n <= 3; n++)
        rows.push_back({std::string(width - 1, '0') + std::to_string(n)});
    std::string top = "top";
    top.resize(width, ' ');
    rows.push_back({top, true});
    rows.push_back({"after"});
    rows.push_back({"wd$"});
    return rows;
}
std::string ListingCommand(unsigned width) {
    const std::string w = std::to_string(width);
    return "clear; printf \"%0" + std::to_string(width + 20) + "d\\n\" 0; echo next; printf \"%0" +
           w + "d\\n\" 1 2 3; printf \"\\033[7m%-" + w + "s\\033[m\\n\" top; echo after";
}

TEST_P(TmuxWideWindow, LongAndFullWidthRowsStayOnThePage) {
    if (!Tmux::Available())
        GTEST_SKIP() << "tmux is not installed";
    const WideCase c = GetParam();
    ASSERT_TRUE(rt::SetCodePage(437));
    Tmux tmux;
    const std::string dir = tmux.Dir();
    std::ofstream(dir + "/run.sh")
        << "cd " << dir << "\n"
        << "tmux -L " << tmux.Socket() << " wait-for go\n"
        << "env PS1='wd$ ' ENV= " << WDHOST_PATH << " --driver " << WDVT420_PATH << " -- /bin/sh\n"
        << "echo AFTER-EXIT\n"
        << "tmux -L " << tmux.Socket() << " wait-for -S ended\n"
        << "exec cat\n";
    ASSERT_TRUE(tmux.Start(dir + "/run.sh", c.columns, c.rows));
    tmux.Signal("go");

    PaneScreen shown;
    EXPECT_TRUE(tmux.WaitForScreen(Expected({{"wd$"}}, c.rows, c.columns), shown)) << shown.Dump();
    tmux.Type(ListingCommand(c.pageColumns));
    tmux.Key("Enter");
    EXPECT_TRUE(tmux.WaitForScreen(Expected(ListingRows(c.pageColumns), c.rows, c.columns), shown))
        << shown.Dump();

    // Another window, another page: the same listing fits the new page.
    ASSERT_EQ(tmux.Run("resize-window -t main -x " + std::to_string(c.nextColumns) + " -y " +
                       std::to_string(c.nextRows)),
              0);
    tmux.Type(ListingCommand(c.nextPageColumns));
    tmux.Key("Enter");
    EXPECT_TRUE(tmux.WaitForScreen(
        Expected(ListingRows(c.nextPageColumns), c.nextRows, c.nextColumns), shown))
        << shown.Dump();

    // The end: the shell's next output comes below the last row used.
    tmux.Type("exit");
    tmux.Key("Enter");
    ASSERT_TRUE(tmux.WaitForChannel("ended")) << "wdhost did not end";
    std::vector<ExpectedRow> rows = ListingRows(c.nextPageColumns);
    rows.back().text = "wd$ exit";
    rows.push_back({"AFTER-EXIT"});
    PaneScreen after = Expected(rows, c.nextRows, c.nextColumns);
    // Written by the shell outside the session, in the terminal's own
    // rendition.
    after.renditions[rows.size() - 1] = std::string(c.nextColumns, '.');
    EXPECT_TRUE(tmux.WaitForScreen(after, shown)) << shown.Dump();
}

INSTANTIATE_TEST_SUITE_P(Windows, TmuxWideWindow,
                         ::testing::Values(WideCase{100, 30, 80, 25, 140, 50, 132, 48},
                                           WideCase{140, 50, 132, 48, 100, 30, 80, 25}));

// The ordinary telnet client against a listening wdhost, in a tmux pane: no
// local echo, one Enter runs one command, and the session takes the size the
// client tells, and again when its window changes.
TEST(TmuxTelnet, TheTelnetClientGetsOneEchoAndItsWindowsSize) {
    if (!Tmux::Available())
        GTEST_SKIP() << "tmux is not installed";
    if (std::system("command -v telnet >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "telnet is not installed";
    ASSERT_TRUE(rt::SetCodePage(437));
    hosttest::ListeningHost host;
    ASSERT_TRUE(host.Start({"--", "env", "PS1=wd$ ", "ENV=", "/bin/sh"})) << host.Log();
    Tmux tmux;
    const std::string dir = tmux.Dir();
    std::ofstream(dir + "/run.sh") << "telnet 127.0.0.1 " << host.Port() << "\nexec cat\n";
    ASSERT_TRUE(tmux.Start(dir + "/run.sh", 100, 30));

    PaneScreen shown;
    EXPECT_TRUE(tmux.WaitForScreen(Expected({{"wd$"}}, 30, 100), shown)) << shown.Dump();
    tmux.Type("echo hi-$((6*7)); stty size");
    tmux.Key("Enter");
    std::vector<ExpectedRow> rows = {
        {"wd$ echo hi-$((6*7)); stty size"}, {"hi-42"}, {"25 80"}, {"wd$"}};
    EXPECT_TRUE(tmux.WaitForScreen(Expected(rows, 30, 100), shown)) << shown.Dump();

    ASSERT_EQ(tmux.Run("resize-window -t main -x 140 -y 50"), 0);
    tmux.Type("stty size");
    tmux.Key("Enter");
    rows.back().text = "wd$ stty size";
    rows.push_back({"48 132"});
    rows.push_back({"wd$"});
    EXPECT_TRUE(tmux.WaitForScreen(Expected(rows, 50, 140), shown)) << shown.Dump();
    tmux.Type("exit");
    tmux.Key("Enter");
    EXPECT_EQ(host.Stop(), 0);
}

} // namespace
