/*
 * Opens a listening socket on a TCP or Unix-domain address and hands out its connections one at a
 * time. Open picks the kind by the "unix:" prefix, refuses addresses or directories that break its
 * access rules, and adds an eventfd beside the socket. Accept waits on both, retries errors that
 * concern one connection, and backs off while descriptors or memory are short. Shutdown, called
 * from another thread, makes the eventfd readable for good, which ends both the wait and the
 * back-off. The destructor removes the Unix socket file only if it is still the one created here.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace host {

namespace {

std::string Errno(const std::string& what) {
    return what + ": " + strerror(errno);
}

bool IsLoopback(const struct sockaddr* pAddress) {
    if (pAddress->sa_family == AF_INET) {
        const auto* p4 = reinterpret_cast<const struct sockaddr_in*>(pAddress);
        return (ntohl(p4->sin_addr.s_addr) >> 24) == 127;
    }
    if (pAddress->sa_family == AF_INET6) {
        const auto* p6 = reinterpret_cast<const struct sockaddr_in6*>(pAddress);
        if (IN6_IS_ADDR_LOOPBACK(&p6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&p6->sin6_addr) && p6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// Binds and listens on a TCP address; the descriptor and the port bound.
int OpenTcp(const std::string& address, bool fAllowRemote, unsigned& port, std::string& error) {
    std::string hostPart, portPart;
    if (!address.empty() && address[0] == '[') {
        // For "[::1]:80" the bracket is found at 4, which gives the host "::1" and the port "80".
        // The brackets keep the colons of the address apart from the one before the port.
        size_t close = address.find("]:");
        if (close == std::string::npos) {
            error = "--listen " + address + ": expected [ADDRESS]:PORT";
            return -1;
        }
        hostPart = address.substr(1, close - 1);
        portPart = address.substr(close + 2);
    } else {
        // The last colon separates the port. One at position 0 means that the address is missing,
        // so ":80" is refused rather than taken as every interface.
        size_t colon = address.rfind(':');
        if (colon == std::string::npos || colon == 0) {
            error = "--listen " + address + ": expected ADDRESS:PORT";
            return -1;
        }
        hostPart = address.substr(0, colon);
        portPart = address.substr(colon + 1);
    }
    // The order matters: with 1 to 5 digits made sure of, stoul cannot throw, and its result is at
    // most 99999. So 65535 passes and 70000 is refused.
    if (portPart.empty() || portPart.size() > 5 ||
        portPart.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(portPart) > 65535) {
        error = "--listen " + address + ": bad port";
        return -1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo* pList = nullptr;
    int rc = getaddrinfo(hostPart.c_str(), portPart.c_str(), &hints, &pList);
    if (rc != 0 || !pList) {
        error = "--listen " + address + ": " + gai_strerror(rc);
        return -1;
    }
    // A name may resolve to several addresses. Only the first is used, and the same entry is
    // checked here and bound below, so the check holds for what is really listened on.
    const bool fLoopback = IsLoopback(pList->ai_addr);
    if (!fLoopback && !fAllowRemote) {
        freeaddrinfo(pList);
        error = "--listen " + address +
                ": not a loopback address; listening there needs --allow-remote (and a login"
                " program for each session)";
        return -1;
    }
    int fd = socket(pList->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(pList);
        error = Errno("socket");
        return -1;
    }
    int one = 1;
    // Allows binding again soon after a restart, while old connections on the port are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, pList->ai_addr, pList->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        // The message is built before the cleanup, because close could change errno.
        error = Errno("--listen " + address);
        freeaddrinfo(pList);
        close(fd);
        return -1;
    }
    freeaddrinfo(pList);
    struct sockaddr_storage bound;
    socklen_t length = sizeof bound;
    port = 0;
    // Port 0 lets the system choose a free one, so the real number has to be asked for. If that
    // fails, port stays 0 while the listener still works.
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) == 0)
        port = ntohs(bound.ss_family == AF_INET6
                         ? reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
    return fd;
}

// Purely textual: "run/a.sock" gives "run", "/a.sock" gives "/", and "a.sock" gives ".".
std::string Directory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Binds and listens on a Unix-domain socket at path, readable and writable
// by its owner only. The directory must not let anyone else replace the
// socket with one of their own.
int OpenUnix(const std::string& path, dev_t& device, ino_t& inode, std::string& error) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // One byte of sun_path is kept for the terminating zero, which the memset above has already
    // put there. The check also keeps the memcpy within the array.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "--listen unix:" + path + ": the path must have 1 to " +
                std::to_string(sizeof address.sun_path - 1) + " bytes";
        return -1;
    }
    memcpy(address.sun_path, path.data(), path.size());
    const std::string directory = Directory(path);
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) {
        error = Errno("--listen unix:" + path + ": " + directory);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "--listen unix:" + path + ": " + directory + " is not a directory";
        return -1;
    }
    if (st.st_mode & S_IWOTH) {
        error = "--listen unix:" + path + ": anyone may write to " + directory +
                " (and replace the socket); use a directory only you can write to";
        return -1;
    }
    // The owner of a directory can rename and delete its entries whatever the mode of the socket,
    // so only this user and root are accepted.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        error = "--listen unix:" + path + ": " + directory + " belongs to user " +
                std::to_string(st.st_uid) + ", who could replace the socket";
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Errno("socket");
        return -1;
    }
    // lstat does not follow links, so a symbolic link at the path is refused as not being a
    // socket, even if it points to one.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "--listen unix:" + path + ": exists and is not a socket";
            close(fd);
            return -1;
        }
        // A socket nobody listens on is left from a host that ended.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A connection succeeds only if some process is listening. The probe is closed straight
        // away, so a running host sees just a connection that ends at once.
        bool fInUse = probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr*>(&address),
                                            sizeof address) == 0;
        if (probe >= 0)
            close(probe);
        if (fInUse) {
            error = "--listen unix:" + path + ": another host listens there";
            close(fd);
            return -1;
        }
        // bind fails on a path that exists, even when nobody uses the socket any more, so the
        // leftover has to go first.
        unlink(path.c_str());
    }
    // The socket is born with mode 0600: there is no moment when another
    // user could connect to it.
    mode_t previous = umask(0177);
    int rc = bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    umask(previous);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, SOMAXCONN) != 0 ||
        stat(path.c_str(), &st) != 0) {
        error = Errno("--listen unix:" + path);
        close(fd);
        return -1;
    }
    // Device and inode identify this very file, so the destructor can tell it from a later socket
    // at the same path.
    device = st.st_dev;
    inode = st.st_ino;
    return fd;
}

// accept(2) errors that concern one connection, not the listener: the ones
// the manual says to treat like EAGAIN, and a connection gone before it was
// taken.
bool IsPassingError(int error) {
    switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: // a firewall rule refused it
        return true;
    default:
        return false;
    }
}

// Shortages that pass when something else lets go.
bool IsShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Sends small writes without delay and lets the system find dead peers: keepalive probes on an
// idle connection, the user timeout when sent data stays unacknowledged. Results are ignored,
// since the connection works without these settings.
void TuneTcpConnection(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = kKeepIdleSeconds, interval = kKeepIntervalSeconds, probes = kKeepProbes;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    // This option counts in milliseconds, the keepalive times above in seconds.
    unsigned timeout = kUserTimeoutMs;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

} // namespace

std::unique_ptr<Listener> Listener::Open(const std::string& address, bool fAllowRemote,
                                         std::string& error) {
    const bool fUnix = address.rfind("unix:", 0) == 0;
    unsigned port = 0;
    dev_t device = 0;
    ino_t inode = 0;
    int fd = fUnix ? OpenUnix(address.substr(5), device, inode, error)
                   : OpenTcp(address, fAllowRemote, port, error);
    if (fd < 0)
        return nullptr;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        error = Errno("eventfd");
        close(fd);
        // No Listener exists yet whose destructor would do it, so the socket file is removed here.
        if (fUnix)
            unlink(address.c_str() + 5);
        return nullptr;
    }
    std::unique_ptr<Listener> listener(new Listener(fd, wakeFd));
    listener->port_ = port;
    if (fUnix) {
        listener->path_ = address.substr(5);
        listener->device_ = device;
        listener->inode_ = inode;
    }
    return listener;
}

Listener::~Listener() {
    close(fd_);
    close(wakeFd_);
    // The socket file goes with the listener, unless another took its place.
    struct stat st;
    if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_)
        unlink(path_.c_str());
}

// Waits between two attempts. True means the time passed and the caller may try again; false means
// Shutdown was called or poll failed.
bool Listener::Pause(unsigned ms) {
    struct pollfd p = {wakeFd_, POLLIN, 0};
    for (;;) {
        int ready = poll(&p, 1, (int)ms);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready == 0;
    }
}

// False with an empty error means Shutdown; false with a text means the listener failed. On true
// the new descriptor is the caller's to close.
bool Listener::Accept(Connection& connection, std::string& error) {
    error.clear();
    unsigned backoffMs = 0;
    unsigned shortages = 0;
    for (;;) {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            error = Errno("waiting for connections");
            return false;
        }
        // Checked before the listening socket, so connections still queued at Shutdown are not
        // taken.
        if (fds[1].revents)
            return false;
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            error = "the listening socket failed";
            return false;
        }
        if (!fds[0].revents)
            continue;
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            if (IsPassingError(code))
                continue;
            if (!IsShortage(code)) {
                error = std::string("accepting connections: ") + strerror(code);
                return false;
            }
            // The connection stays queued; once sessions end and let go of
            // what they hold it is taken.
            backoffMs = backoffMs ? std::min(2 * backoffMs, kLastBackoffMs) : kFirstBackoffMs;
            // Only the first shortage is logged, so a long one does not fill the log; the count is
            // reported once a connection is taken.
            if (!shortages++)
                Log(std::string("accepting a connection: ") + strerror(code) +
                    "; trying again in " + std::to_string(backoffMs) +
                    " ms, and on until it passes");
            if (!Pause(backoffMs))
                return false;
            continue;
        }
        if (shortages)
            Log("accepting connections again after " + std::to_string(shortages) +
                (shortages == 1 ? " failure" : " failures"));
        // The options are for TCP and mean nothing on a Unix-domain socket.
        if (!IsUnix())
            TuneTcpConnection(fd);
        connection.Fd = fd;
        IdentifyPeer(fd, connection.Who);
        return true;
    }
}

void Listener::Shutdown() {
    // Nothing here reads the eventfd back, so a Shutdown made before Accept, or during its
    // back-off, is still noticed.
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

} // namespace host
