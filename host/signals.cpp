/*
 * Turns blocked signals into plain calls on one thread: the constructor masks the set, Start
 * spawns a thread looping in sigwait, and Finish wakes and joins it.
 */
#include "signals.h"

#include <pthread.h>
#include <system_error>

namespace host {

StopSignals::StopSignals(std::initializer_list<int> further) {
    sigemptyset(&set_);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set_, signal);
    for (int signal : further)
        sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

bool StopSignals::Start(std::function<bool(int signal)> onSignal, std::string& error) {
    onSignal_ = std::move(onSignal);
    try {
        thread_ = std::thread([this] {
            for (;;) {
                int signal = 0;
                if (sigwait(&set_, &signal) != 0)
                    continue;
                if (fFinishing_.load() || !onSignal_(signal))
                    return;
            }
        });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the thread that takes the stop signals: ") + e.what();
        // Unblocks in the calling thread only; a signal already pending is acted on here.
        pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
        return false;
    }
    return true;
}

void StopSignals::Finish() {
    // True after a failed Start or an earlier Finish, so the destructor can repeat the call.
    if (!thread_.joinable())
        return;
    // A signal of the taker's own wakes it if none came; it is blocked, so
    // it goes to the taker alone.
    fFinishing_.store(true);
    // SIGTERM is always in set_, so sigwait returns it; the flag set first keeps it from
    // onSignal_.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

} // namespace host
