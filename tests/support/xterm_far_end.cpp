/*
 * Drives a real xterm over a pseudo-terminal and reads its screen back into a Screen. Start brings
 * up Xvfb, then the terminal pair, then xterm, and ends in Reset; after that Write and Read can be
 * used in turn until Stop. Bytes coming from xterm collect in input_, where NextLine and NextReply
 * cut answers off the front in the order the requests were sent, so a request whose answer is left
 * unread shifts the later ones. Read combines those answers with the printed page, which arrives
 * by a separate path as a file in the work directory. Failures pass through Fail, which adds the
 * two programs' logs to the reason.
 */
#include "support/xterm_far_end.h"
#include "support/screen_dump.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace xtermfe {

namespace {

// Upper bound on any one wait for xterm or Xvfb; it only ends a hung test.
constexpr int kWaitLimitMs = 30000;

// Room for the largest page, 132 x 144 cells of the default 6 x 13 font.
constexpr const char* kDisplaySize = "1280x2048x24";

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait without end", so a deadline already
// past must not turn into one.
int RemainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

std::string FindProgram(const char* name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets the entry after the last colon be tried. With "/usr/bin:/bin" the first turn
    // ends at 8, the second runs from 9 to 13, and start becomes 14, past the size of 13, which
    // ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string Readable(std::string_view bytes) {
    std::string out;
    char hex[8];
    for (unsigned char b : bytes) {
        // The backslash is escaped too, so that an escape in the output cannot be confused with
        // the same characters in the input. ESC [ c comes out as \x1b[c.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += char(b);
        } else {
            snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

// The last 2000 bytes of a log, with "..." in front when something was cut. A file that cannot be
// opened gives "", which Fail treats like an empty log.
std::string Tail(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return "";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    if (text.size() > 2000)
        text = "..." + text.substr(text.size() - 2000);
    return text;
}

// Unlike Tail, this keeps a file that cannot be opened (false) apart from an empty one (true with
// empty text), and returns the whole content.
bool ReadFile(const std::string& path, std::string* text) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    text->clear();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    fclose(f);
    return true;
}

// Numbers of a reply such as "8;24;80": false unless all are decimal.
bool Numbers(std::string_view text, std::vector<unsigned>* out) {
    out->clear();
    unsigned value = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + unsigned(c - '0');
            digits = true;
        } else if (c == ';') {
            // A semicolon needs digits before it, so an empty field as in "8;;80" is refused
            // instead of being read as 0.
            if (!digits)
                return false;
            out->push_back(value);
            value = 0;
            digits = false;
        } else {
            return false;
        }
    }
    // The last number has no semicolon after it and is stored here: "8;24;80" stores 8 and 24 in
    // the loop and 80 below. Empty text and a trailing semicolon fail at this check.
    if (!digits)
        return false;
    out->push_back(value);
    return true;
}

// One line of the printer output: ESC # 5 (single width), then characters,
// each one with attributes preceded by its own SGR; a character with no SGR
// right before it has none. Characters come UTF-8 encoded.
bool ParsePrintedRow(std::string_view line, Screen* screen, unsigned row, std::string* error) {
    // Counts cells, not bytes: SGR sequences take no column and a two-byte character takes one.
    unsigned column = 0;
    uint8_t pending = 0;
    size_t i = 0;
    while (i < line.size()) {
        unsigned char b = line[i];
        if (b == 0x1B) {
            if (i + 2 < line.size() && line[i + 1] == '#' && line[i + 2] == '5') {
                i += 3;
                continue;
            }
            if (i + 1 < line.size() && line[i + 1] == '[') {
                size_t end = line.find('m', i + 2);
                if (end == std::string_view::npos) {
                    *error = "printed row " + std::to_string(row + 1) + ": SGR without end";
                    return false;
                }
                std::vector<unsigned> params;
                std::string_view text = line.substr(i + 2, end - i - 2);
                // ESC [ m has no parameters; Numbers would refuse the empty text, so it is let
                // through as an SGR that sets nothing.
                if (!text.empty() && !Numbers(text, &params)) {
                    *error = "printed row " + std::to_string(row + 1) + ": bad SGR \"" +
                             Readable(text) + "\"";
                    return false;
                }
                // Each SGR replaces the one before it, while the parameters inside one add up:
                // "0;1;7" gives kBold | kReverse, 0x09. Parameters without a bit here, such as 0,
                // are passed over.
                pending = 0;
                for (unsigned p : params) {
                    if (p == 1)
                        pending |= kBold;
                    else if (p == 4)
                        pending |= kUnderline;
                    else if (p == 5)
                        pending |= kBlink;
                    else if (p == 7)
                        pending |= kReverse;
                }
                i = end + 1;
                continue;
            }
            *error = "printed row " + std::to_string(row + 1) + ": unexpected \"" +
                     Readable(line.substr(i, 4)) + "\"";
            return false;
        }
        unsigned code = b;
        size_t length = 1;
        // Two-byte UTF-8: five bits from the first byte, six from the second. C3 A9 gives (0x03 <<
        // 6) | 0x29 = 0xE9. Longer sequences, a stray continuation byte and a character cut off by
        // the end of the line go to the error branch below.
        if (b >= 0xC0 && b < 0xE0 && i + 1 < line.size()) {
            code = ((b & 0x1Fu) << 6) | (uint8_t(line[i + 1]) & 0x3Fu);
            length = 2;
        } else if (b >= 0x80) {
            *error = "printed row " + std::to_string(row + 1) + ": glyph outside Latin-1 at byte " +
                     std::to_string(i);
            return false;
        }
        // Two bytes can encode up to 0x7FF but a Cell holds one byte, so larger codes are refused.
        // The column check keeps the store below inside its own row; the row itself is bounded by
        // ParsePrint, which sizes cells from the number of lines.
        if (code > 0xFF || column >= screen->columns) {
            *error = "printed row " + std::to_string(row + 1) + ": glyph 0x" +
                     std::to_string(code) + " or column " + std::to_string(column + 1) +
                     " off the page";
            return false;
        }
        screen->cells[size_t(row) * screen->columns + column] = Cell{uint8_t(code), pending};
        // Attributes hold for one glyph only, so the next one starts plain unless it brings its
        // own SGR.
        pending = 0;
        column++;
        i += length;
    }
    return true;
}

} // namespace

// Outside the page the result is a shared blank cell, so callers can probe any position. Inside,
// the reference points into cells and is valid only until that vector is reassigned.
const Cell& Screen::At(unsigned row, unsigned column) const {
    static const Cell outside{};
    if (row >= rows || column >= columns)
        return outside;
    return cells[size_t(row) * columns + column];
}

std::string Screen::Dump() const {
    std::string out;
    char line[256];
    // The cursor is stored zero-based and shown one-based, the way the terminal's own reports
    // count.
    snprintf(line, sizeof line, "page %ux%u, cursor %u;%u%s%s, autowrap %s, rendition 0x%02x%s\n",
             rows, columns, cursorRow + 1, cursorColumn + 1, cursorVisible ? "" : ", hidden",
             wrapPending ? ", wrap pending" : "", autowrap ? "on" : "off", rendition,
             keyboardLocked ? ", keyboard locked" : "");
    out += line;
    screendump::AppendRows(out, *this, rows, columns);
    return out;
}

std::string MissingPrograms() {
    std::string missing;
    for (const char* name : {"xterm", "Xvfb"}) {
        // Joins the names for a message: "xterm", "Xvfb" or "xterm and Xvfb".
        if (FindProgram(name).empty())
            missing += missing.empty() ? name : std::string(" and ") + name;
    }
    return missing;
}

bool XtermFarEnd::Fail(std::string* error, const std::string& what) {
    // Copied before *error is assigned, because what may be the same string: Read passes *error as
    // the reason in order to add the logs to it.
    std::string text = what;
    for (const char* log : {"xvfb.log", "xterm.log"}) {
        // Without a work directory there are no logs yet, and the path would otherwise start at
        // the root.
        std::string tail = dir_.empty() ? "" : Tail(dir_ + "/" + log);
        if (!tail.empty())
            text += std::string("\n--- ") + log + ":\n" + tail;
    }
    *error = text;
    return false;
}

// Starts one program with exactly the given environment, standard input from /dev/null and both
// outputs in the log. Descriptors without the close-on-exec flag are inherited, which Start relies
// on for the display pipe and for the terminal's slave side.
bool XtermFarEnd::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& log, pid_t* pid, std::string* error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // These arrays only borrow the characters of argv and env, so both vectors must stay unchanged
    // until posix_spawnp has returned. Each array ends with a null pointer, as exec requires.
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = posix_spawnp(pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of setting errno. The id goes back to
    // -1 below so that Stop does not signal a process that was never started.
    if (rc != 0) {
        *pid = -1;
        return Fail(error, "cannot start " + argv[0] + ": " + strerror(rc));
    }
    return true;
}

// A failure half way leaves what was already created in the members, for Stop or the destructor to
// clean up; only descriptors held in local variables are closed on the way out.
bool XtermFarEnd::Start(std::string* error) {
    std::string missing = MissingPrograms();
    if (!missing.empty()) {
        *error = missing + " not installed";
        return false;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/xterm-far-end.XXXXXX";
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern holds the real directory
    // name afterwards. dir_ is set only on success, which keeps Stop from removing a directory
    // that was not made here.
    if (!mkdtemp(pattern.data())) {
        *error = "mkdtemp: " + std::string(strerror(errno));
        return false;
    }
    dir_ = pattern;

    std::vector<std::string> env;
    // Inherited display and locale settings are left out, not just followed by new ones, because a
    // name that occurs twice in an environment has no dependable value.
    for (char** e = environ; *e; e++) {
        std::string_view entry(*e);
        if (entry.starts_with("DISPLAY=") || entry.starts_with("LANG=") || entry.starts_with("LC_"))
            continue;
        env.emplace_back(entry);
    }
    // A single-byte locale, so that xterm reads bytes, not UTF-8.
    env.push_back("LANG=C");
    env.push_back("LC_ALL=C");

    // Xvfb picks a free display itself and writes its number to a pipe once
    // it accepts clients.
    int fds[2];
    if (pipe(fds) != 0)
        return Fail(error, "pipe: " + std::string(strerror(errno)));
    // Only the read end is closed on exec. Xvfb must inherit the write end, since its number is
    // what -displayfd names.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    bool spawned = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                          kDisplaySize, "-nolisten", "tcp", "-noreset"},
                         env, dir_ + "/xvfb.log", &xvfb_, error);
    // With this copy gone Xvfb holds the write end, so if it dies early the read below sees end of
    // file instead of waiting for the full limit.
    close(fds[1]);
    if (!spawned) {
        close(fds[0]);
        return false;
    }
    std::string number;
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    // The newline marks the number as complete; stopping sooner could take "1" for "12". "12\n"
    // becomes display ":12".
    while (number.empty() || number.back() != '\n') {
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, RemainingMs(deadline));
        char c;
        if (ready <= 0 || read(fds[0], &c, 1) != 1) {
            close(fds[0]);
            return Fail(error, ready == 0 ? "Xvfb gave no display number"
                                          : "Xvfb ended before it was ready");
        }
        number += c;
    }
    close(fds[0]);
    number.pop_back();
    display_ = ":" + number;
    env.push_back("DISPLAY=" + display_);

    // The pseudo-terminal: xterm gets the slave side with -S, the test keeps
    // the master. Raw mode, so that every byte passes unchanged both ways.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return Fail(error, "pseudo-terminal: " + std::string(strerror(errno)));
    // Keeps xterm from inheriting the master; it is meant to hold the slave side only.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    std::string slaveName = ptsname(master_);
    // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal. The
    // descriptor is left open across exec on purpose, because xterm takes it over by number.
    int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0)
        return Fail(error, "open " + slaveName + ": " + strerror(errno));
    termios mode;
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);

    // The watch is in place before xterm exists, so no rename can be missed. It reports names
    // moved into the directory, so writing print.part raises no event. Non-blocking reads let Read
    // drain old events and WaitForPrint look before it polls.
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0 || inotify_add_watch(inotify_, dir_.c_str(), IN_MOVED_TO) < 0) {
        close(slave);
        return Fail(error, "inotify: " + std::string(strerror(errno)));
    }

    // The print lands in print.txt only when it is complete: xterm does not
    // wait for its printer command, so the rename is the signal.
    std::string printer = "*printerCommand: cat > " + dir_ + "/print.part && mv " + dir_ +
                          "/print.part " + dir_ + "/print.txt";
    // The last argument names the terminal and the inherited descriptor: slave "/dev/pts/5" open
    // as 7 gives "-Spts/5/7".
    std::vector<std::string> argv = {
        "xterm",
        "-ti",
        "vt420",
        "+u8",
        "-geometry",
        "80x24",
        "-xrm",
        "*allowWindowOps: true", // DECSLPP and the window size report
        "-xrm",
        "*c132: true", // DECCOLM
        "-xrm",
        "*allowC1Printable: true", // 0x80-0x9F are glyphs, not C1 controls
        "-xrm",
        printer,
        "-xrm",
        "*printAttributes: 1", // renditions in the print
        "-xrm",
        "*printerAutoClose: true", // one printer command per print
        "-xrm",
        "*scrollBar: false",
        "-xrm",
        "*saveLines: 0",
        "-S" + slaveName.substr(strlen("/dev/")) + "/" + std::to_string(slave),
    };
    spawned = Spawn(argv, env, dir_ + "/xterm.log", &xterm_, error);
    // After this the test no longer holds the slave side, so xterm's end shows up on the master as
    // a hangup or a failed read. It must come after Spawn, or xterm would inherit nothing.
    close(slave);
    if (!spawned)
        return false;

    // xterm announces itself with its window id on a line of its own.
    std::string line;
    // This line has to be taken out of input_ before the first request, or NextReply would report
    // it as stray bytes before the answer.
    if (!NextLine(&line, error))
        return false;
    // Its device attributes must say VT420 (level 64).
    if (!Write("\x1b[c", error))
        return false;
    std::string reply;
    if (!NextReply(&reply, error))
        return false;
    if (!reply.starts_with("\x1b[?64;"))
        return Fail(error, "xterm is not a VT420: device attributes \"" + Readable(reply) + "\"");
    return Reset(error);
}

// Waits for one batch of bytes and appends it, whole answer or not; the callers loop and look
// again. End of file and a read error both count as a closed line.
bool XtermFarEnd::ReadMore(int timeoutMs, std::string* error) {
    pollfd p{master_, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready == 0)
        return Fail(error, "xterm did not answer; so far it sent \"" + Readable(input_) + "\"");
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0)
        return Fail(error, "xterm's side of the line closed");
    input_.append(buffer, size_t(n));
    return true;
}

bool XtermFarEnd::NextLine(std::string* line, std::string* error) {
    // One deadline for the whole line, so that bytes trickling in cannot extend the wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    size_t end;
    while ((end = input_.find('\n')) == std::string::npos)
        if (!ReadMore(RemainingMs(deadline), error))
            return false;
    *line = input_.substr(0, end);
    input_.erase(0, end + 1);
    return true;
}

// The next CSI or DCS sequence xterm sent.
bool XtermFarEnd::NextReply(std::string* reply, std::string* error) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    for (;;) {
        size_t start = input_.find('\x1b');
        // The byte after ESC decides the kind of answer, so an ESC that ends the buffer waits for
        // more input.
        if (start != std::string::npos && start + 1 < input_.size()) {
            size_t end = std::string::npos;
            if (input_[start + 1] == '[') {
                // A CSI sequence ends at its first byte from 0x40 to 0x7E, the "t" in ESC [
                // 8;24;80 t. The search starts after the "[", which is itself in that range.
                for (size_t i = start + 2; i < input_.size(); i++)
                    if (uint8_t(input_[i]) >= 0x40 && uint8_t(input_[i]) <= 0x7E) {
                        end = i + 1;
                        break;
                    }
            } else if (input_[start + 1] == 'P') {
                // A DCS string ends with ESC backslash, and both bytes belong to the reply.
                size_t st = input_.find("\x1b\\", start + 2);
                if (st != std::string::npos)
                    end = st + 2;
            } else {
                return Fail(error, "unexpected answer \"" + Readable(input_) + "\"");
            }
            if (end != std::string::npos) {
                if (start != 0)
                    return Fail(error, "stray bytes before an answer: \"" +
                                           Readable(input_.substr(0, start)) + "\"");
                *reply = input_.substr(0, end);
                // Later answers may already be in the buffer and stay there for the next call.
                input_.erase(0, end);
                return true;
            }
        }
        if (!ReadMore(RemainingMs(deadline), error))
            return false;
    }
}

// Returns once the terminal line has accepted the bytes, not once xterm has acted on them. A
// caller that needs that must send a request and wait for its answer.
bool XtermFarEnd::Write(std::string_view bytes, std::string* error) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    while (!bytes.empty()) {
        // Take xterm's answers while waiting, so that neither side blocks the other.
        pollfd p{master_, POLLOUT | POLLIN, 0};
        int ready = poll(&p, 1, RemainingMs(deadline));
        if (ready == 0)
            return Fail(error, "xterm stopped reading");
        if (p.revents & POLLIN) {
            char buffer[4096];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0)
                input_.append(buffer, size_t(n));
        }
        if (p.revents & (POLLERR | POLLHUP))
            return Fail(error, "xterm's side of the line closed");
        if (p.revents & POLLOUT) {
            ssize_t n = write(master_, bytes.data(), bytes.size());
            // EAGAIN and EINTR mean nothing was taken; bytes is unchanged and the loop polls
            // again. A partial write drops only the part that was accepted.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return Fail(error, "write to xterm: " + std::string(strerror(errno)));
            if (n > 0)
                bytes.remove_prefix(size_t(n));
        }
    }
    return true;
}

bool XtermFarEnd::PageSize(unsigned* rows, unsigned* columns, std::string* error) {
    std::string reply;
    std::vector<unsigned> numbers;
    if (!Write("\x1b[18t", error) || !NextReply(&reply, error))
        return false;
    // ESC [ 8;24;80 t is 10 bytes; dropping two in front and one behind leaves "8;24;80". The
    // leading 8 marks the report as the text area size in characters, rows before columns.
    if (!reply.starts_with("\x1b[") || !reply.ends_with("t") ||
        !Numbers(std::string_view(reply).substr(2, reply.size() - 3), &numbers) ||
        numbers.size() != 3 || numbers[0] != 8)
        return Fail(error, "bad window size report \"" + Readable(reply) + "\"");
    *rows = numbers[1];
    *columns = numbers[2];
    return true;
}

bool XtermFarEnd::Reset(std::string* error) {
    // RIS leaves the page length alone, so it is set back as well.
    unsigned rows, columns;
    // The literal is split because a hex escape takes in every hex digit that follows, and "c" is
    // one. The size report behind it also proves that xterm has carried out the RIS.
    if (!Write("\x1b"
               "c",
               error) ||
        !PageSize(&rows, &columns, error))
        return false;
    if (rows != 24 && !Write("\x1b[24t", error))
        return false;
    if (columns != 80 && !Write("\x1b[80$|", error))
        return false;
    // The second size report confirms the page size and, since xterm works in order, that the
    // erase and cursor move before it are done.
    if (!Write("\x1b[2J\x1b[1;1H", error) || !PageSize(&rows, &columns, error))
        return false;
    if (rows != 24 || columns != 80)
        return Fail(error, "page stays at " + std::to_string(rows) + "x" + std::to_string(columns) +
                               " after reset");
    // Leftover bytes would otherwise be taken for the answer to the next request.
    input_.clear();
    return true;
}

bool XtermFarEnd::WaitForPrint(std::string* error) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitLimitMs);
    for (;;) {
        alignas(inotify_event) char buffer[4096];
        // Read before polling, since the rename may have happened while Read was still collecting
        // replies. With nothing queued this fails with EAGAIN and the poll below waits.
        ssize_t n = read(inotify_, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n;) {
            auto* event = reinterpret_cast<inotify_event*>(buffer + i);
            if (event->len && strcmp(event->name, "print.txt") == 0)
                return true;
            // Events vary in length: the header is followed by len bytes of name, padding
            // included, and a single read can return several.
            i += ssize_t(sizeof(inotify_event) + event->len);
        }
        if (n < 0 && errno != EAGAIN)
            return Fail(error, "inotify: " + std::string(strerror(errno)));
        pollfd p{inotify_, POLLIN, 0};
        if (poll(&p, 1, RemainingMs(deadline)) == 0)
            return Fail(error, "xterm's printer command left no print");
    }
}

bool XtermFarEnd::Read(Screen* screen, std::string* error) {
    std::string path = dir_ + "/print.txt";
    // The old print goes first, so that what is read at the end can only come from this request.
    unlink(path.c_str());
    // Forget earlier events: only the rename that follows this print counts.
    alignas(inotify_event) char drain[4096];
    while (read(inotify_, drain, sizeof drain) > 0) {
    }

    // Window size, print, cursor information, then DECTCEM, DECAWM and KAM.
    if (!Write("\x1b[18t\x1b[i\x1b[1$w\x1b[?25$p\x1b[?7$p\x1b[2$p", error))
        return false;
    // Six requests but five replies: the print, ESC [ i, answers through the file. The replies
    // must be taken in the order of the requests, as nothing else tells the two private mode
    // reports apart until their prefixes are checked.
    std::string size, cursor, tcem, awm, kam;
    if (!NextReply(&size, error) || !NextReply(&cursor, error) || !NextReply(&tcem, error) ||
        !NextReply(&awm, error) || !NextReply(&kam, error))
        return false;

    std::vector<unsigned> numbers;
    if (!size.starts_with("\x1b[") || !size.ends_with("t") ||
        !Numbers(std::string_view(size).substr(2, size.size() - 3), &numbers) ||
        numbers.size() != 3 || numbers[0] != 8 || numbers[1] == 0 || numbers[2] == 0)
        return Fail(error, "bad window size report \"" + Readable(size) + "\"");
    *screen = Screen{};
    screen->rows = numbers[1];
    screen->columns = numbers[2];
    screen->cells.assign(size_t(screen->rows) * screen->columns, Cell{});

    // DECCIR: Pr;Pc;Pp;Srend;Satt;Sflag;Pgl;Pgr;Scss;Sdesig, where Srend and
    // Sflag are characters 0x40 plus bits; Sflag 0x08 is the pending wrap.
    const std::string_view head = "\x1bP1$u";
    std::vector<std::string> fields;
    if (cursor.starts_with(head) && cursor.ends_with("\x1b\\")) {
        // Removes the five bytes of the head and the two of the closing ESC backslash, leaving the
        // fields between semicolons.
        std::string body = cursor.substr(head.size(), cursor.size() - head.size() - 2);
        size_t start = 0;
        for (size_t end; (end = body.find(';', start)) != std::string::npos; start = end + 1)
            fields.push_back(body.substr(start, end - start));
        // The last field has no semicolon after it and is added here, so an empty one counts too.
        fields.push_back(body.substr(start));
    }
    std::vector<unsigned> position;
    // Fields 0 and 1 are row and column, 3 the rendition and 5 the flags. The size checks come
    // first because the code below indexes into those fields.
    if (fields.size() < 6 || !Numbers(fields[0] + ";" + fields[1], &position) ||
        fields[3].size() != 1 || fields[5].size() != 1)
        return Fail(error, "bad cursor information report \"" + Readable(cursor) + "\"");
    screen->cursorRow = position[0] - 1;
    screen->cursorColumn = position[1] - 1;
    // The low four bits match the kBold to kReverse values directly: "I" is 0x49 and gives 0x09,
    // bold and reverse. The 0x40 only makes the character printable.
    screen->rendition = uint8_t(fields[3][0] & 0x0F);
    screen->wrapPending = (fields[5][0] & 0x08) != 0;

    // DECRPM: Ps 1 set, 2 reset.
    auto mode = [&](const std::string& reply, const char* prefix, bool* value) {
        std::string_view want(prefix);
        // The exact length leaves room for one digit between prefix and "$y", as in ESC [ ?25;1$y.
        // Other values, such as 0 for a mode xterm does not know, are errors and not taken as
        // reset.
        if (!reply.starts_with(want) || !reply.ends_with("$y") || reply.size() != want.size() + 3 ||
            (reply[want.size()] != '1' && reply[want.size()] != '2'))
            return Fail(error, "bad mode report \"" + Readable(reply) + "\"");
        *value = reply[want.size()] == '1';
        return true;
    };
    if (!mode(tcem, "\x1b[?25;", &screen->cursorVisible) ||
        !mode(awm, "\x1b[?7;", &screen->autowrap) || !mode(kam, "\x1b[2;", &screen->keyboardLocked))
        return false;

    if (!WaitForPrint(error))
        return false;
    std::string printed;
    if (!ReadFile(path, &printed))
        return Fail(error, "cannot read " + path);
    // Saved because ParsePrint overwrites rows with the number of printed lines. Comparing the two
    // catches a print that is too short or too long for the reported page.
    unsigned rows = screen->rows;
    if (!ParsePrint(printed, screen, error))
        return Fail(error, *error);
    if (screen->rows != rows)
        return Fail(error, "print has " + std::to_string(screen->rows) + " rows, the page " +
                               std::to_string(rows));
    return true;
}

bool ParsePrint(std::string_view printed, Screen* screen, std::string* error) {
    std::vector<std::string_view> lines;
    std::string_view rest(printed);
    // A line counts only with its newline, so a cut-off print is refused instead of yielding a
    // short last row. "AB\r\nC\n" gives the rows "AB" and "C".
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            *error = "print ends inside a row: \"" + Readable(rest) + "\"";
            return false;
        }
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        rest.remove_prefix(end + 1);
    }
    screen->rows = unsigned(lines.size());
    // Starts from blanks, so a row printed shorter than the page keeps default cells at its right
    // end.
    screen->cells.assign(size_t(screen->rows) * screen->columns, Cell{});
    for (unsigned r = 0; r < screen->rows; r++)
        if (!ParsePrintedRow(lines[r], screen, r, error))
            return false;
    return true;
}

// Can be called again and after a failed Start: each resource is marked as gone once released.
// xterm ends before Xvfb, so it does not lose its display while running.
void XtermFarEnd::Stop() {
    // Only the two processes started here, by their ids.
    for (pid_t* pid : {&xterm_, &xvfb_}) {
        // The guard matters: kill with -1 would signal every process the user may signal.
        if (*pid > 0) {
            kill(*pid, SIGTERM);
            int status;
            // Waits until the process is really gone, so it leaves no zombie and writes no more to
            // the logs that are removed below. A signal merely restarts the wait.
            while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
            *pid = -1;
        }
        if (pid == &xterm_ && master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }
    if (inotify_ >= 0) {
        close(inotify_);
        inotify_ = -1;
    }
    if (!dir_.empty()) {
        // rmdir removes only an empty directory, so a new file placed in the work directory has to
        // be added to this list.
        for (const char* name : {"print.txt", "print.part", "xvfb.log", "xterm.log"})
            unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
}

} // namespace xtermfe
