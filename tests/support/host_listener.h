// wdhost as a TCP listener in a child process, for tests that play the far
// end over loopback: started on a free port, its standard error read line by
// line, stopped with SIGINT (or killed if a test ends early).
#pragma once

#include "host_server_process.h"

#include <string>
#include <vector>

namespace hosttest {

class ListeningHost : public Host {
  public:
    // Starts WDHOST_PATH --driver WDVT420_PATH --listen 127.0.0.1:0 (or the
    // address given) with the further arguments; true once it has said where
    // it listens.
    bool Start(const std::vector<std::string>& arguments,
               const std::string& listen = "127.0.0.1:0") {
        return Host::Start(HostCommand(listen, arguments));
    }
    // Ends the listener with SIGINT; its exit status.
    int Stop() { return Host::Stop(SIGINT); }
};

} // namespace hosttest
