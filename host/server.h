// The listener's sessions: who is let in, how many at once, a thread per
// session joined as soon as it ends, the log, and the signals that end it
// all (SIGINT, SIGTERM and SIGHUP: every session hung up and torn down).
#pragma once

#include "driver.h"
#include "session.h"

#include <string>
#include <sys/types.h>

namespace host {

// Settles who may get a session before anything starts: --allow-remote
// needs a login program (/bin/login when the host runs as root and no
// COMMAND is given) or --insecure-no-login; a login program becomes the
// command (COMMAND's words its arguments). False with error for options
// that would let someone in unchecked; warning tells of --insecure-no-login.
bool SettleAccess(SessionOptions& options, uid_t hostUid, std::string& error, std::string& warning);

// Serves the listener options.ListenAddress names until a signal ends it
// (exit status 0) or the listening socket fails (1, error says how).
int Serve(DriverLibrary& library, const SessionOptions& options, std::string& error);

} // namespace host
