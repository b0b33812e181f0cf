/*
 * Decides what a fresh connection wants and runs the client that asks for it. Greet peeks at the
 * socket for a request line and consumes one only after recognising its beginning; otherwise it
 * falls back to a menu, whose raw bytes DecodeMenuAnswer decodes again from the start after each
 * read. Both ways end in ParseRequestLine, which also reads the line RunAttachClient sends from
 * the other end. Nothing is shared between calls: the result travels in a ConnectionRequest, whose
 * default Want, NewSession, stands unless something else is settled.
 */
#include "attach.h"

#include "cast.h"
#include "clock.h"
#include "lines.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace host {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether text could still become a request line as more bytes come.
bool MayBecomeRequest(const std::string& text) {
    for (const char* word : {"attach ", "list"}) {
        std::string w = word;
        // Only the length both have is compared, so "att" and "attach 3" fit and "apple" does not.
        // Empty text fits too, which keeps Greet waiting when nothing can be read yet.
        size_t n = std::min(w.size(), text.size());
        if (text.compare(0, n, w, 0, n) == 0)
            return true;
    }
    return false;
}

// Waits up to ms for fd to be readable, in slices so that a stopping host
// is noticed; false when the time ran out or the host stops.
bool WaitReadable(int fd, unsigned ms, const std::function<bool()>& fStopping) {
    const uint64_t deadline = NowMs() + ms;
    for (;;) {
        if (fStopping && fStopping())
            return false;
        uint64_t now = NowMs();
        struct pollfd p = {fd, POLLIN, 0};
        // A slice is at most 200 ms, the longest a stop goes unnoticed: ms = 500 polls for about
        // 200, 200 and 100. With ms = 0 this is a single look without waiting. The comparison
        // comes before the subtraction because the times are unsigned and would wrap once the
        // deadline has passed.
        int r = poll(&p, 1, (int)std::min<uint64_t>(now < deadline ? deadline - now : 0, 200));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // the read tells what went wrong
        if (NowMs() >= deadline)
            return false;
    }
}

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process. On false, part of the text may
// already have gone out.
bool SendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

} // namespace

bool ParseRequestLine(const std::string& line, ConnectionRequest& request) {
    request = ConnectionRequest{};
    std::istringstream words(line);
    std::string verb, name, size, more;
    words >> verb;
    if (verb != "attach" && verb != "list")
        return false;
    // Set before the rest is checked, so that each failure below reports Bad; only a line that
    // passes in full replaces it.
    request.Want = ConnectionRequest::Kind::Bad;
    if (verb == "list") {
        if (words >> more)
            return false;
        request.Want = ConnectionRequest::Kind::List;
        return true;
    }
    // Fails without a name or with a fourth word. For "attach 3" reading size fails and leaves it
    // empty, which is allowed: Size then keeps its default.
    if (!(words >> name) || (words >> size && words >> more))
        return false;
    if (!size.empty()) {
        unsigned columns = 0, rows = 0;
        if (!ParseSize(size, columns, rows))
            return false;
        request.Size = LineSize{columns, rows};
    }
    request.Want = ConnectionRequest::Kind::Attach;
    request.Name = name;
    return true;
}

// Works in two passes over all bytes received so far: first telnet commands are removed, then the
// rest is read as ASCII or scan codes. It keeps no state, because a later byte can change how the
// earlier ones are read; callers pass the whole input again each time. On false, answer is left
// untouched.
bool DecodeMenuAnswer(const std::string& raw, std::string& answer) {
    // Telnet's commands first: IAC IAC is a data byte, IAC SB .. IAC SE
    // and IAC WILL/WONT/DO/DONT with its option are skipped, as is any
    // other two-byte command.
    std::string data;
    for (size_t i = 0; i < raw.size(); i++) {
        unsigned char b = (unsigned char)raw[i];
        if (b != 0xFF) {
            data += (char)b;
            continue;
        }
        // A command cut off at the end of the input is dropped for this call only; the next call
        // sees it again with its remaining bytes.
        if (i + 1 >= raw.size())
            break;
        unsigned char command = (unsigned char)raw[i + 1];
        if (command == 0xFF) {
            data += (char)0xFF;
            i++;
        } else if (command >= 0xFB && command <= 0xFE) {
            // Together with the loop's own step this passes three bytes: IAC, the verb and its
            // option.
            i += 2;
        } else if (command == 0xFA) {
            // Until the closing IAC SE arrives, everything from the subnegotiation on is held
            // back, so its contents are never taken for typing.
            size_t end = raw.find("\xFF\xF0", i + 2);
            if (end == std::string::npos)
                break;
            i = end + 1;
        } else {
            i++;
        }
    }
    // A terminal in PC-Term mode sends scan codes, whose key releases have
    // the high bit; typed text never has it.
    bool fScanCodes = false;
    // One high byte anywhere switches the whole input to scan codes. Pressing 9 sends 0A, which
    // alone reads as a line feed and so as an empty answer; once its release 8A follows, the same
    // 0A is the digit 9.
    for (char c : data)
        if ((unsigned char)c & 0x80)
            fScanCodes = true;
    std::string line;
    bool fDone = false;
    for (size_t i = 0; i < data.size() && !fDone; i++) {
        unsigned char b = (unsigned char)data[i];
        if (fScanCodes) {
            if (b & 0x80)
                continue; // a release, or the extended-key prefix
            // The digit row runs 1 to 9 and then 0, so 02 gives '1' and 0B gives '0'. 0E is
            // Backspace and 1C Enter; other presses are ignored. As the prefix E0 is skipped
            // above, the keypad's Enter (E0 1C) counts as well.
            if (b >= 0x02 && b <= 0x0B)
                line += "1234567890"[b - 0x02];
            else if (b == 0x0E && !line.empty())
                line.pop_back();
            else if (b == 0x1C)
                fDone = true;
        } else if (b == '\r' || b == '\n') {
            fDone = true;
        } else if (b == 0x08 || b == 0x7F) {
            if (!line.empty())
                line.pop_back();
        } else if (b >= 0x20 && b < 0x7F) {
            line += (char)b;
        }
    }
    if (!fDone)
        return false;
    size_t first = line.find_first_not_of(' ');
    size_t last = line.find_last_not_of(' ');
    // A line of blanks alone becomes the empty answer, the same as Enter by itself.
    answer = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    return true;
}

std::string MenuText(const std::vector<SessionListing>& detached) {
    return "wdhost: your detached sessions:\r\n" + ListingText(detached) +
           "Type a session's number and Enter to take it up, or Enter for a new session: ";
}

// Returns Gone when the peer closes or sending the menu fails, and the parsed request, Bad
// included, when a line was recognised. Otherwise the detached sessions decide: with none the
// result is NewSession without any menu, else the user's answer settles it.
ConnectionRequest Greet(int fd, bool fHasSessions,
                        const std::function<std::vector<SessionListing>()>& detached,
                        const std::function<bool()>& fStopping) {
    ConnectionRequest request;
    // A program's request line: looked at, and taken only when it is one.
    // A client sends it as soon as it has connected, so it is nearly always
    // here already; only a user with sessions to take up waits a moment for
    // it, and a new session of anyone else starts at once.
    if (WaitReadable(fd, fHasSessions ? kRequestGraceMs : 0, fStopping)) {
        const uint64_t deadline = NowMs() + kRequestLineMs;
        char peek[512];
        for (;;) {
            // MSG_PEEK leaves the bytes in the socket, so input that proves to be no request is
            // still there for the session to read.
            ssize_t n = recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) {
                request.Want = ConnectionRequest::Kind::Gone;
                return request;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                request.Want = ConnectionRequest::Kind::Gone;
                return request;
            }
            std::string seen(peek, n > 0 ? (size_t)n : 0);
            size_t end = seen.find_first_of("\r\n");
            if (!MayBecomeRequest(seen))
                break;
            if (end != std::string::npos) {
                std::string line = seen.substr(0, end);
                // Takes the line with its end, which may be CR LF, CR NUL as telnet sends it, or a
                // single character. A byte left behind would reach the session as typing.
                size_t take = end + 1;
                if (seen[end] == '\r' && take < seen.size() &&
                    (seen[take] == '\n' || seen[take] == '\0'))
                    take++;
                (void)!recv(fd, peek, take, MSG_DONTWAIT);
                ParseRequestLine(line, request);
                if (request.Want != ConnectionRequest::Kind::NewSession)
                    return request;
                break;
            }
            // A line that fills the whole buffer without an end, or is still unfinished at the
            // deadline, is not waited for any longer.
            if ((size_t)n == sizeof peek || NowMs() >= deadline)
                break;
            // Part of a request so far: wait for the rest.
            struct pollfd p = {fd, POLLIN, 0};
            (void)poll(&p, 1, 50);
        }
    }
    std::vector<SessionListing> sessions = detached ? detached() : std::vector<SessionListing>();
    if (sessions.empty())
        return request;
    if (!SendAll(fd, MenuText(sessions))) {
        request.Want = ConnectionRequest::Kind::Gone;
        return request;
    }
    std::string raw, answer;
    // One deadline covers the whole answer; further keys do not extend it.
    const uint64_t deadline = NowMs() + kMenuAnswerMs;
    for (;;) {
        uint64_t now = NowMs();
        if (now >= deadline)
            break;
        // False means either time ran out or the host is stopping, so fStopping is asked again: a
        // stop gives Gone, a timeout goes on with what was typed.
        if (!WaitReadable(fd, (unsigned)(deadline - now), fStopping)) {
            if (fStopping && fStopping())
                request.Want = ConnectionRequest::Kind::Gone;
            break;
        }
        char chunk[256];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            request.Want = ConnectionRequest::Kind::Gone;
            return request;
        }
        if (n > 0)
            raw.append(chunk, (size_t)n);
        if (!DecodeMenuAnswer(raw, answer))
            continue;
        // Bytes still coming may show the answer to be scan codes.
        if (WaitReadable(fd, kMenuSettleMs, fStopping))
            continue;
        break;
    }
    (void)!SendAll(fd, "\r\n");
    // No finished answer, or Enter alone, leaves the request at NewSession.
    if (!DecodeMenuAnswer(raw, answer) || answer.empty())
        return request;
    // A full request line is accepted at the menu too. Anything else is taken whole as a session
    // name: "2" fails to parse and becomes Attach with Name "2".
    if (!ParseRequestLine(answer, request)) {
        request = ConnectionRequest{};
        request.Want = ConnectionRequest::Kind::Attach;
        request.Name = answer;
    }
    return request;
}

int RunAttachClient(const std::string& path, const std::string& name, bool fList,
                    std::string& error) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes.
    if (path.size() >= sizeof address.sun_path) {
        error = path + ": the socket's path is too long";
        close(fd);
        return 1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        error = path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return 1;
    }
    std::string request = "list\r\n";
    std::unique_ptr<Line> terminal;
    if (!fList) {
        request = "attach " + name;
        unsigned columns, rows;
        if (TerminalSize(STDIN_FILENO, columns, rows))
            request += " " + std::to_string(columns) + "x" + std::to_string(rows);
        request += "\r\n";
        // Opened before the request is sent, so that without a usable terminal the host is never
        // asked to hand over the session.
        terminal = OpenUserTerminal(error);
        if (!terminal) {
            close(fd);
            return 1;
        }
    }
    if (!SendAll(fd, request)) {
        error = path + ": " + strerror(errno);
        close(fd);
        return 1;
    }
    // Bytes both ways until the host closes (or the terminal ends); a
    // listing is printed with its line ends as a file has them.
    std::string first; // the host's first bytes: its refusal, if it refused
    bool fInput = !fList;
    for (;;) {
        // poll ignores a negative descriptor, so input that has ended, or a listing that takes
        // none, no longer wakes the loop.
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {fInput ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        char chunk[65536];
        // Hang-up and error also lead to a read, so output still queued is printed before the read
        // returns zero or fails and ends the loop.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            std::string out(chunk, (size_t)n);
            if (first.size() < 64)
                first += out.substr(0, 64 - first.size());
            if (fList) {
                std::string plain;
                for (char c : out)
                    if (c != '\r')
                        plain += c;
                out.swap(plain);
            }
            size_t done = 0;
            while (done < out.size()) {
                ssize_t w = write(STDOUT_FILENO, out.data() + done, out.size() - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    break;
                done += (size_t)w;
            }
        }
        if (fInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                fInput = false;
                // Closes only the sending half: the host sees the end of input while its remaining
                // output is still received and shown.
                shutdown(fd, SHUT_WR);
            } else if (!SendAll(fd, std::string(chunk, (size_t)n))) {
                break;
            }
        }
    }
    close(fd);
    terminal.reset();
    // Only the very start of the host's output counts. "wdhost: busy" and a line end give the
    // error "busy"; as 64 bytes are kept, at most 56 follow the prefix.
    if (StartsWith(first, "wdhost: ")) {
        size_t end = first.find_first_of("\r\n");
        error = first.substr(8, end == std::string::npos ? std::string::npos : end - 8);
        return 1;
    }
    return 0;
}

} // namespace host
