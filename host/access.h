// Who may get a session: the identity of the far end of an accepted
// connection (the credentials of a Unix-domain peer, the owner of a loopback
// TCP peer's socket) and the rule that lets it in or not.
#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace host {

// The far end of an accepted connection as the listener saw it.
struct Peer {
    std::string Address; // "127.0.0.1:40000", "[::1]:40000", "unix (pid 123)"
    bool fLocal = false; // a Unix-domain peer, or TCP from a loopback address
    bool fOwnerKnown = false;
    uid_t Owner = 0; // the user the peer's socket belongs to, when known
    // Why the owner of a loopback peer is not known, where the host itself
    // ran short (out of descriptors: the peer may be anyone, try later).
    std::string OwnerFailure;
};

// Fills peer for a connected socket: its address and, for a Unix-domain
// socket (SO_PEERCRED) or a TCP peer on loopback, the user it belongs to.
void IdentifyPeer(int fd, Peer& peer);

// The owner of the loopback TCP socket whose address is peerAddress and which
// is connected to localAddress (both as getpeername/getsockname return
// them), looked up through the kernel's socket diagnostics; false when there
// is no such socket or the lookup is not available.
bool LoopbackOwnerByDiag(const struct sockaddr* localAddress, const struct sockaddr* peerAddress,
                         uid_t& owner);
// The same from the kernel's tables in /proc/net/tcp and /proc/net/tcp6.
bool LoopbackOwnerByProc(const struct sockaddr* localAddress, const struct sockaddr* peerAddress,
                         uid_t& owner);

// Who a listener lets in.
enum class AccessRule {
    OwnUserOrRoot, // a Unix-domain socket: the host's own user or root
    OwnUser,       // loopback TCP without a login program: the host's own user
    Anyone,        // every session runs a login program (or --insecure-no-login)
};

// Whether peer may get a session under rule when the host runs as hostUid;
// when not, reason says why in words for the log.
bool MayConnect(AccessRule rule, const Peer& peer, uid_t hostUid, std::string& reason);

} // namespace host
