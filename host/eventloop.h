// The listener's event loop: one thread waiting, with epoll, for what every
// idle part of every session waits for (a program's output, a key from a
// line, a session's wake-up, a detached session's time-out), so that an
// idle session keeps no thread of its own. A part that has nothing to do
// hands its descriptors to the loop and lets its thread end; the loop calls
// it back once, on the loop's thread, when one of them becomes readable (or
// hangs up) or its deadline passes, and the part starts a thread again.
//
// A call-back must not block: it starts a thread (or watches again, for
// instance after a thread could not be made) and returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace host {

class EventLoop {
  public:
    using Ticket = uint64_t; // 0: none
    EventLoop() = default;
    ~EventLoop(); // Stop()s
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Makes the epoll set and starts the loop's thread; false with a reason.
    bool Start(std::string& error);
    // Ends the loop's thread; what is still watched is forgotten uncalled.
    void Stop();

    // Calls fnWake once, on the loop's thread, when one of fds is readable
    // or hung up, or at deadlineMs of the steady clock (NowMs; 0: none).
    // 0 when the descriptors cannot be watched (the loop is not running, or
    // epoll refused one): the caller then keeps waiting itself.
    Ticket Watch(const std::vector<int>& fds, uint64_t deadlineMs, std::function<void()> fnWake);
    // Stops watching: true when fnWake had not been called and now never
    // will be; false when it has been called (if it is running on the loop's
    // thread right now, after it has returned). Not from inside fnWake.
    bool Forget(Ticket ticket);

    // What is watched now (for the census and tests).
    size_t Watched() const;

  private:
    struct Watch_ {
        std::vector<int> Fds;
        uint64_t DeadlineMs = 0;
        std::function<void()> FnWake;
    };
    void Main();
    // Under mutex_: takes the watch out of the epoll set and the deadlines.
    std::function<void()> TakeLocked(Ticket ticket);

    mutable std::mutex mutex_;
    std::condition_variable called_;
    int epollFd_ = -1;
    int wakeFd_ = -1; // wakes the loop for Stop and for an earlier deadline
    bool fRunning_ = false;
    bool fStop_ = false;
    Ticket next_ = 0;
    Ticket calling_ = 0; // the watch whose fnWake runs now
    std::unordered_map<Ticket, Watch_> watches_;
    std::multimap<uint64_t, Ticket> deadlines_;
    std::thread thread_;
};

} // namespace host
