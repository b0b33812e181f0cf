// Taking a session up again from a new connection: what the connection
// asks for before it gets a session (a first line from a program, or the
// answer a person types at a menu of their detached sessions), and the
// local client of --attach and --list.
//
// A program (a raw client, wdhost --attach) sends one line as soon as it has
// connected:
//   attach NAME [COLSxROWS]   take session NAME up (taking it over from the
//                             line it has, if any); the size is the client's
//                             terminal, which the session's page follows
//   list                      the user's sessions, one a line, then closed
// A connection that says nothing at once, or something else, gets a new
// session, unless its user has detached sessions: then it gets a menu of
// them and takes one up by typing its number and Enter (in ASCII, or as PC
// scan codes from a terminal in PC-Term mode; telnet's commands are
// skipped), or starts a new one with Enter alone.
#pragma once

#include "detached.h"

#include <functional>
#include <string>
#include <vector>

namespace host {

// How long a connection's first line may take to start arriving, and to
// arrive whole once it has begun.
constexpr unsigned kRequestGraceMs = 150;
constexpr unsigned kRequestLineMs = 2000;
// How long the menu waits for an answer before a new session starts.
constexpr unsigned kMenuAnswerMs = 30000;
// How long after what looks like a whole answer further bytes may change it
// (a key release telling that the bytes were scan codes).
constexpr unsigned kMenuSettleMs = 300;

struct ConnectionRequest {
    enum class Kind {
        NewSession,
        Attach,
        List,
        Gone, // the connection closed, or the host is stopping
        Bad,  // a request line that says nothing this host does
    } Want = Kind::NewSession;
    std::string Name;
    LineSize Size;
};

// Parses a request line without its end: true for "attach NAME [COLSxROWS]"
// and "list"; false with request.Want Bad for other lines that begin with
// either word, false with NewSession for anything else.
bool ParseRequestLine(const std::string& line, ConnectionRequest& request);

// Decodes what a person typed at the menu so far (raw bytes from the line):
// true with the answer (trimmed, possibly empty) once Enter came.
bool DecodeMenuAnswer(const std::string& raw, std::string& answer);

// The menu shown to a connection whose user has the detached sessions
// listed: CR LF line ends, no control sequences.
std::string MenuText(const std::vector<SessionListing>& detached);

// Settles what the new connection on fd wants. A request line is read from
// it; bytes that are none are left for the session. fHasSessions: the
// peer's user has sessions on this host (its request may take a moment to
// arrive); detached() gives those without a line; fStopping() ends waits
// early.
ConnectionRequest Greet(int fd, bool fHasSessions,
                        const std::function<std::vector<SessionListing>()>& detached,
                        const std::function<bool()>& fStopping);

// wdhost --attach NAME / --list: connects to the host's Unix-domain socket
// at path, sends the request and, for an attach, carries bytes between the
// user's terminal (in raw mode) and the socket until either ends. Returns
// the exit status: 1 when the host refused, with its words in error.
int RunAttachClient(const std::string& path, const std::string& name, bool fList,
                    std::string& error);

} // namespace host
