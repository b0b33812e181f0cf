// The check that a session's program can run (see program.h).
#include "host/program.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

// Looks for the command's program as a shell would, directly or along PATH, and returns at the
// first runnable match. A match that cannot be run is remembered in found, which decides between
// 126 and 127 at the end; error is set only for those two.
int CheckProgram(const std::vector<std::string>& command, std::string& error) {
    if (command.empty())
        return 0;
    const std::string& name = command[0];
    auto runnable = [](const std::string& path) {
        struct stat st;
        // Directories can pass the X_OK test too, so the file type is checked first.
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               access(path.c_str(), X_OK) == 0;
    };
    auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    std::string found; // a file of that name that cannot be run
    if (name.find('/') != std::string::npos) {
        if (runnable(name))
            return 0;
        if (exists(name))
            found = name;
    } else {
        const char* path = getenv("PATH");
        std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
        // The bound includes dirs.size() so that a trailing empty entry counts: "/bin:" yields
        // "/bin", then an empty one at 5, searched as ".".
        for (size_t start = 0; start <= dirs.size();) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos)
                end = dirs.size();
            std::string dir = dirs.substr(start, end - start);
            std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
            if (runnable(candidate))
                return 0;
            // Keeps the first such file for the message, while the search goes on for a runnable
            // one.
            if (found.empty() && exists(candidate))
                found = candidate;
            start = end + 1;
        }
    }
    if (found.empty()) {
        error = name + ": command not found";
        return 127;
    }
    struct stat st;
    error = found + ": " +
            (stat(found.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? "Is a directory"
                                                                  : "Permission denied");
    return 126;
}

} // namespace host
