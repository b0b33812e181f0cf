#include "server.h"

#include "access.h"
#include "attach.h"
#include "detached.h"
#include "clock.h"
#include "eventloop.h"
#include "lines.h"
#include "listener.h"
#include "sessionlog.h"
#include "signals.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace host {

namespace {

// The program each session runs, as the log names it.
std::string ProgramText(const SessionOptions& options) {
    if (options.Command.empty()) {
        const char* shell = getenv("SHELL");
        if (shell && *shell)
            return shell;
        struct passwd* pw = getpwuid(getuid());
        return pw && pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
    }
    std::string text;
    for (const std::string& word : options.Command)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// A connection that gets no session: one line saying why, then closed. The
// line is written without waiting; a client that sent something first is
// read from once, so that the close does not reset the connection before
// the line arrives.
void Refuse(int fd, const std::string& text) {
    std::string line = "wdhost: " + text + "\r\n";
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    char sink[1024];
    (void)!recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    close(fd);
}

// A listener runs up to four threads per busy session (an idle one parks
// on the event loop and keeps none). malloc gives threads arenas of their
// own up to eight per CPU, and each arena keeps its mappings and some free
// pages for good, so the listener grew with every arena the first few
// hundred sessions made. Two per CPU keep threads that run at once on
// different CPUs apart just as well. A limit the user set in the
// environment stands.
void LimitMallocArenas() {
    const char* tunables = getenv("GLIBC_TUNABLES");
    if (getenv("MALLOC_ARENA_MAX") || (tunables && strstr(tunables, "arena_max")))
        return;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    mallopt(M_ARENA_MAX, (int)std::max(2L, 2 * cpus));
}

// A session holds four descriptors (its socket, the line's and the
// session's wake-ups, the program's pseudo-terminal); the listener itself a
// few dozen, with those of the connections being let in (the look-up of a
// loopback peer's user takes one more for a moment).
constexpr rlim_t kDescriptorsPerSession = 4, kListenerDescriptors = 64;

// The soft limit on descriptors (1024 on most systems) holds about two
// hundred sessions; it is raised as far as --max-sessions needs, within the
// hard limit, and no further: the programs the sessions run inherit it, and
// some of them close every descriptor up to it. False with a warning when
// the hard limit holds fewer sessions than asked for.
bool SizeDescriptorLimit(unsigned maxSessions, std::string& warning) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return true;
    const rlim_t wanted = (rlim_t)maxSessions * kDescriptorsPerSession + kListenerDescriptors;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        struct rlimit raised = limit;
        raised.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return true;
    const rlim_t fit = limit.rlim_cur > kListenerDescriptors
                           ? (limit.rlim_cur - kListenerDescriptors) / kDescriptorsPerSession
                           : 0;
    warning = "warning: " + std::to_string(maxSessions) + " sessions need about " +
              std::to_string(wanted) + " descriptors and the limit is " +
              std::to_string(limit.rlim_cur) + ": sessions beyond about " + std::to_string(fit) +
              " will be refused (raise the hard limit, LimitNOFILE= in a service unit)";
    return false;
}

class Server {
  public:
    Server(DriverLibrary& library, const SessionOptions& options, Listener& listener)
        : library_(library), options_(options), listener_(listener), log_(stderr),
          program_(ProgramText(options)) {}

    // The event loop idle sessions wait on; false with error.
    bool StartLoop(std::string& error) { return loop_.Start(error); }
    // Until Accept ends: false with error when the listener failed.
    bool AcceptLoop(std::string& error);
    // Stops every session (from the signal thread, or at the end).
    void StopAll();
    // Waits until every session thread has ended and been joined.
    void WaitForSessions();
    void ReaperMain();
    void StopReaper();
    SessionLog& Log() { return log_; }

  private:
    using ThreadList = std::list<std::thread>;
    // A session from its start to its end, held by whichever thread runs it
    // (none while it is parked on the event loop).
    struct Running {
        std::unique_ptr<ServedSession> Session;
        SessionReport Report;
        SessionEnd End;
        unsigned Number = 0;
        std::string Name, Peer;
        uint64_t StartMs = 0;
    };
    void Admit(Connection& connection, AccessRule rule);
    bool Identifies(const Peer& who) const;
    void SessionMain(ThreadList::iterator self, unsigned number, std::string peer, Peer who,
                     int fd);
    // On the event loop's thread: a parked session has work; a thread takes
    // it up (ResumeMain).
    void Resume(Running* pRunning);
    void ResumeMain(ThreadList::iterator self, Running* pRunning);
    // After Run or Resume returned: the session ended (or parked).
    void Ran(std::unique_ptr<Running>& running, int status);
    // The thread's place in the list, for the reaper to join it.
    void ThreadDone(ThreadList::iterator self) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back(self);
        changed_.notify_all();
    }
    // A connection that asked for no new session: an attach or a listing.
    void Answer(const ConnectionRequest& request, const std::string& peer, const Peer& who, int fd);
    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fShutdown_;
    }

    DriverLibrary& library_;
    const SessionOptions& options_;
    Listener& listener_;
    SessionLog log_;
    const std::string program_;

    std::mutex mutex_; // everything below
    std::condition_variable changed_;
    bool fShutdown_ = false;
    bool fReaperStop_ = false;
    unsigned slots_ = 0;  // sessions admitted and not yet ended
    unsigned number_ = 0; // the last session's number
    ThreadList threads_;
    std::vector<ThreadList::iterator> finished_; // ended, to be joined
    std::vector<ServedSession*> active_;
    SessionRegistry registry_; // the sessions by name, for taking one up again
    EventLoop loop_;
};

bool Server::AcceptLoop(std::string& error) {
    const AccessRule rule = ListenerRule(options_, listener_.IsUnix());
    Connection connection;
    while (listener_.Accept(connection, error))
        Admit(connection, rule);
    return error.empty();
}

void Server::Admit(Connection& connection, AccessRule rule) {
    const Peer& who = connection.Who;
    const std::string peer =
        who.Address + (who.fOwnerKnown ? " (user " + std::to_string(who.Owner) + ")" : "");
    std::string reason;
    if (!MayConnect(rule, who, geteuid(), reason)) {
        log_.Write("connection from " + peer + " refused: " + reason);
        Refuse(connection.Fd, who.OwnerFailure.empty()
                                  ? "connection refused: not the user this host serves"
                                  : "the host cannot start a session now; try again later");
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (fShutdown_) {
        lock.unlock();
        Refuse(connection.Fd, "the host is shutting down");
        return;
    }
    if (slots_ >= options_.MaxSessions) {
        lock.unlock();
        log_.Write("connection from " + peer + " refused: all " +
                   std::to_string(options_.MaxSessions) + " sessions are in use");
        Refuse(connection.Fd, "all sessions are in use; try again later");
        return;
    }
    const unsigned number = ++number_;
    // The thread is made under the lock, so that it cannot end and be
    // joined before its place in the list holds it.
    ThreadList::iterator self = threads_.emplace(threads_.end());
    try {
        *self = std::thread(&Server::SessionMain, this, self, number, peer, who, connection.Fd);
    } catch (const std::system_error& e) {
        threads_.erase(self);
        lock.unlock();
        log_.Write("session " + std::to_string(number) + " refused: peer " + peer +
                   ": cannot start a thread for it: " + e.what());
        Refuse(connection.Fd, "the host cannot start a session now; try again later");
        return;
    }
    ++slots_;
}

// Whether the user behind a connection is known well enough to find their
// sessions by: the owner of the peer's socket is what lets a connection in,
// unless every session runs a login program. Then the owner says nothing of
// who logged in (behind a proxy every connection has the proxy's), so no
// session is taken up at all.
bool Server::Identifies(const Peer& who) const {
    return who.fOwnerKnown && ListenerRule(options_, listener_.IsUnix()) != AccessRule::Anyone;
}

void Server::Answer(const ConnectionRequest& request, const std::string& peer, const Peer& who,
                    int fd) {
    std::unique_ptr<Line> line = MakeFdLine(fd, fd, true);
    if (!line) {
        close(fd);
        return;
    }
    std::string reply;
    if (request.Want == ConnectionRequest::Kind::List) {
        if (Identifies(who))
            reply = ListingText(registry_.List(who.Owner, NowMs()));
    } else if (request.Want == ConnectionRequest::Kind::Attach) {
        // Only the user a session belongs to finds it.
        AttachResult result = Identifies(who)
                                  ? registry_.Attach(request.Name, who.Owner, line, request.Size)
                                  : AttachResult::NoSuchSession;
        if (result == AttachResult::Done) {
            log_.Write("session " + request.Name + " taken up by peer " + peer);
            return;
        }
        log_.Write("connection from " + peer + " refused: " +
                   (result == AttachResult::Ending
                        ? "session " + request.Name + " is ending"
                        : "no session " + request.Name + " of its user"));
        reply = "wdhost: no session " + request.Name + " of yours to take up\r\n";
    } else if (request.Want == ConnectionRequest::Kind::Bad) {
        reply = "wdhost: a request is \"attach NAME [COLSxROWS]\" or \"list\"\r\n";
    }
    // Said without waiting; the close must not reset the connection before
    // the words arrive (see Refuse).
    (void)!line->WriteAll(reply.data(), reply.size());
    shutdown(fd, SHUT_WR);
    char sink[1024];
    (void)!recv(fd, sink, sizeof sink, MSG_DONTWAIT);
}

void Server::SessionMain(ThreadList::iterator self, unsigned number, std::string peer, Peer who,
                         int fd) {
    const uint64_t startMs = NowMs();
    // A peer no session could be found by gets a new session at once: what
    // it sends first is the new program's input (a login program's answer).
    ConnectionRequest request;
    if (Identifies(who))
        request = Greet(
            fd, registry_.HasSessions(who.Owner),
            [&] { return registry_.List(who.Owner, NowMs(), true); },
            [this] { return Stopping(); });
    if (request.Want != ConnectionRequest::Kind::NewSession) {
        if (request.Want == ConnectionRequest::Kind::Gone)
            close(fd);
        else
            Answer(request, peer, who, fd);
        std::lock_guard<std::mutex> lock(mutex_);
        --slots_;
        finished_.push_back(self);
        changed_.notify_all();
        return;
    }
    std::unique_ptr<Line> line = MakeFdLine(fd, fd, true);
    auto running = std::make_unique<Running>();
    if (line) {
        running->Session =
            MakeServedSession(library_, options_, std::move(line), !listener_.IsUnix());
    } else {
        log_.Write("session " + std::to_string(number) + " refused: peer " + peer +
                   ": cannot make its line: " + strerror(errno));
        Refuse(fd, "the host cannot start a session now; try again later");
    }
    if (!running->Session) {
        std::lock_guard<std::mutex> lock(mutex_);
        --slots_;
        finished_.push_back(self);
        changed_.notify_all();
        return;
    }
    running->Number = number;
    running->Name = std::to_string(number);
    running->Peer = peer;
    running->StartMs = startMs;
    ServedSession* session = running->Session.get();
    // A session nobody could take up again ends with its line.
    if (Identifies(who))
        session->SetDetachHandler(
            [this, session, name = running->Name](bool fDetached, const std::string& why) {
                registry_.SetDetached(session, fDetached, NowMs());
                if (fDetached)
                    log_.Write("session " + name + " detached: " + why + "; it ends in " +
                               std::to_string(options_.DetachTimeoutSeconds) +
                               " s unless a connection takes it up");
            });
    session->SetEventLoop(&loop_, [this, pRunning = running.get()] { Resume(pRunning); });
    bool fRun = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fRun = !fShutdown_;
        if (fRun)
            active_.push_back(session);
    }
    if (fRun) {
        registry_.Add(running->Name, who.Owner, Identifies(who), program_, session);
        log_.Write(SessionStartText(number, peer, program_));
        Running* pRunning = running.get();
        Ran(running, session->Run(pRunning->End.Error, pRunning->Report));
    } else {
        running.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        --slots_;
    }
    ThreadDone(self);
}

void Server::Resume(Running* pRunning) {
    std::unique_lock<std::mutex> lock(mutex_);
    ThreadList::iterator self = threads_.emplace(threads_.end());
    try {
        *self = std::thread(&Server::ResumeMain, this, self, pRunning);
        return;
    } catch (const std::system_error& e) {
        threads_.erase(self);
        lock.unlock();
        log_.Write("session " + pRunning->Name +
                   ": cannot start a thread to take it up again: " + e.what() + "; trying again");
    }
    // Out of threads for now: the session waits a little and tries again.
    loop_.Watch({}, NowMs() + 100, [this, pRunning] { Resume(pRunning); });
}

void Server::ResumeMain(ThreadList::iterator self, Running* pRunning) {
    std::unique_ptr<Running> running(pRunning); // this thread's until it parks again
    Ran(running, running->Session->Resume(running->End.Error, running->Report));
    ThreadDone(self);
}

void Server::Ran(std::unique_ptr<Running>& running, int status) {
    if (status == ServedSession::kParked) {
        // The loop holds it now, and another thread may have it already.
        (void)running.release();
        return;
    }
    SessionEnd& end = running->End;
    end.ExitStatus = status;
    end.BytesIn = running->Report.LineBytesIn;
    end.BytesOut = running->Report.LineBytes;
    end.DurationMs = NowMs() - running->StartMs;
    ServedSession* session = running->Session.get();
    registry_.Remove(session);
    // The slot is free before the end is logged: whoever reads the end line
    // may count on it.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        active_.erase(std::find(active_.begin(), active_.end(), session));
    }
    running->Session.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --slots_;
    }
    if (running->Report.fDetachExpired)
        log_.Write("session " + running->Name + " ended: no connection took it up within " +
                   std::to_string(options_.DetachTimeoutSeconds) + " s");
    log_.Write(SessionEndText(running->Number, running->Peer, program_, end));
    if (options_.fStats) {
        std::lock_guard<std::mutex> lock(mutex_);
        PrintReport(stderr, running->Report);
    }
    running.reset();
}

void Server::StopAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    fShutdown_ = true;
    for (ServedSession* session : active_)
        session->Stop();
}

void Server::WaitForSessions() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A parked session has no thread but keeps its slot.
    changed_.wait(lock, [&] { return threads_.empty() && slots_ == 0; });
}

// Joins each session thread as soon as it has ended, so that nothing of a
// finished session (its stack, its mappings) is kept; and gives the memory
// ended sessions freed back to the system, at most once a second. Without
// that, each of malloc's arenas keeps the free pages of the sessions its
// threads served, and a listener stays at its peak size after a busy hour.
void Server::ReaperMain() {
    constexpr auto kTrimEvery = std::chrono::seconds(1);
    auto lastTrim = std::chrono::steady_clock::now() - kTrimEvery;
    bool fTrimWanted = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto ready = [&] { return !finished_.empty() || fReaperStop_; };
        if (fTrimWanted)
            changed_.wait_until(lock, lastTrim + kTrimEvery, ready);
        else
            changed_.wait(lock, ready);
        if (finished_.empty() && fReaperStop_)
            return;
        if (finished_.empty()) {
            if (std::chrono::steady_clock::now() < lastTrim + kTrimEvery)
                continue;
            lock.unlock();
            malloc_trim(0);
            lock.lock();
            lastTrim = std::chrono::steady_clock::now();
            fTrimWanted = false;
            continue;
        }
        ThreadList::iterator it = finished_.back();
        finished_.pop_back();
        std::thread thread = std::move(*it);
        threads_.erase(it);
        lock.unlock();
        thread.join();
        lock.lock();
        fTrimWanted = true;
        changed_.notify_all();
    }
}

void Server::StopReaper() {
    std::lock_guard<std::mutex> lock(mutex_);
    fReaperStop_ = true;
    changed_.notify_all();
}

} // namespace

AccessRule ListenerRule(const SessionOptions& options, bool fUnix) {
    if (fUnix)
        return AccessRule::OwnUserOrRoot;
    return options.fInsecureNoLogin || !options.LoginProgram.empty() ? AccessRule::Anyone
                                                                     : AccessRule::OwnUser;
}

bool SettleAccess(SessionOptions& options, uid_t hostUid, std::string& error,
                  std::string& warning) {
    if (options.fInsecureNoLogin && !options.LoginProgram.empty()) {
        error = "--login and --insecure-no-login exclude each other";
        return false;
    }
    if (options.fInsecureNoLogin && options.ListenAddress.empty()) {
        error = "--insecure-no-login goes with --listen";
        return false;
    }
    if (options.fAllowRemote && options.LoginProgram.empty() && !options.fInsecureNoLogin) {
        if (hostUid != 0 || !options.Command.empty()) {
            error = "--allow-remote lets anyone who reaches the port connect, so each session"
                    " must run a login program: give --login PROGRAM (root without a COMMAND"
                    " gets /bin/login), or --insecure-no-login to hand out the program unchecked";
            return false;
        }
        options.LoginProgram = "/bin/login";
    }
    if (!options.LoginProgram.empty())
        options.Command.insert(options.Command.begin(), options.LoginProgram);
    if (options.fInsecureNoLogin)
        warning = "warning: --insecure-no-login: anyone who can connect to " +
                  options.ListenAddress + " gets " + ProgramText(options) + " as user " +
                  std::to_string(hostUid) + " without proving who they are";
    return true;
}

int Serve(DriverLibrary& library, const SessionOptions& options, std::string& error) {
    if (options.fAllowRemote && options.LoginProgram.empty() && !options.fInsecureNoLogin) {
        error = "--allow-remote needs --login PROGRAM or --insecure-no-login";
        return 1;
    }
    LimitMallocArenas();
    std::string limitWarning;
    if (!SizeDescriptorLimit(options.MaxSessions, limitWarning))
        fprintf(stderr, "wdhost: %s\n", limitWarning.c_str());
    StopSignals signals;
    std::unique_ptr<Listener> listener =
        options.ActivatedFd >= 0
            ? Listener::Adopt(options.ActivatedFd, options.fAllowRemote, error)
            : Listener::Open(options.ListenAddress, options.fAllowRemote, error);
    if (!listener)
        return 1;
    Server server(library, options, *listener);
    listener->SetLog([&server](const std::string& text) { server.Log().Write(text); });
    if (!server.StartLoop(error))
        return 1;
    if (!signals.Start(
            [&](int) {
                listener->Shutdown();
                server.StopAll();
                return false;
            },
            error))
        return 1;
    std::thread reaper;
    try {
        reaper = std::thread([&] { server.ReaperMain(); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the listener's threads: ") + e.what();
        signals.Finish(); // before what it stops goes
        return 1;
    }
    if (listener->IsUnix())
        fprintf(stderr, "wdhost: listening on unix:%s\n",
                listener->Path().empty() ? "(passed in)" : listener->Path().c_str());
    else
        fprintf(stderr, "wdhost: listening on port %u\n", listener->Port());
    fflush(stderr);

    const bool fFailed = !server.AcceptLoop(error);
    if (fFailed)
        server.Log().Write("the listener stopped: " + error +
                           "; the running sessions go on to their end");
    server.WaitForSessions();
    signals.Finish();
    server.StopReaper();
    reaper.join();
    return fFailed ? 1 : 0;
}

} // namespace host
