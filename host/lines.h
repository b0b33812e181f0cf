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
// the read and the write descriptor once). Null when the line cannot be
// made (out of descriptors for its wake-up); the descriptors are then still
// the caller's.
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

// The termios speed value of baud bits per second; false when a serial
// line has no such speed.
bool TtySpeed(unsigned baud, speed_t& speed);

// The output of a replay: writes to a file ("-": standard output); Read
// blocks until Shutdown and then reports end of file.
std::unique_ptr<Line> OpenOutputLine(const std::string& path, std::string& error);

// Parses a --baud value: a whole number of bits per second, 1 to 100000000.
bool ParseBaud(const std::string& text, unsigned& baud);

} // namespace host
