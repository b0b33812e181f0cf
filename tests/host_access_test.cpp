// Who may get a session, at the level of the listener: the Unix-domain
// socket's mode and the directories it refuses, what a stale or a live
// socket at its path does, the owner of a peer found by each lookup (the
// kernel's socket diagnostics and /proc/net/tcp) for a peer of another
// user, the rule for each kind of listener, and the keepalive settings of
// an accepted connection.
#include "host/access.h"
#include "host/listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The usual number of the user nobody. It serves as a user who is neither root nor the caller, and
// the refusal text expected below contains it as digits.
constexpr uid_t kNobody = 65534;

// A directory of its own under /tmp, removed with what is in it.
class ScratchDirectory {
  public:
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. If
    // it fails, path_ stays empty, which the tests assert against before they go on.
    ScratchDirectory() {
        char pattern[] = "/tmp/wd-access-XXXXXX";
        if (mkdtemp(pattern))
            path_ = pattern;
    }
    ~ScratchDirectory() {
        // An empty path means that no directory was made, so there is nothing to remove.
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Returns a connected descriptor that the caller must close, or -1. A failed socket() ends in -1
// too, since connect then fails on the bad descriptor.
int DialUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to the loopback address of the family, with the port given in host byte order. Any
// family other than AF_INET is dialled as IPv6. The caller closes the descriptor; -1 means
// failure.
int DialTcp(int family, unsigned port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (family == AF_INET) {
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    } else {
        struct sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons((uint16_t)port);
        address.sin6_addr = in6addr_loopback;
        rc = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------- the Unix-domain socket

TEST(HostAccess, AUnixSocketIsItsOwnersOnlyInADirectoryNobodyElseWrites) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    // One directory per row, with the mode and owner it gets before the listener tries to put its
    // socket there. Giving directories to user 0 or to kNobody takes root.
    struct DirectoryCase {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool fOpens;
        const char* error; // part of the refusal
    };
    // The 01777 row shows that the sticky bit makes no difference: it limits who may delete
    // entries, but anyone can still create them.
    const DirectoryCase cases[] = {
        {"private", 0700, 0, true, ""},
        {"readable", 0755, 0, true, ""},
        {"everyone-writes", 0777, 0, false, "anyone may write"},
        {"sticky-like-tmp", 01777, 0, false, "anyone may write"},
        {"another-users", 0700, kNobody, false, "belongs to user 65534"},
    };
    for (const DirectoryCase& c : cases) {
        const std::string directory = scratch.Path() + "/" + c.name;
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        // The umask cuts the mode given to mkdir, so chmod sets the exact bits. With a umask of
        // 022, a mkdir with 0777 would give 0755, and the row would test a directory that is
        // accepted.
        ASSERT_EQ(chmod(directory.c_str(), c.mode), 0);
        // A group of -1 leaves the group as it is.
        ASSERT_EQ(chown(directory.c_str(), c.owner, (gid_t)-1), 0);
        const std::string path = directory + "/socket";
        std::string error;
        std::unique_ptr<host::Listener> listener =
            host::Listener::Open("unix:" + path, false, error);
        EXPECT_EQ(listener != nullptr, c.fOpens) << c.name << ": " << error;
        // A refusal has to name its cause and must come before anything is created at the path.
        if (!c.fOpens) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            struct stat st;
            EXPECT_NE(lstat(path.c_str(), &st), 0) << c.name << ": a socket was made";
            continue;
        }
        ASSERT_TRUE(listener->IsUnix());
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask drops the file type and keeps the permission and special bits, so the mode must
        // be 0600 exactly, whatever the umask is.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        // Destroying the listener is what removes the socket file; the next check sees that the
        // path is gone.
        listener.reset();
        EXPECT_NE(lstat(path.c_str(), &st), 0) << c.name << ": the socket outlived its listener";
    }
}

// Three things can already be at the path: a socket nobody listens on, which is replaced, a socket
// with a live listener, and a plain file. The last two are refused and must survive the attempt.
TEST(HostAccess, AStaleSocketIsReplacedALiveOneOrAFileIsNot) {
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string path = scratch.Path() + "/socket";
    std::string error;
    {
        // Left behind by a host that ended without removing it.
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // bind creates the file, and closing the descriptor does not remove it. What remains is a
        // socket that refuses every connect, as after a host that died.
        ASSERT_EQ(bind(stale, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
        close(stale);
    }
    auto first = host::Listener::Open("unix:" + path, false, error);
    ASSERT_TRUE(first) << error;
    // The first listener is still alive here, so this open has to detect it and give up.
    auto second = host::Listener::Open("unix:" + path, false, error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("another host listens there"), std::string::npos) << error;
    // The refused second host leaves the first one's socket alone.
    int client = DialUnix(path);
    // Nobody calls Accept for this client: the kernel completes the connect as soon as it is
    // queued on a listening socket.
    EXPECT_GE(client, 0);
    if (client >= 0)
        close(client);
    first.reset();

    const std::string file = scratch.Path() + "/file";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    EXPECT_FALSE(host::Listener::Open("unix:" + file, false, error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    struct stat st;
    EXPECT_EQ(stat(file.c_str(), &st), 0) << "the file was removed";
    // sun_path holds 108 bytes on Linux, so a name of 200 characters cannot fit and the open must
    // fail, not use a shortened path.
    EXPECT_FALSE(host::Listener::Open("unix:" + std::string(200, 'x'), false, error));
}

// ---------------------------------------------------------------- peers

// A client of another user: a child process that becomes nobody, connects,
// and waits until the parent has looked at it.
class ForeignClient {
  public:
    // A failed ASSERT leaves the test body early; the destructor still releases the child and
    // reaps it.
    ~ForeignClient() { Finish(); }
    // connect returns the connected descriptor in the child, or -1.
    template <typename Connect> bool Start(uid_t uid, Connect connect) {
        // Two pipes, one for each direction. The child sends one byte through ready to tell how
        // its connect went. Nothing is ever written to done_: closing its write end is the signal
        // for the child to leave.
        int ready[2];
        if (pipe(ready) != 0 || pipe(done_) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child has to close its own copy of the write end, or its read from done_ would
            // never see the end of the pipe.
            close(done_[1]);
            // The order matters: once the user ids are given up, the process may no longer change
            // its groups. The number given as uid also serves as the group id. On failure the
            // child exits without a byte, which the parent takes as a failed start.
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(1);
            // The connect comes after the change of user, so that the socket belongs to the new
            // user, which is what the lookups are to find.
            int fd = connect();
            char c = fd >= 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(done_[0], &c, 1);
            // _exit skips the exit handlers and does not flush output buffers copied from the
            // parent, which would otherwise print twice.
            _exit(0);
        }
        // Without this close the parent would hold a write end itself, and its read below would
        // hang if the child died before answering.
        close(ready[1]);
        close(done_[0]);
        char c = 'n';
        // True only for the byte 'y'. An 'n' means that the connect failed; an end of pipe means
        // that the child could not change its user, or that fork itself failed.
        bool ok = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        return ok;
    }
    // May be called again, since pid_ is -1 after the first time. The pipe must be closed before
    // waitpid: the child is blocked reading from it, and both would wait forever.
    void Finish() {
        if (pid_ <= 0)
            return;
        close(done_[1]);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    // Not positive while there is no child to release.
    pid_t pid_ = -1;
    // After Start the parent has only the write end, index 1, still open.
    int done_[2] = {-1, -1};
};

// Each kind of listener is tried with a root client and with one of user nobody, since a lookup
// that always answered 0 would pass with root alone. For TCP the two lookups are also called one
// by one, so that neither can hide a failure of the other.
TEST(HostAccess, TheOwnerOfAPeerIsFoundForEveryKindOfSocket) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making a client of another user needs root";
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.Path().empty());
    // mkdtemp makes the directory 0700. The added search bits let the user nobody pass through it,
    // while only the owner can still write there.
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0711), 0); // nobody may reach the socket's path
    struct PeerCase {
        const char* address;
        int family; // AF_UNIX, AF_INET, AF_INET6
    };
    const std::string unixPath = scratch.Path() + "/socket";
    const PeerCase cases[] = {
        {"127.0.0.1:0", AF_INET},
        {"[::1]:0", AF_INET6},
        {"unix", AF_UNIX},
    };
    for (const PeerCase& c : cases) {
        std::string error;
        const std::string address =
            c.family == AF_UNIX ? "unix:" + unixPath : std::string(c.address);
        auto listener = host::Listener::Open(address, false, error);
        // Only the IPv6 row may be missing on a machine; a failed open of another kind fails the
        // test.
        if (!listener && c.family == AF_INET6)
            continue; // no IPv6 here
        ASSERT_TRUE(listener) << address << ": " << error;
        if (c.family == AF_UNIX) {
            // The listener makes its socket 0600, and connecting needs write permission on it, so
            // nobody's connect would otherwise fail before there was a peer to look up.
            ASSERT_EQ(chmod(unixPath.c_str(), 0666), 0); // so that the kernel lets nobody in
        }
        for (uid_t uid : {(uid_t)0, kNobody}) {
            ForeignClient client;
            // The addresses ask for port 0, so the kernel picks a free one and the listener has to
            // be asked which.
            const unsigned port = listener->Port();
            ASSERT_TRUE(client.Start(uid, [&] {
                return c.family == AF_UNIX ? DialUnix(unixPath) : DialTcp(c.family, port);
            })) << address;
            host::Connection connection;
            ASSERT_TRUE(listener->Accept(connection, error)) << error;
            EXPECT_TRUE(connection.Who.fLocal) << address;
            EXPECT_TRUE(connection.Who.fOwnerKnown) << address;
            EXPECT_EQ(connection.Who.Owner, uid) << address << " " << connection.Who.Address;
            if (c.family != AF_UNIX) {
                // Both lookups on their own, with the addresses as accept saw them.
                struct sockaddr_storage local, remote;
                // Passed in as the size of the buffer and set to the length of the address;
                // sockaddr_storage has room for either family.
                socklen_t localLength = sizeof local, remoteLength = sizeof remote;
                ASSERT_EQ(getsockname(connection.Fd, reinterpret_cast<struct sockaddr*>(&local),
                                      &localLength),
                          0);
                ASSERT_EQ(getpeername(connection.Fd, reinterpret_cast<struct sockaddr*>(&remote),
                                      &remoteLength),
                          0);
                // A number that is neither of the tested users, so that a lookup which reports
                // success without setting the owner is noticed.
                uid_t byDiag = 12345, byProc = 12345;
                EXPECT_TRUE(host::LoopbackOwnerByDiag(reinterpret_cast<struct sockaddr*>(&local),
                                                      reinterpret_cast<struct sockaddr*>(&remote),
                                                      byDiag));
                EXPECT_TRUE(host::LoopbackOwnerByProc(reinterpret_cast<struct sockaddr*>(&local),
                                                      reinterpret_cast<struct sockaddr*>(&remote),
                                                      byProc));
                EXPECT_EQ(byDiag, uid) << address;
                EXPECT_EQ(byProc, uid) << address;
                // A port nobody is connected from is nobody's.
                auto* pRemote = reinterpret_cast<struct sockaddr_in*>(&remote);
                // Flipping the lowest bit gives a neighbouring port that stays in range, 40000 to
                // 40001 or 40001 to 40000. The port sits at the same offset in sockaddr_in and
                // sockaddr_in6, so the cast serves IPv6 too.
                pRemote->sin_port = htons((uint16_t)(ntohs(pRemote->sin_port) ^ 1));
                EXPECT_FALSE(host::LoopbackOwnerByProc(reinterpret_cast<struct sockaddr*>(&local),
                                                       reinterpret_cast<struct sockaddr*>(&remote),
                                                       byProc));
            }
            close(connection.Fd);
        }
    }
}

TEST(HostAccess, TheRuleOfEachListener) {
    using host::AccessRule;
    // The peer as the listener would describe it, and the answer the rule must give.
    struct RuleCase {
        AccessRule rule;
        bool fLocal, fOwnerKnown;
        uid_t owner;
        bool fAllowed;
    };
    // Handed to MayConnect as the host's own user, so the table does not depend on who runs the
    // test.
    const uid_t self = 1000;
    // The rows with fOwnerKnown false carry owner 0 on purpose: an unknown owner must not pass as
    // root, even under OwnUserOrRoot. Anyone admits even a remote peer without a known owner.
    const RuleCase cases[] = {
        {AccessRule::OwnUserOrRoot, true, true, self, true},
        {AccessRule::OwnUserOrRoot, true, true, 0, true},
        {AccessRule::OwnUserOrRoot, true, true, kNobody, false},
        {AccessRule::OwnUserOrRoot, true, false, 0, false},
        {AccessRule::OwnUser, true, true, self, true},
        {AccessRule::OwnUser, true, true, 0, false}, // a root proxy may carry anyone
        {AccessRule::OwnUser, true, true, kNobody, false},
        {AccessRule::OwnUser, true, false, 0, false},
        {AccessRule::OwnUser, false, false, 0, false},
        {AccessRule::Anyone, false, false, 0, true},
        {AccessRule::Anyone, true, true, kNobody, true},
    };
    for (const RuleCase& c : cases) {
        host::Peer peer;
        peer.fLocal = c.fLocal;
        peer.fOwnerKnown = c.fOwnerKnown;
        peer.Owner = c.owner;
        std::string reason;
        EXPECT_EQ(host::MayConnect(c.rule, peer, self, reason), c.fAllowed)
            << (int)c.rule << " " << c.fLocal << c.fOwnerKnown << " " << c.owner;
        // A refusal must come with a reason, and an accepted peer must leave the string empty.
        EXPECT_EQ(reason.empty(), c.fAllowed) << reason;
    }
}

TEST(HostAccess, AnAcceptedConnectionNoticesAFarEndThatVanished) {
    std::string error;
    auto listener = host::Listener::Open("127.0.0.1:0", false, error);
    ASSERT_TRUE(listener) << error;
    int client = DialTcp(AF_INET, listener->Port());
    ASSERT_GE(client, 0);
    host::Connection connection;
    ASSERT_TRUE(listener->Accept(connection, error)) << error;
    // Reads one integer option of the accepted socket. It starts from -1, so that a failed
    // getsockopt is not mistaken for an expected value.
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(getsockopt(connection.Fd, level, name, &value, &length), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), host::kKeepIdleSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), host::kKeepIntervalSeconds);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), host::kKeepProbes);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), (int)host::kUserTimeoutMs);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    // Minutes, not hours: a half-open connection ends within a quarter hour.
    EXPECT_LE(host::kKeepIdleSeconds + host::kKeepIntervalSeconds * host::kKeepProbes, 15 * 60);
    close(connection.Fd);
    close(client);
}

// Out of descriptors, accept(2) fails with the connection still queued: the
// listener says so once, pauses, and takes the connection when descriptors
// come back. Run in a process of its own, whose limit the test lowers.
TEST(HostAccess, AcceptOutOfDescriptorsBacksOffAndTakesTheConnectionLater) {
    std::string error;
    auto listener = host::Listener::Open("127.0.0.1:0", false, error);
    ASSERT_TRUE(listener) << error;
    const unsigned port = listener->Port();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    // The child inherits the listening socket but has its own descriptor table and limit, so the
    // shortage does not reach the test process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        // The limit as it was before the test lowers it, for the log callback to restore.
        const struct rlimit saved = limit;
        std::string log;
        // Accept calls this while it is still short of descriptors. Raising the limit from the
        // first message lets a later try succeed; without it Accept would go on trying and the
        // child would never report.
        listener->SetLog([&](const std::string& text) {
            log += text + "\n";
            setrlimit(RLIMIT_NOFILE, &saved); // the shortage passes
        });
        // The client connects while descriptors can still be had; its connection then waits in the
        // listener's queue.
        int client = DialTcp(AF_INET, port);
        if (client < 0)
            _exit(2);
        // Every descriptor up to a lowered limit in use.
        limit.rlim_cur = (rlim_t)client + 8;
        // The limit is one more than the highest number allowed: with client = 6 it is 14, and
        // descriptors up to 13 can exist. A low limit also keeps the loop below short.
        setrlimit(RLIMIT_NOFILE, &limit);
        // Each dup takes the lowest free number, until none is left under the limit and accept
        // cannot get one either.
        while (dup(0) >= 0) {
        }
        host::Connection connection;
        std::string acceptError;
        const bool fAccepted = listener->Accept(connection, acceptError);
        // The outcome comes first and the log after it, so that one string comparison in the
        // parent covers both and their order.
        std::string result = (fAccepted ? "accepted\n" : "failed: " + acceptError + "\n") + log;
        (void)!write(report[1], result.data(), result.size());
        _exit(0);
    }
    // The parent's copy of the write end must go, or the loop below would never reach the end of
    // the pipe.
    close(report[1]);
    std::string result;
    char chunk[1024];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;)
        result.append(chunk, (size_t)n);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit status of 2 means that the child could not even connect its client.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // One failed accept gives the first message, whose callback lifts the limit. The next try
    // succeeds, hence "1 failure", and the shortage is reported once on entry and once on
    // recovery.
    EXPECT_EQ(result, "accepted\n"
                      "accepting a connection: Too many open files; trying again in 100 ms, and on "
                      "until it passes\n"
                      "accepting connections again after 1 failure\n");
}

// A listening socket that fails is the end of the listener, with the error,
// unlike a shortage or a connection gone before it was taken.
TEST(HostAccess, AFailingListeningSocketEndsAcceptWithItsError) {
    std::string error;
    auto listener = host::Listener::Open("127.0.0.1:0", false, error);
    ASSERT_TRUE(listener) << error;
    // The listener's own descriptor: the listening socket on its port.
    int listening = -1;
    // The test finds the listener's descriptor by trying numbers from 3 on, past the standard
    // streams, and stops at the first match.
    for (int fd = 3; fd < 1024 && listening < 0; fd++) {
        struct sockaddr_in address {};
        socklen_t length = sizeof address;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        // Numbers that are not sockets fail at getsockname. SO_ACCEPTCONN is needed besides the
        // port, because an accepted connection has the same local port as its listening socket.
        if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == listener->Port() &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting)
            listening = fd;
    }
    ASSERT_GE(listening, 0);
    // A shutdown, not a close: the descriptor stays valid, so accept meets a socket that has
    // stopped listening and not a bad descriptor, which would give a different error.
    ASSERT_EQ(shutdown(listening, SHUT_RDWR), 0); // accept(2) now fails with EINVAL
    host::Connection connection;
    EXPECT_FALSE(listener->Accept(connection, error));
    // The call returns this error at once, without the retry promised in the shortage message of
    // the test above.
    EXPECT_EQ(error, "accepting connections: Invalid argument");
}

} // namespace
