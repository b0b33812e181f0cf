/*
 * Builds the start and end texts of a session and prints log lines without making callers wait for
 * the output. Write queues a line under the queue's mutex; a detached thread swaps out the whole
 * batch and prints it with the mutex released. That thread shares ownership of the queue, so the
 * queue outlives the log object if a print is still blocked.
 */
#include "sessionlog.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace host {

std::string SessionStartText(unsigned number, const std::string& peer, const std::string& program) {
    return "session " + std::to_string(number) + " start: peer " + peer + ", program " + program;
}

std::string SessionEndText(unsigned number, const std::string& peer, const std::string& program,
                           const SessionEnd& end) {
    char duration[32];
    // The remainder is padded to three digits: 61005 ms gives "61.005 s".
    snprintf(duration, sizeof duration, "%llu.%03llu s",
             (unsigned long long)(end.DurationMs / 1000),
             (unsigned long long)(end.DurationMs % 1000));
    std::string text = "session " + std::to_string(number) + " end: peer " + peer + ", program " +
                       program + ", exit status " + std::to_string(end.ExitStatus) + ", bytes in " +
                       std::to_string(end.BytesIn) + ", bytes out " + std::to_string(end.BytesOut) +
                       ", " + duration;
    if (!end.Error.empty())
        text += ", error: " + end.Error;
    return text;
}

SessionLog::SessionLog(FILE* out) : out_(out), queue_(std::make_shared<Queue>()) {
    try {
        std::thread(&SessionLog::WriterMain, queue_, out_).detach();
        fThread_ = true;
    } catch (const std::system_error&) {
        // Without a thread, Write prints in the caller, still under the mutex.
        fThread_ = false;
    }
}

SessionLog::~SessionLog() {
    if (!fThread_)
        return;
    std::unique_lock<std::mutex> lock(queue_->mutex);
    // Bounded, so that a blocked output delays the destructor by about two seconds at most.
    queue_->changed.wait_for(lock, std::chrono::seconds(2),
                             [&] { return queue_->lines.empty() && !queue_->fWriting; });
    queue_->fStop = true;
    queue_->changed.notify_all();
}

void SessionLog::Write(const std::string& text) {
    std::string line = "wdhost: " + text + "\n";
    std::lock_guard<std::mutex> lock(queue_->mutex);
    if (!fThread_) {
        fputs(line.c_str(), out_);
        fflush(out_);
        return;
    }
    // When the queue is full the new line is dropped and counted; those already queued stay.
    if (queue_->lines.size() >= kMaxQueued) {
        queue_->dropped++;
        return;
    }
    queue_->lines.push_back(std::move(line));
    queue_->changed.notify_all();
}

void SessionLog::WriterMain(std::shared_ptr<Queue> queue, FILE* out) {
    std::unique_lock<std::mutex> lock(queue->mutex);
    for (;;) {
        queue->changed.wait(lock, [&] { return queue->fStop || !queue->lines.empty(); });
        // Empty here means fStop is set; lines still queued at the stop are printed first.
        if (queue->lines.empty())
            return;
        std::deque<std::string> lines;
        lines.swap(queue->lines);
        const uint64_t dropped = queue->dropped;
        queue->dropped = 0;
        // Set before unlocking: the queue is already empty, and the destructor would otherwise
        // take the batch as printed.
        queue->fWriting = true;
        lock.unlock();
        for (const std::string& line : lines)
            fputs(line.c_str(), out);
        if (dropped)
            fprintf(out, "wdhost: %llu log lines dropped: the log's output did not take them\n",
                    (unsigned long long)dropped);
        fflush(out);
        lock.lock();
        queue->fWriting = false;
        queue->changed.notify_all();
    }
}

} // namespace host
