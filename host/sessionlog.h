// The listener's log: one line when a session starts, one when it ends,
// one for each connection refused and each failure of accept(2), on
// standard error (which --log sends to a file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace host {

// What the end of a session is logged with.
struct SessionEnd {
    int ExitStatus = 0;
    uint64_t BytesIn = 0;  // read from the line
    uint64_t BytesOut = 0; // written to the line
    uint64_t DurationMs = 0;
    std::string Error; // why the session could not run, if it could not
};

// "session 3 start: peer 127.0.0.1:40000 (user 1000), program /bin/sh"
std::string SessionStartText(unsigned number, const std::string& peer, const std::string& program);
// "session 3 end: peer 127.0.0.1:40000, program /bin/sh, exit status 0,
// bytes in 12, bytes out 3456, 1.250 s" and the error, if there was one.
std::string SessionEndText(unsigned number, const std::string& peer, const std::string& program,
                           const SessionEnd& end);

// Whole lines from many threads, each written at once.
class SessionLog {
  public:
    explicit SessionLog(FILE* out) : out_(out) {}
    void Write(const std::string& text);

  private:
    std::mutex mutex_;
    FILE* out_;
};

} // namespace host
