// wdhost: runs a program (by default the user's shell) in a console whose
// screen reaches a VT420-class terminal through the driver, or plays a
// recorded trace through the driver into a file.
#include "attach.h"
#include "cast.h"
#include "server.h"
#include "linepd.h"
#include "inetd.h"
#include "program.h"
#include "serial.h"
#include "session.h"

#include "rt/rt.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// The limits and defaults in this text are written by hand and are not taken from the parser. A
// range changed in main, such as the 256 byte minimum of --buffer-length, has to be changed here
// too.
const char kUsage[] =
    "usage: wdhost [options] [-- COMMAND [ARGUMENT...]]\n"
    "\n"
    "Runs COMMAND (default: your shell) in a console whose screen goes to a\n"
    "terminal through the driver: by default this terminal, whichever it is.\n"
    "\n"
    "Session:\n"
    "  --size COLSxROWS      console size (at most 132x144). The terminal's page is\n"
    "                        the smallest text mode (80 or 132 columns, 24, 25, 36,\n"
    "                        48, 72 or 144 lines) holding it. Without it a session\n"
    "                        on this terminal takes the largest text mode its\n"
    "                        window shows whole (80x24 when the window is smaller)\n"
    "                        and follows the window's changes; --line and TCP\n"
    "                        sessions are 80x24 (a telnet client's window is\n"
    "                        followed as well)\n"
    "  --record FILE         also write the program's output to FILE as a cast\n"
    "                        (version 2)\n"
    "  --every-update        send every batch of output as it comes; by default\n"
    "                        updates are merged to one per output delay\n"
    "  --stats               print the statistics counters and the terminal mode\n"
    "                        at the end (standard error)\n"
    "\n"
    "Replay:\n"
    "  --replay TRACE        play TRACE (a cast, version 2, or a file of raw output\n"
    "                        bytes) with its recorded gaps on a simulated clock: no\n"
    "                        program, no line, the same bytes every run\n"
    "  --output FILE         where the replay's terminal bytes go (\"-\": standard\n"
    "                        output, the default); written only if the replay\n"
    "                        succeeds\n"
    "\n"
    "Line:\n"
    "  --line DEVICE         use a tty device (for example /dev/ttyS0) instead of\n"
    "                        this terminal: locked (a lock file in /var/lock and\n"
    "                        exclusive mode), raw 8N1, its settings put back at\n"
    "                        the end; the terminal is a VT420 unless --terminal\n"
    "                        says otherwise\n"
    "  --baud N              pace the line at N bits per second; the output pool\n"
    "                        then holds about a quarter second of line time\n"
    "                        (unless --buffers or --buffer-length is given)\n"
    "  --flow xon|rts|none   the line's flow control (default xon: XON/XOFF, as a\n"
    "                        VT420 is set; rts: RTS/CTS)\n"
    "  --respawn             serve the line again after each session, until\n"
    "                        SIGTERM\n"
    "  --local               the line has no modem control: do not wait for\n"
    "                        carrier (by default a device with modem lines waits\n"
    "                        for it, and losing it hangs the session up: the\n"
    "                        session is detached until the line is back, see\n"
    "                        --detach-timeout)\n"
    "  --lock-dir DIR        where the line's lock file goes (default /var/lock)\n"
    "  --listen unix:PATH    accept connections on a Unix-domain socket, one\n"
    "                        session (driver instance and program) each: the way\n"
    "                        to serve local clients. The socket has mode 0600, its\n"
    "                        directory must not be writable by others, and only\n"
    "                        this user (or root) is let in\n"
    "  --listen HOST:PORT    the same over TCP; binds loopback addresses only, and\n"
    "                        lets in only connections from this user's sockets\n"
    "                        unless sessions run a login program\n"
    "  --login PROGRAM       each session runs PROGRAM (for example /bin/login;\n"
    "                        COMMAND's words become its arguments), which proves\n"
    "                        who connects; then any local user may connect over TCP\n"
    "  --allow-remote        let --listen bind another address; needs a login\n"
    "                        program (default /bin/login when run as root without\n"
    "                        a COMMAND) or --insecure-no-login\n"
    "  --insecure-no-login   let everyone who can connect have the program, as this\n"
    "                        user, without any check (only on a network you trust)\n"
    "  --max-sessions N      sessions at once (default 64); further connections get\n"
    "                        one line saying so and are closed\n"
    "  --activated           listen on the socket the service manager passes\n"
    "                        (LISTEN_FDS, descriptor 3) instead of binding one\n"
    "  --inetd               one session on the connected socket that is standard\n"
    "                        input and output (inetd, a socket unit with\n"
    "                        Accept=yes)\n"
    "  A TCP session offers telnet's echo, suppress-go-ahead and window-size\n"
    "  options: 'telnet HOST PORT' works (no local echo, one Enter per line, the\n"
    "  session follows the client's window), and so does a raw client such as\n"
    "  'socat -,raw,echo=0 tcp:HOST:PORT' (80x24; the nine bytes of the offer\n"
    "  come before the first clear of its screen).\n"
    "  SIGINT, SIGTERM and SIGHUP end a listener: every session's program is hung\n"
    "  up (and killed if it lingers), its screen torn down, and the host exits 0.\n"
    "  SIGHUP re-reads nothing: a listener has no settings file.\n"
    "  --detach-timeout S    a session whose line breaks keeps its program running\n"
    "                        (its screen kept up to date, nothing sent) for S\n"
    "                        seconds (default 14400) for a new connection of the\n"
    "                        same user to take it up (on --line: for the line to\n"
    "                        come back); 0 ends it with the line. Under a login\n"
    "                        program a session ends with its line\n"
    "\n"
    "Taking a session up again:\n"
    "  A connection whose user has detached sessions gets a menu of them: type a\n"
    "  session's number and Enter to take it up, or Enter for a new session. A\n"
    "  program sends \"attach NAME [COLSxROWS]\" or \"list\" as its first line.\n"
    "  Taking up a session that has a line takes it over: the old line is closed.\n"
    "  --connect unix:PATH   the socket of a running host, for the two below\n"
    "  --attach NAME         take session NAME up on this terminal\n"
    "  --list                print your sessions of that host\n"
    "\n"
    "Terminal:\n"
    "  By default the terminal is asked for its device attributes when the\n"
    "  session starts (other input typed meanwhile is kept). One that lists\n"
    "  rectangular editing (extension 28: a VT420, 'xterm -ti vt420') gets the\n"
    "  driver's rectangle functions unchanged (pass-through); one that does not,\n"
    "  or does not answer within a second (tmux, 'xterm -ti vt100', terminals\n"
    "  that answer as a VT100 or VT220 without it), gets them written out as\n"
    "  plain text, and page-size and PC-Term controls dropped (rewriting).\n"
    "  Keys are turned into PC scan codes and glyphs into UTF-8 in both modes.\n"
    "  --stats says which mode ran and why.\n"
    "  --terminal vt420      a real VT420 in PC-Term mode: bytes and scan codes\n"
    "                        pass unchanged, nothing is asked. On this terminal\n"
    "                        Enter ~ . ends the session (~ ~ types one ~)\n"
    "  --terminal xterm      pass-through, nothing asked\n"
    "  --terminal basic      rewriting, nothing asked\n"
    "  --terminal detect     ask (the default but on --line)\n"
    "  --codepage 437|850    the terminal's PC code page (default 437). A character\n"
    "                        it lacks shows as a stand-in (the letter without its\n"
    "                        accent, - for dashes, light lines for heavy ones) or ?\n"
    "  A replay writes what a VT420 would get; with --terminal xterm or basic\n"
    "  what such a terminal would get.\n"
    "  --exact               send the driver's bytes as they are: no line\n"
    "                        optimizer. By default every write is re-encoded into\n"
    "                        the fewest bytes that leave the terminal exactly as\n"
    "                        the driver's bytes would (cursor moves, blanks, fills\n"
    "                        and renditions); --stats counts the bytes saved\n"
    "\n"
    "Driver:\n"
    "  --driver PATH         the driver library (default: libwdvt420.so built beside\n"
    "                        wdhost)\n"
    "  --delay MS            output delay in milliseconds (default 30; 0: no delay)\n"
    "  --buffers N           output buffers (default 8)\n"
    "  --buffer-length N     bytes per output buffer (default 2048, at least 256)\n"
    "  --input-buffer-length N  input buffer bytes (default 2048)\n"
    "  --trace MASK          driver trace flags (for example 0x1 or 0xffffffff); a\n"
    "                        session on this terminal needs --log for them\n"
    "  --log FILE            write trace and diagnostics to FILE instead of\n"
    "                        standard error, and a listener's log: a line at the\n"
    "                        start and the end of every session (peer, number,\n"
    "                        program, exit status, bytes in and out, duration) and\n"
    "                        for every connection refused\n"
    "  --help                this text\n"
    "  --version             the version\n"
    "  Every option that takes a value also takes it as --option=VALUE.\n"
    "\n"
    "Exit status: the program's, 1 when the session could not run or a listener\n"
    "stopped on an error, 2 for a bad option, 127 when the program is not found\n"
    "and 126 when it cannot be run; 128 + N when signal N ended the session.\n";

// Returns the exit status for a bad option so that main can write "return BadOption(...)". Every
// call comes before standard error is redirected to the --log file, so the message appears where
// the user started the host.
int BadOption(const std::string& message) {
    fprintf(stderr, "wdhost: %s (see --help)\n", message.c_str());
    return 2;
}

// Reads a whole text as an unsigned number, hexadecimal after 0x or 0X and decimal otherwise:
// "0x1F" gives 31, and "010" gives ten, not octal eight. On failure value may already hold the
// leading digits ("12k" stores 12 and returns false), so callers use it only after true.
bool ParseNumber(std::string_view text, unsigned long long& value) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return false;
    // from_chars skips no blanks and takes no sign for an unsigned type, and it reports overflow
    // through ec. Comparing end with the end of the text refuses trailing characters, including
    // the x of a bare "0x", which is too short to count as a prefix.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "HOST:PORT" in its shape: a host (or "[IPv6]") and a port of 0 to 65535.
bool ListenShape(const std::string& address) {
    // A socket path needs at least one character after the five of "unix:". Nothing else about the
    // path is checked here.
    if (address.rfind("unix:", 0) == 0)
        return address.size() > 5;
    // The last colon separates the port, so the colons inside an IPv6 host stay with the host:
    // "[::1]:2323" splits into "[::1]" and "2323".
    size_t colon = address.rfind(':');
    // Refuses a text without a colon, one with no host (":2323") and one with no port
    // ("localhost:"). It also guarantees that host below is not empty, which host.front() relies
    // on.
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
        return false;
    unsigned long long port = 0;
    std::string_view digits(address.c_str() + colon + 1);
    // The digit test comes first because ParseNumber would accept a port such as 0x50. Five digits
    // can still be too large: 70000 passes the length test and fails the last one.
    if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.size() > 5 ||
        !ParseNumber(digits, port) || port > 65535)
        return false;
    const std::string host = address.substr(0, colon);
    // A bracketed host needs something between its brackets, so "[]:80" is refused. The address
    // inside is not examined.
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']';
    // A host without brackets may hold no further colon, since in "::1:2323" the port could not be
    // told from the address.
    return host.find(':') == std::string::npos;
}

} // namespace

// Works in stages whose order matters: split the words, read the options, refuse bad combinations,
// open the log, set the code page, check the program, and only then start one kind of session.
// Anything that can fail on the command line alone fails before a line or socket is touched.
int main(int argc, char** argv) {
    host::SessionOptions options;
    std::string replay, output = "-", logPath, connect, attachName;
    bool fList = false, fAttach = false;
    // Needed next to output because an explicit "--output -" equals the default and could not be
    // told from no option at all.
    bool fOutputGiven = false;
    bool fPoolGiven = false; // --buffers or --buffer-length
    unsigned long long traceMask = 0;
    // Kept apart from the mask so that "--trace 0" still counts as given.
    bool fTrace = false;
    bool fTerminalGiven = false, fRespawn = false, fInetd = false, fActivated = false;
    // Set by the options that make sense only on a tty device. One check after parsing then covers
    // them all, wherever --line stands among the words.
    bool fSerialOption = false;
    host::SerialOptions serial;

    // "--option=VALUE" as "--option VALUE", up to the command.
    std::vector<std::string> args;
    // After this pass a value is always a word of its own, so the option loop knows one form only:
    // "--size=80x24" becomes "--size" and "80x24". An option without a value gains nothing from
    // it: "--list=x" leaves "x" behind as an unknown option.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // The first equals sign splits the word, so a value may contain more of them: "--log=a=b"
        // gives the file name "a=b".
        size_t equals = arg.find('=');
        if (arg == "--") {
            // Copies "--" itself as well, because the option loop needs it to find the command.
            // The words after it are left whole, so a program's own argument such as
            // "--color=auto" is not split.
            for (; i < argc; i++)
                args.push_back(argv[i]);
            break;
        }
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            args.push_back(arg.substr(0, equals));
            args.push_back(arg.substr(equals + 1));
        } else {
            args.push_back(arg);
        }
    }
    const int count = (int)args.size();
    // The index also moves inside the loop body: value() steps it over the word it takes, and the
    // loop's own step then reaches the next option.
    for (int i = 0; i < count; i++) {
        std::string arg = args[(size_t)i];
        if (arg == "--") {
            // Everything after "--" belongs to the program, even words that look like options of
            // the host. A "--" with nothing behind it leaves Command empty, the same as no
            // command.
            for (int j = i + 1; j < count; j++)
                options.Command.push_back(args[(size_t)j]);
            break;
        }
        // Takes the next word, whatever it looks like, and advances i, which it captures by
        // reference. When the option is the last word it returns false and leaves out unchanged.
        auto value = [&](std::string& out) {
            if (i + 1 >= count)
                return false;
            out = args[(size_t)++i];
            return true;
        };
        // Both bounds are inclusive. The number is stored before it is compared with them, so out
        // may hold a refused value when this returns false; each caller returns at once in that
        // case.
        auto number = [&](unsigned long long min, unsigned long long max, unsigned long long& out) {
            std::string text;
            return value(text) && ParseNumber(text, out) && out >= min && out <= max;
        };
        unsigned long long n = 0;
        std::string text;
        // Acts as soon as it is reached, as does --version. Options before it have already been
        // checked and those after it are not looked at: "--help --bogus" exits 0, while "--bogus
        // --help" exits 2.
        if (arg == "--help" || arg == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("wdhost %s\n", WDHOST_VERSION);
            return 0;
        } else if (arg == "--flow") {
            if (!value(text) || !host::ParseFlowControl(text, serial.Flow))
                return BadOption("--flow needs xon, rts or none");
            fSerialOption = true;
        } else if (arg == "--respawn") {
            fRespawn = fSerialOption = true;
        } else if (arg == "--local") {
            serial.fLocal = fSerialOption = true;
        } else if (arg == "--lock-dir") {
            if (!value(serial.LockDir))
                return BadOption("--lock-dir needs a directory");
            fSerialOption = true;
        } else if (arg == "--inetd") {
            fInetd = true;
        } else if (arg == "--activated") {
            fActivated = true;
        } else if (arg == "--replay") {
            if (!value(replay))
                return BadOption("--replay needs a trace file");
        } else if (arg == "--output") {
            if (!value(output))
                return BadOption("--output needs a file");
            // Remembered so that --output without --replay can be refused after parsing, when the
            // order of the two no longer matters.
            fOutputGiven = true;
        } else if (arg == "--record") {
            if (!value(options.RecordPath))
                return BadOption("--record needs a file");
        } else if (arg == "--size") {
            if (!value(text) || !host::ParseSize(text, options.Columns, options.Rows))
                return BadOption("--size needs COLSxROWS, for example 80x24");
            // A size can be well formed and still fit no text mode, so it gets its own message
            // that repeats what was typed.
            if (!host::EnclosingTextMode(options.Columns, options.Rows))
                return BadOption("--size " + text +
                                 " is larger than any text mode (at most 132x144)");
            options.fSizeGiven = true;
        } else if (arg == "--every-update") {
            options.fEveryUpdate = true;
        } else if (arg == "--exact") {
            options.fExact = true;
        } else if (arg == "--stats") {
            options.fStats = true;
        } else if (arg == "--trace") {
            // The mask has to fit in 32 bits because it is cast to ULONG later. Hexadecimal works
            // here through ParseNumber, as it does for every numeric option.
            if (!number(0, 0xFFFFFFFFull, traceMask))
                return BadOption("--trace needs a flag mask, for example 0x1");
            fTrace = true;
        } else if (arg == "--log") {
            if (!value(logPath))
                return BadOption("--log needs a file");
        } else if (arg == "--driver") {
            if (!value(options.DriverPath))
                return BadOption("--driver needs a library path");
        } else if (arg == "--delay") {
            if (!number(0, 60000, n))
                return BadOption("--delay needs milliseconds, 0 to 60000");
            options.Driver.OutBufDelay = (ULONG)n;
        } else if (arg == "--buffers") {
            if (!number(1, 1024, n))
                return BadOption("--buffers needs a count, 1 to 1024");
            options.Driver.OutBufCount = (ULONG)n;
            // Either pool option given by the user keeps the automatic pool for a paced line from
            // replacing the values.
            fPoolGiven = true;
        } else if (arg == "--buffer-length") {
            if (!number(256, 65535, n))
                return BadOption("--buffer-length needs bytes, 256 to 65535");
            options.Driver.OutBufLength = (ULONG)n;
            fPoolGiven = true;
        } else if (arg == "--input-buffer-length") {
            if (!number(1, 65535, n))
                return BadOption("--input-buffer-length needs bytes, 1 to 65535");
            options.Driver.InputBufferLength = (ULONG)n;
        } else if (arg == "--line") {
            if (!value(options.LinePath))
                return BadOption("--line needs a device");
        } else if (arg == "--baud") {
            if (!number(1, 100000000, n))
                return BadOption("--baud needs bits per second");
            options.Baud = (unsigned)n;
        } else if (arg == "--listen") {
            // Only the shape is checked here. Whether such a listener is allowed depends on other
            // options that may still follow, so that is settled after the loop.
            if (!value(options.ListenAddress) || !ListenShape(options.ListenAddress))
                return BadOption(
                    "--listen needs HOST:PORT or unix:PATH, for example 127.0.0.1:2323");
        } else if (arg == "--allow-remote") {
            options.fAllowRemote = true;
        } else if (arg == "--login") {
            // "--login=" yields an empty word, which value() accepts, so emptiness needs its own
            // test.
            if (!value(options.LoginProgram) || options.LoginProgram.empty())
                return BadOption("--login needs a program");
        } else if (arg == "--insecure-no-login") {
            options.fInsecureNoLogin = true;
        } else if (arg == "--max-sessions") {
            if (!number(1, 65536, n))
                return BadOption("--max-sessions needs a count, 1 to 65536");
            options.MaxSessions = (unsigned)n;
        } else if (arg == "--codepage") {
            // The range alone would let through the numbers between the two code pages: 500 lies
            // within it and is refused by the second test.
            if (!number(437, 850, n) || (n != 437 && n != 850))
                return BadOption("--codepage needs 437 or 850");
            options.CodePage = (unsigned)n;
        } else if (arg == "--detach-timeout") {
            // The upper limit is ten years of 365 days, 315360000 seconds, which fits the unsigned
            // field. Zero is a valid choice and ends the session with its line.
            if (!number(0, 10u * 365 * 24 * 3600, n))
                return BadOption("--detach-timeout needs seconds (0: end with the line)");
            options.DetachTimeoutSeconds = (unsigned)n;
        } else if (arg == "--connect") {
            // A bare "unix:" is refused here, so connect cannot be empty after the prefix is
            // removed. The check after the loop relies on that, taking an empty connect to mean
            // that the option was not given.
            if (!value(connect) || connect.rfind("unix:", 0) != 0 || connect.size() == 5)
                return BadOption("--connect needs unix:PATH");
            // The attach client gets the plain path, whereas ListenAddress keeps its "unix:"
            // prefix.
            connect.erase(0, 5);
        } else if (arg == "--attach") {
            if (!value(attachName) || attachName.empty())
                return BadOption("--attach needs a session's name");
            fAttach = true;
        } else if (arg == "--list") {
            fList = true;
        } else if (arg == "--terminal") {
            if (!value(text) || !host::ParseTerminalKind(text, options.Terminal))
                return BadOption("--terminal needs vt420, xterm, basic or detect");
            fTerminalGiven = true;
        } else {
            // Words without dashes end up here too: "wdhost ls" is refused, and "wdhost -- ls"
            // runs the program.
            return BadOption("unknown option " + arg);
        }
    }

    // Client mode for a host that is already running. It returns from inside this block, so the
    // access check, the log file and the program check below do not apply to it.
    if (fAttach || fList || !connect.empty()) {
        // Equal flags mean that both or neither were given, and exactly one is required.
        if (fAttach == fList)
            return BadOption("--connect goes with one of --attach NAME and --list");
        if (connect.empty())
            return BadOption("--attach and --list need --connect unix:PATH");
        if (!replay.empty() || !options.Command.empty() || !options.ListenAddress.empty() ||
            !options.LinePath.empty())
            return BadOption("--attach and --list run no program of their own");
        std::string error;
        // With --list alone attachName is empty, and fList tells the two requests apart. The
        // returned status becomes the exit status whether or not there is an error text to print.
        int status = host::RunAttachClient(connect, attachName, fList, error);
        if (!error.empty())
            fprintf(stderr, "wdhost: %s\n", error.c_str());
        return status;
    }
    if (!replay.empty()) {
        if (!options.Command.empty() || !options.RecordPath.empty() || !options.LinePath.empty() ||
            !options.ListenAddress.empty())
            return BadOption("--replay runs no program and no line");
    } else if (fOutputGiven) {
        // Reached only without --replay, where no code would use the output file.
        return BadOption("--output goes with --replay");
    }
    if (!options.LinePath.empty() && !options.ListenAddress.empty())
        return BadOption("--line and --listen exclude each other");
    // --activated is named separately because such a listener has no ListenAddress to test, yet it
    // can serve many sessions to one record file.
    if (!options.RecordPath.empty() && (!options.ListenAddress.empty() || fActivated))
        return BadOption("--record records one session; it does not go with --listen");
    // --baud is not among these options and is accepted without --line.
    if (fSerialOption && options.LinePath.empty())
        return BadOption("--flow, --respawn, --local and --lock-dir go with --line");
    // Each term counts as 0 or 1, so the sum is the number of places a session could come from:
    // --inetd with --line gives 2 and is refused. A sum of 0 is the ordinary session on this
    // terminal.
    if (fInetd + fActivated + !options.LinePath.empty() + !options.ListenAddress.empty() +
            !replay.empty() >
        1)
        return BadOption("--line, --listen, --activated, --inetd and --replay exclude each other");
    // A real VT420 lists rectangular editing like an xterm, so asking it
    // would pick the wrong mode: on a tty device it is taken to be one.
    if (!options.LinePath.empty() && !fTerminalGiven)
        options.Terminal = host::TerminalKind::Vt420;
    // Copied only now, when parsing is complete. Path stays empty without --line, but then serial
    // is not handed to any runner.
    serial.Path = options.LinePath;
    serial.Baud = options.Baud;

    // Held back until the log file is open, so that the warning goes into the log when there is
    // one. An access error is instead reported at once as a bad option.
    std::string accessWarning;
    // A replay starts no program and accepts no connection, so there is no access to settle.
    if (replay.empty()) {
        std::string accessError;
        if (!host::SettleAccess(options, geteuid(), accessError, accessWarning))
            return BadOption(accessError);
    }
    // A paced line gets a pool of a fraction of a second of its time.
    if (options.Baud && replay.empty() && !fPoolGiven)
        host::PoolForLine(options.Baud, options.Driver.OutBufCount, options.Driver.OutBufLength);

    // On this terminal trace lines would land in the session's screen.
    if (fTrace && logPath.empty() && replay.empty() && options.LinePath.empty() &&
        options.ListenAddress.empty() && !fInetd && !fActivated)
        return BadOption("--trace on this terminal needs --log FILE");

    // Reopens the stderr stream itself, so everything written to it from here on lands in the
    // file. Append mode keeps what earlier runs wrote.
    if (!logPath.empty() && !freopen(logPath.c_str(), "a", stderr)) {
        // freopen closes the old stream even when it fails, so standard error can no longer carry
        // this message and standard output is used.
        fprintf(stdout, "wdhost: %s: %s\n", logPath.c_str(), strerror(errno));
        return 1;
    }
    if (!accessWarning.empty())
        fprintf(stderr, "wdhost: %s\n", accessWarning.c_str());
    // Without --trace the runtime's mask is left as it is. The call follows the redirection, so
    // trace lines start only once their destination is in place.
    if (fTrace)
        rt::SetTraceMask(4, (ULONG)traceMask);
    // The driver, the console and the terminal adapters all convert with
    // the runtime's code page.
    rt::SetCodePage(options.CodePage);

    std::string error;
    int status;
    // Before any line is touched, so that the message is on a screen as the
    // user left it.
    if (replay.empty()) {
        // Zero means go on; any other result is the exit status itself, which is how 127 for a
        // program not found and 126 for one that cannot be run reach the caller.
        if (int checked = host::CheckProgram(options.Command, error)) {
            fprintf(stderr, "wdhost: %s\n", error.c_str());
            return checked;
        }
    }
    // The passed socket is taken after the program check, so a mistyped program is reported first.
    // A negative descriptor means failure, with the reason in error.
    if (fActivated) {
        options.ActivatedFd = host::TakeActivatedSocket(error);
        if (options.ActivatedFd < 0) {
            fprintf(stderr, "wdhost: %s\n", error.c_str());
            return 1;
        }
    }
    // The earlier checks leave at most one of these sources set, so the order of the tests does
    // not decide between them. RunLive gets what remains: --listen, --activated and a session on
    // this terminal.
    if (!replay.empty())
        status = host::RunReplay(options, replay, output, error);
    else if (fInetd)
        status = host::RunInetdSession(options, error);
    else if (!options.LinePath.empty())
        status = host::RunSerialSessions(options, serial, fRespawn, error);
    else
        status = host::RunLive(options, error);
    // The text and the status are independent: a message is printed whenever a runner left one,
    // and the status is returned unchanged.
    if (!error.empty())
        fprintf(stderr, "wdhost: %s\n", error.c_str());
    return status;
}
