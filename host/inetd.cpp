/*
 * Runs one session on a connected socket that is already standard input and output, or picks up a
 * socket handed over through the environment; the two paths share no state. The session path vets
 * the descriptor, then the peer, and only after that loads the driver, starts signal handling and
 * runs the session. A failure in these preparations is described in error and gives exit status 1.
 */
#include "inetd.h"

#include "driver.h"
#include "lines.h"
#include "server.h"
#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace host {

bool AdmitPeer(int fd, const SessionOptions& options, std::string& reason) {
    // The same rule as a listener's: a connection passed in proves no more
    // than one the host accepted itself.
    struct sockaddr_storage local;
    socklen_t length = sizeof local;
    // The socket's own address family selects the rule; when getsockname fails, the peer is judged
    // by the rule for sockets that are not Unix ones.
    const bool fUnix = getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) == 0 &&
                       local.ss_family == AF_UNIX;
    Peer peer;
    IdentifyPeer(fd, peer);
    return MayConnect(ListenerRule(options, fUnix), peer, geteuid(), reason);
}

int RunInetdSession(const SessionOptions& options, std::string& error) {
    struct stat in, err;
    if (fstat(STDIN_FILENO, &in) != 0 || !S_ISSOCK(in.st_mode)) {
        error = "--inetd needs a connected socket on standard input";
        return 1;
    }
    int type = 0;
    socklen_t size = sizeof type;
    int listening = 0;
    socklen_t listeningSize = sizeof listening;
    // A listening socket is a stream socket too, so SO_TYPE alone would let it through. If
    // SO_ACCEPTCONN cannot be read, the socket counts as connected.
    if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
        (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningSize) == 0 &&
         listening)) {
        error = "--inetd needs a connected stream socket on standard input, not a listening one";
        return 1;
    }
    // A superserver that made the socket standard error as well would have
    // diagnostics appear on the terminal: they go nowhere instead (--log
    // names a file for them).
    if (fstat(STDERR_FILENO, &err) == 0 && err.st_dev == in.st_dev && err.st_ino == in.st_ino) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    std::string reason;
    if (!AdmitPeer(STDIN_FILENO, options, reason)) {
        // SIGPIPE still has its inherited handling here, so MSG_NOSIGNAL keeps a peer that has
        // already hung up from ending the process before error is set.
        static const char kRefused[] = "wdhost: refused\r\n";
        (void)!send(STDOUT_FILENO, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL);
        error = "connection refused: " + reason;
        return 1;
    }
    int one = 1;
    setsockopt(STDOUT_FILENO, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    signal(SIGPIPE, SIG_IGN);
    StopSignals signals;
    DriverLibrary library;
    if (!library.Load(options.DriverPath, error))
        return 1;
    SessionControl control;
    std::atomic<int> stopSignal{0};
    if (!signals.Start(
            [&](int signal) {
                // Stored before Stop, so that the number is already there when the session ends
                // because of it.
                stopSignal.store(signal);
                control.Stop();
                return false;
            },
            error))
        return 1;
    SessionReport report;
    // A TCP client is spoken to in telnet, as the listener's are.
    struct sockaddr_storage local;
    socklen_t length = sizeof local;
    const bool fTcp =
        getsockname(STDIN_FILENO, reinterpret_cast<struct sockaddr*>(&local), &length) == 0 &&
        (local.ss_family == AF_INET || local.ss_family == AF_INET6);
    int status = RunSession(library, options, MakeFdLine(STDIN_FILENO, STDOUT_FILENO, false),
                            &control, report, error, fTcp);
    const int signal = stopSignal.load();
    if (signal)
        fprintf(stderr, "wdhost: %s ended the session\n", strsignal(signal));
    if (signal || options.fStats)
        PrintReport(stderr, report);
    // The call-back refers to control and stopSignal, which are destroyed before signals because
    // they are declared after it; hence the explicit call while both still exist.
    signals.Finish();
    return status;
}

int TakeActivatedSocket(std::string& error) {
    const char* pPid = getenv("LISTEN_PID");
    const char* pFds = getenv("LISTEN_FDS");
    if (!pPid || !pFds) {
        error = "--activated: no socket was passed in (LISTEN_PID and LISTEN_FDS are not set)";
        return -1;
    }
    char* pEnd = nullptr;
    long pid = strtol(pPid, &pEnd, 10);
    // The number must fill the whole variable: "12x" stops at the x and is refused. An empty value
    // also leaves pEnd at a zero, so it is tested separately.
    if (*pPid == 0 || *pEnd != 0 || pid != (long)getpid()) {
        error = "--activated: the sockets passed in (LISTEN_PID " + std::string(pPid) +
                ") are not for this process";
        return -1;
    }
    long count = strtol(pFds, &pEnd, 10);
    if (*pFds == 0 || *pEnd != 0 || count != 1) {
        error = "--activated: expected one socket passed in, LISTEN_FDS is " + std::string(pFds);
        return -1;
    }
    // pPid and pFds point into the environment and must not be used from here on. Variables
    // refused above stay set.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    constexpr int kFirst = 3;
    struct stat st;
    if (fstat(kFirst, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        error = "--activated: descriptor 3 is no socket";
        return -1;
    }
    return kFirst;
}

} // namespace host
