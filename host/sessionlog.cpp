#include "sessionlog.h"

namespace host {

std::string SessionStartText(unsigned number, const std::string& peer, const std::string& program) {
    return "session " + std::to_string(number) + " start: peer " + peer + ", program " + program;
}

std::string SessionEndText(unsigned number, const std::string& peer, const std::string& program,
                           const SessionEnd& end) {
    char duration[32];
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

void SessionLog::Write(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    fprintf(out_, "wdhost: %s\n", text.c_str());
    fflush(out_);
}

} // namespace host
