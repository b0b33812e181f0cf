/*
 * Works out which user is at the far end of an accepted connection and decides whether that user
 * may have a session. IdentifyPeer fills a Peer from the socket: a Unix-domain peer through its
 * credentials, a loopback TCP peer by finding the peer's own socket in the kernel, first through
 * netlink and, failing that, in the /proc tables. Both lookups reduce socket addresses to Endpoint
 * values, so that the two ends can be compared whatever form they arrived in. MayConnect then
 * judges the filled Peer without touching the socket, so IdentifyPeer has to run first.
 */
#include "access.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace host {

namespace {

// An address reduced to what the kernel's tables key on: family, the 16
// address bytes (IPv4 in the first 4; an IPv4-mapped IPv6 address as IPv4,
// which is how the kernel keeps a v4 peer of a v6 listener) and the port.
struct Endpoint {
    int Family = 0;
    unsigned char Bytes[16] = {};
    uint16_t Port = 0; // host order
};

// Clears e before filling it, so the 12 bytes an IPv4 address leaves over are zero; SameEndpoint
// compares 16 bytes and the netlink request copies 16. An address of another family gives false.
bool ToEndpoint(const struct sockaddr* pAddress, Endpoint& e) {
    e = Endpoint{};
    if (pAddress->sa_family == AF_INET) {
        const auto* p4 = reinterpret_cast<const struct sockaddr_in*>(pAddress);
        e.Family = AF_INET;
        memcpy(e.Bytes, &p4->sin_addr, 4);
        e.Port = ntohs(p4->sin_port);
        return true;
    }
    if (pAddress->sa_family == AF_INET6) {
        const auto* p6 = reinterpret_cast<const struct sockaddr_in6*>(pAddress);
        e.Port = ntohs(p6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&p6->sin6_addr)) {
            e.Family = AF_INET;
            memcpy(e.Bytes, &p6->sin6_addr.s6_addr[12], 4);
        } else {
            e.Family = AF_INET6;
            memcpy(e.Bytes, &p6->sin6_addr, 16);
        }
        return true;
    }
    return false;
}

bool IsLoopbackEndpoint(const Endpoint& e) {
    if (e.Family == AF_INET)
        return e.Bytes[0] == 127;
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return e.Family == AF_INET6 && memcmp(e.Bytes, kLoopback6, 16) == 0;
}

std::string FormatAddress(const struct sockaddr* pAddress) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (pAddress->sa_family == AF_INET) {
        const auto* p4 = reinterpret_cast<const struct sockaddr_in*>(pAddress);
        inet_ntop(AF_INET, &p4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(p4->sin_port));
    }
    if (pAddress->sa_family == AF_INET6) {
        const auto* p6 = reinterpret_cast<const struct sockaddr_in6*>(pAddress);
        inet_ntop(AF_INET6, &p6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(p6->sin6_port));
    }
    return "?";
}

// One line of /proc/net/tcp{,6}: "sl local rem st queues tr retr uid ...";
// an address is its 32-bit words in hex, each in the machine's byte order,
// then ":" and the port in hex.
bool ParseProcEndpoint(const std::string& text, int family, Endpoint& e) {
    size_t colon = text.find(':');
    const size_t words = family == AF_INET ? 1 : 4;
    // The colon must stand at 8 for IPv4 or 32 for IPv6; this also refuses text without a colon
    // and keeps the substr calls below within the address.
    if (colon != words * 8)
        return false;
    e = Endpoint{};
    e.Family = family;
    for (size_t w = 0; w < words; w++) {
        unsigned long value = 0;
        if (sscanf(text.substr(w * 8, 8).c_str(), "%8lx", &value) != 1)
            return false;
        uint32_t word = (uint32_t)value;
        // Copying the word as it lies in memory undoes the kernel's printing: on a little-endian
        // machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        memcpy(e.Bytes + w * 4, &word, 4);
    }
    unsigned port = 0;
    if (sscanf(text.c_str() + colon + 1, "%x", &port) != 1)
        return false;
    // The port is printed as a plain number, so "1F90" is 8080 already in host order and needs no
    // ntohs.
    e.Port = (uint16_t)port;
    return true;
}

bool SameEndpoint(const Endpoint& a, const Endpoint& b) {
    return a.Family == b.Family && a.Port == b.Port && memcmp(a.Bytes, b.Bytes, 16) == 0;
}

} // namespace

// Asks the kernel for one exact connection by its addresses and ports. owner is written only when
// the answer matches; on false it keeps its old value.
bool LoopbackOwnerByDiag(const struct sockaddr* localAddress, const struct sockaddr* peerAddress,
                         uid_t& owner) {
    Endpoint local, peer;
    if (!ToEndpoint(localAddress, local) || !ToEndpoint(peerAddress, peer) ||
        local.Family != peer.Family)
        return false;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    // The peer's socket seen from its own side: its source is the peer's
    // address, its destination ours.
    struct {
        struct nlmsghdr Header;
        struct inet_diag_req_v2 Request;
    } message;
    memset(&message, 0, sizeof message);
    message.Header.nlmsg_len = sizeof message;
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the one socket named by the id below instead of
    // listing the table.
    message.Header.nlmsg_flags = NLM_F_REQUEST;
    message.Request.sdiag_family = (uint8_t)peer.Family;
    message.Request.sdiag_protocol = IPPROTO_TCP;
    message.Request.idiag_states = ~0u;
    // Endpoint keeps ports in host order, while the id wants network order.
    message.Request.id.idiag_sport = htons(peer.Port);
    message.Request.id.idiag_dport = htons(local.Port);
    memcpy(message.Request.id.idiag_src, peer.Bytes, 16);
    memcpy(message.Request.id.idiag_dst, local.Bytes, 16);
    // Both halves set to this value tell the kernel not to check a socket cookie; the zeros left
    // by memset would be compared as a real one.
    message.Request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    bool fFound = false;
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<struct sockaddr*>(&kernel),
               sizeof kernel) == (ssize_t)sizeof message) {
        // One answer: the socket's record, or an error (no such socket).
        struct pollfd p = {fd, POLLIN, 0};
        alignas(struct nlmsghdr) char answer[8192];
        // Waits at most a second, so a missing answer cannot hold up the caller for good. A
        // timeout or error gives -1, which leaves no bytes for the loop to read.
        ssize_t n = poll(&p, 1, 1000) == 1 ? recv(fd, answer, sizeof answer, 0) : -1;
        unsigned left = n > 0 ? (unsigned)n : 0;
        for (auto* h = reinterpret_cast<struct nlmsghdr*>(answer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // An error reply has another message type and ends the search here, as does a record
            // too short to hold the fields read below.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
                break;
            const auto* record = static_cast<const struct inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(record->id.idiag_sport) == peer.Port &&
                ntohs(record->id.idiag_dport) == local.Port) {
                owner = record->idiag_uid;
                fFound = true;
            }
            break;
        }
    }
    close(fd);
    return fFound;
}

// Scans the table line by line for the peer's own socket: its local column must be the peer's
// address and its remote column ours. A table that cannot be opened yields no lines and so false.
bool LoopbackOwnerByProc(const struct sockaddr* localAddress, const struct sockaddr* peerAddress,
                         uid_t& owner) {
    Endpoint local, peer;
    if (!ToEndpoint(localAddress, local) || !ToEndpoint(peerAddress, peer) ||
        local.Family != peer.Family)
        return false;
    std::ifstream table(peer.Family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line); // the heading
    // The table can be long; it is read only for the connection being let in.
    for (unsigned n = 0; n < 1000000 && std::getline(table, line); n++) {
        char slot[16], localText[64], remoteText[64], state[8], queues[40], timer[40], retr[16];
        unsigned long uid = 0;
        // Each width is one less than its buffer, leaving room for the terminating zero. The uid
        // is the eighth field, so a line giving fewer is skipped.
        if (sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %lu", slot, localText,
                   remoteText, state, queues, timer, retr, &uid) != 8)
            continue;
        Endpoint source, destination;
        if (ParseProcEndpoint(localText, peer.Family, source) &&
            ParseProcEndpoint(remoteText, peer.Family, destination) && SameEndpoint(source, peer) &&
            SameEndpoint(destination, local)) {
            owner = (uid_t)uid;
            return true;
        }
    }
    return false;
}

// Starts from a fresh Peer, so whatever cannot be found out stays "not local" or "owner not
// known", which MayConnect refuses unless the rule is Anyone.
void IdentifyPeer(int fd, Peer& peer) {
    peer = Peer{};
    struct sockaddr_storage remote, local;
    socklen_t remoteLength = sizeof remote, localLength = sizeof local;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&remote), &remoteLength) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLength) != 0) {
        peer.Address = "?";
        return;
    }
    if (remote.ss_family == AF_UNIX) {
        peer.fLocal = true;
        struct ucred credentials;
        socklen_t length = sizeof credentials;
        // The kernel recorded these credentials when the connection was made. If they cannot be
        // read the peer is still local, but its owner stays unknown.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
            peer.Address = "unix (pid " + std::to_string(credentials.pid) + ")";
            peer.fOwnerKnown = true;
            peer.Owner = credentials.uid;
        } else {
            peer.Address = "unix";
        }
        return;
    }
    const auto* pRemote = reinterpret_cast<const struct sockaddr*>(&remote);
    const auto* pLocal = reinterpret_cast<const struct sockaddr*>(&local);
    peer.Address = FormatAddress(pRemote);
    Endpoint e;
    peer.fLocal = ToEndpoint(pRemote, e) && IsLoopbackEndpoint(e);
    if (peer.fLocal) {
        uid_t owner = 0;
        // Cleared so that a shortage seen below comes from the two lookups and not from earlier
        // work.
        errno = 0;
        // The /proc table is read only when the netlink lookup gives no owner.
        if (LoopbackOwnerByDiag(pLocal, pRemote, owner) ||
            LoopbackOwnerByProc(pLocal, pRemote, owner)) {
            peer.fOwnerKnown = true;
            peer.Owner = owner;
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
            peer.OwnerFailure = strerror(errno);
        }
    }
}

// Writes reason only on refusal; when it returns true the caller's string is left as it was.
bool MayConnect(AccessRule rule, const Peer& peer, uid_t hostUid, std::string& reason) {
    if (rule == AccessRule::Anyone)
        return true;
    if (!peer.fLocal) {
        reason = "not a local connection, and sessions run no login program";
        return false;
    }
    // Must come before Owner is looked at: an unknown owner still holds the default 0, which would
    // pass for root under OwnUserOrRoot.
    if (!peer.fOwnerKnown) {
        reason = "the user it comes from cannot be told";
        if (!peer.OwnerFailure.empty())
            reason += " now: " + peer.OwnerFailure;
        return false;
    }
    // With a host running as 1000, a peer owned by 0 gets in under OwnUserOrRoot, but under
    // OwnUser it is refused as "user 0 is not the host's user 1000".
    if (peer.Owner == hostUid || (rule == AccessRule::OwnUserOrRoot && peer.Owner == 0))
        return true;
    reason = "user " + std::to_string(peer.Owner) + " is not the host's user " +
             std::to_string(hostUid) + ", and sessions run no login program";
    return false;
}

} // namespace host
