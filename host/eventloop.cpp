// The listener's event loop: see eventloop.h.
#include "eventloop.h"

#include "clock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace host {

EventLoop::~EventLoop() {
    Stop();
}

bool EventLoop::Start(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fRunning_)
        return true;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = 0; // the wake-up; tickets start at 1
    if (epollFd_ < 0 || wakeFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
        error = std::string("cannot make the event loop: ") + strerror(errno);
        if (epollFd_ >= 0)
            close(epollFd_);
        if (wakeFd_ >= 0)
            close(wakeFd_);
        epollFd_ = wakeFd_ = -1;
        return false;
    }
    // Cleared before the thread exists, since Main leaves its loop on this flag. The new thread
    // then waits for mutex_, held here until Start returns, and so finds all fields set.
    fStop_ = false;
    try {
        thread_ = std::thread(&EventLoop::Main, this);
    } catch (const std::system_error& e) {
        error = std::string("cannot start the event loop's thread: ") + e.what();
        close(epollFd_);
        close(wakeFd_);
        epollFd_ = wakeFd_ = -1;
        return false;
    }
    fRunning_ = true;
    return true;
}

void EventLoop::Stop() {
    {
        // The lock is let go before the join, because Main needs it to see fStop_ and finish. The
        // write to wakeFd_ ends a wait that might have no timeout.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fRunning_)
            return;
        fRunning_ = false;
        fStop_ = true;
        uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
    // Must not be reached on the loop's own thread, so a callback may not call Stop: a thread
    // cannot join itself.
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Watches still open are dropped without a call to their callbacks.
    watches_.clear();
    deadlines_.clear();
    close(epollFd_);
    close(wakeFd_);
    epollFd_ = wakeFd_ = -1;
    called_.notify_all();
}

EventLoop::Ticket EventLoop::Watch(const std::vector<int>& fds, uint64_t deadlineMs,
                                   std::function<void()> fnWake) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fRunning_ || (fds.empty() && !deadlineMs))
        return 0;
    // Stop does not reset the counter, so a ticket from before a stop matches nothing after a new
    // Start.
    const Ticket ticket = ++next_;
    // A descriptor may be ready as soon as it is added, but the loop needs mutex_ to handle the
    // event and so finds the entry made below. If one cannot be added, for example because it is
    // watched already, those before it are taken out again and the ticket is 0.
    for (size_t i = 0; i < fds.size(); i++) {
        struct epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = ticket;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fds[i], &event) != 0) {
            for (size_t j = 0; j < i; j++)
                (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, fds[j], nullptr);
            return 0;
        }
    }
    if (deadlineMs) {
        // An earlier deadline than the loop waits for wakes it to wait less.
        if (deadlines_.empty() || deadlineMs < deadlines_.begin()->first) {
            uint64_t one = 1;
            (void)!write(wakeFd_, &one, sizeof one);
        }
        deadlines_.emplace(deadlineMs, ticket);
    }
    watches_.emplace(ticket, Watch_{fds, deadlineMs, std::move(fnWake)});
    return ticket;
}

// The caller holds mutex_. Removing the entry and handing out its callback is one step, so of
// Forget and the loop only one gets it, and it runs at most once.
std::function<void()> EventLoop::TakeLocked(Ticket ticket) {
    auto it = watches_.find(ticket);
    if (it == watches_.end())
        return nullptr;
    for (int fd : it->second.Fds)
        (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    if (it->second.DeadlineMs) {
        // Several watches can share a deadline, so the ticket picks out the right one among equal
        // keys.
        auto range = deadlines_.equal_range(it->second.DeadlineMs);
        for (auto d = range.first; d != range.second; ++d)
            if (d->second == ticket) {
                deadlines_.erase(d);
                break;
            }
    }
    std::function<void()> fnWake = std::move(it->second.FnWake);
    watches_.erase(it);
    return fnWake;
}

bool EventLoop::Forget(Ticket ticket) {
    if (!ticket)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // True means the callback will not run. Otherwise it may be running now, and the wait below
    // lets the caller free what it uses once Forget returns. On the loop's thread that wait would
    // be for itself, so it is skipped.
    if (TakeLocked(ticket))
        return true;
    if (std::this_thread::get_id() != thread_.get_id())
        called_.wait(lock, [&] { return calling_ != ticket; });
    return false;
}

size_t EventLoop::Watched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watches_.size();
}

void EventLoop::Main() {
    constexpr int kEvents = 64;
    struct epoll_event events[kEvents];
    std::vector<Ticket> due;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!fStop_) {
        int timeoutMs = -1;
        if (!deadlines_.empty()) {
            const uint64_t now = NowMs(), first = deadlines_.begin()->first;
            // A deadline already past gives 0, which also keeps the unsigned difference from
            // wrapping. The cap makes the value fit an int: a deadline 200000 ms away just takes a
            // few rounds that find nothing due.
            timeoutMs = first <= now ? 0 : (int)std::min<uint64_t>(first - now, 60000);
        }
        lock.unlock();
        const int n = epoll_wait(epollFd_, events, kEvents, timeoutMs);
        lock.lock();
        if (n < 0 && errno != EINTR) {
            // Nothing the loop waits for can be told now; try again shortly
            // rather than spin.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
            continue;
        }
        due.clear();
        for (int i = 0; i < n; i++) {
            if (events[i].data.u64 == 0) {
                // The read sets the counter back to 0; otherwise epoll would report the descriptor
                // again at once and the loop would spin.
                uint64_t count;
                (void)!read(wakeFd_, &count, sizeof count);
            } else {
                due.push_back(events[i].data.u64);
            }
        }
        const uint64_t now = NowMs();
        // Due tickets are only collected here, because TakeLocked erases from deadlines_ and would
        // invalidate this iterator.
        for (auto d = deadlines_.begin(); d != deadlines_.end() && d->first <= now; ++d)
            due.push_back(d->second);
        for (Ticket ticket : due) {
            std::function<void()> fnWake = TakeLocked(ticket);
            if (!fnWake || fStop_)
                continue; // two of its descriptors were ready at once, or stopping
            // Set before the unlock, so a Forget that comes during the callback knows to wait. The
            // lock is open meanwhile, which lets the callback call Watch or Forget; its own watch
            // is already gone and must be made anew to go on.
            calling_ = ticket;
            lock.unlock();
            fnWake();
            lock.lock();
            calling_ = 0;
            called_.notify_all();
        }
    }
}

} // namespace host
