// Connections handed over by a superserver or the service manager: a
// connected socket on standard input and output (inetd, a socket unit with
// Accept=yes), and a listening socket passed in by socket activation.
#pragma once

#include "session.h"

#include <string>

namespace host {

// Whether the peer on a connected socket handed over by a superserver may
// have a session: the place for the rules a listener applies to the
// connections it accepts, so that both ways in meet the same ones. False
// with the reason when it may not. For now it lets every peer in, as the
// listener does.
bool AdmitPeer(int fd, const SessionOptions& options, std::string& reason);

// wdhost --inetd: one session on the connected socket that is standard input
// and output. SIGTERM, SIGINT and SIGHUP end it with its teardown and the
// counters. Returns the exit status.
int RunInetdSession(const SessionOptions& options, std::string& error);

// The listening socket the service manager passed (LISTEN_PID naming this
// process, LISTEN_FDS one descriptor, which is 3); the variables are taken
// out of the environment so that programs the sessions run do not see them.
// -1 with error when there is none.
int TakeActivatedSocket(std::string& error);

} // namespace host
