// The lines a session can run on: the user's own terminal, a tty device, a
// TCP connection, an output file for replays, and a pair of descriptors (a
// socketpair in tests).
#pragma once

#include "linepd.h"

#include <memory>
#include <string>
#include <termios.h>

namespace host {

// A line over file descriptors: Read and WriteAll block, Shutdown wakes both
// for good. Owns the descriptors when fOwn is set (closing one that is both
// the read and the write descriptor once).
std::unique_ptr<Line> MakeFdLine(int readFd, int writeFd, bool fOwn);

// The user's own terminal: standard input and output in raw mode. The mode
// is put back when the line goes, at exit, and on SIGINT, SIGTERM, SIGHUP,
// SIGQUIT and SIGABRT (after which the signal takes its course: a handler
// installed before is called, else the default action ends the program). Null with a reason
// when standard input is no terminal.
std::unique_ptr<Line> OpenUserTerminal(std::string& error);

// The size of the terminal on fd (the user's: STDIN_FILENO); false when it
// is no terminal or does not know its size.
bool TerminalSize(int fd, unsigned& columns, unsigned& rows);

// A tty device in raw mode (8 data bits, no parity, no flow control) at
// baud bits per second (0 keeps its speed; otherwise one of the speeds a
// serial line has); its settings come back when the line goes.
std::unique_ptr<Line> OpenTtyLine(const std::string& path, unsigned baud, std::string& error);

// The termios speed value of baud bits per second; false when a serial
// line has no such speed.
bool TtySpeed(unsigned baud, speed_t& speed);

// The output of a replay: writes to a file ("-": standard output); Read
// blocks until Shutdown and then reports end of file.
std::unique_ptr<Line> OpenOutputLine(const std::string& path, std::string& error);

// A TCP listener, one line per accepted connection.
class TcpListener {
  public:
    // address is "HOST:PORT" (IPv4, "[IPv6]:PORT" or "localhost:PORT"); port
    // 0 picks a free one. A non-loopback address needs fAllowRemote, and
    // then warning says that the session authenticates nobody.
    static std::unique_ptr<TcpListener> Open(const std::string& address, bool fAllowRemote,
                                             std::string& error, std::string& warning);
    // A listening socket bound by someone else (the service manager); the
    // same rule for non-loopback addresses as Open. Takes fd over.
    static std::unique_ptr<TcpListener> Adopt(int fd, bool fAllowRemote, std::string& error,
                                              std::string& warning);
    ~TcpListener();

    // Blocks for the next connection; null after Shutdown or on failure.
    std::unique_ptr<Line> Accept();
    // Wakes Accept for good.
    void Shutdown();
    // The port actually bound.
    unsigned Port() const { return port_; }

  private:
    TcpListener(int fd, int wakeFd, unsigned port) : fd_(fd), wakeFd_(wakeFd), port_(port) {}
    int fd_;
    int wakeFd_;
    unsigned port_;
};

// Parses a --baud value: a whole number of bits per second, 1 to 100000000.
bool ParseBaud(const std::string& text, unsigned& baud);

} // namespace host
