// A listening socket, one connection at a time: TCP (loopback unless
// allowed elsewhere) or a Unix-domain socket only its owner can reach.
// Errors of accept(2) that concern one connection or a passing shortage
// are logged and retried; only a failing listening socket stops it.
#pragma once

#include "access.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace host {

// How an accepted TCP connection notices a far end that went away without
// a word: keepalive probes after 2 minutes idle, one a minute, 5 unanswered
// ones end it; data left unacknowledged for 7 minutes ends it as well.
constexpr int kKeepIdleSeconds = 120;
constexpr int kKeepIntervalSeconds = 60;
constexpr int kKeepProbes = 5;
constexpr unsigned kUserTimeoutMs = 7 * 60 * 1000;

// The pause after accept(2) ran out of descriptors or memory, doubling from
// the first to the last while the shortage lasts.
constexpr unsigned kFirstBackoffMs = 100;
constexpr unsigned kLastBackoffMs = 1000;

// An accepted connection: its descriptor (the caller's to close) and who is
// at the far end.
struct Connection {
    int Fd = -1;
    Peer Who;
};

class Listener {
  public:
    // address is "HOST:PORT" (IPv4, "[IPv6]:PORT" or "localhost:PORT"; port
    // 0 picks a free one; a non-loopback address needs fAllowRemote) or
    // "unix:PATH": a socket of mode 0600 in a directory that only its owner
    // (this user or root) can write to. A stale socket left at PATH is
    // replaced, one that a running host listens on is not.
    static std::unique_ptr<Listener> Open(const std::string& address, bool fAllowRemote,
                                          std::string& error);
    // A listening socket bound by someone else (the service manager, which
    // passed it as fd): the same rule for non-loopback addresses as Open.
    // Takes fd over; a Unix-domain socket passed in is not removed at the end.
    static std::unique_ptr<Listener> Adopt(int fd, bool fAllowRemote, std::string& error);
    ~Listener();

    // Where passing accept errors and backoffs are told; by default nowhere.
    void SetLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

    // Blocks for the next connection. False after Shutdown (error empty) or
    // when the listening socket failed (error says how).
    bool Accept(Connection& connection, std::string& error);
    // Wakes Accept for good.
    void Shutdown();

    bool IsUnix() const { return fUnix_; }
    // The port actually bound (TCP), the socket's path (Unix).
    unsigned Port() const { return port_; }
    const std::string& Path() const { return path_; }

  private:
    Listener(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
    // Sleeps ms unless shut down meanwhile; false when shut down.
    bool Pause(unsigned ms);
    void Log(const std::string& text) const {
        if (log_)
            log_(text);
    }

    int fd_;
    int wakeFd_;
    unsigned port_ = 0;
    bool fUnix_ = false;
    std::string path_;
    dev_t device_ = 0; // the socket file this listener made, removed at the end
    ino_t inode_ = 0;
    std::function<void(const std::string&)> log_;
};

} // namespace host
