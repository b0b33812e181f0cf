// The listener's log: one line when a session starts, one when it ends,
// one for each connection refused and each failure of accept(2), on
// standard error (which --log sends to a file).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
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

// Whole lines from many threads, each written whole. A thread of the log's
// own does the writing, so that a standard error nobody drains (a full pipe,
// a stopped terminal) holds up no session and not the listener: lines wait
// in a bounded queue, and those beyond it are counted and said once the
// output takes lines again. Should the thread not start, lines are written
// by the caller.
class SessionLog {
  public:
    static constexpr size_t kMaxQueued = 4096;
    explicit SessionLog(FILE* out);
    // Waits a moment for the queued lines to go out; a writer still stuck
    // then is left to end with the process.
    ~SessionLog();
    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;
    void Write(const std::string& text);

  private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        uint64_t dropped = 0;
        bool fWriting = false; // the writer holds lines taken off the queue
        bool fStop = false;
    };
    static void WriterMain(std::shared_ptr<Queue> queue, FILE* out);

    FILE* out_;
    std::shared_ptr<Queue> queue_;
    bool fThread_ = false;
};

} // namespace host
