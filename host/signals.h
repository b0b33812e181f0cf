// The signals that end a session or a listener (SIGINT, SIGTERM, SIGHUP, and
// whatever else the caller names), taken by one thread of their own: they
// are blocked before any other thread starts, so that none of those sees
// them and the programs started later begin with a clean mask, and each is
// handed to the caller's procedure on the taker's thread, where it may stop
// whatever it must the ordinary way (children hung up and reaped, lines torn
// down).
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace host {

class StopSignals {
  public:
    // Blocks SIGINT, SIGTERM, SIGHUP and the further signals in the calling
    // thread, and so in every thread it starts from now on.
    explicit StopSignals(std::initializer_list<int> further = {});
    ~StopSignals() { Finish(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Starts the taker: onSignal(signal) for each signal that comes, until
    // it returns false. False with error when the thread cannot start; the
    // signals are then let through to take their default course.
    bool Start(std::function<bool(int signal)> onSignal, std::string& error);
    // Ends the taker (a signal that comes now is not handed on) and joins it.
    void Finish();

  private:
    sigset_t set_;
    std::function<bool(int)> onSignal_;
    std::atomic<bool> fFinishing_{false};
    std::thread thread_;
};

} // namespace host
