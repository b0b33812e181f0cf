// What the load tools read of a process under /proc: a number from one of
// its key-value files (status: "Threads:", "VmRSS:", ...).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace tools {

// The number after key in /proc/PID/FILE, or -1 when there is none.
inline long ProcNumber(pid_t pid, const char* file, const char* key) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    FILE* f = fopen(path, "r");
    if (!f)
        return -1;
    char line[512];
    long value = -1;
    const size_t length = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, length) == 0) {
            value = strtol(line + length, nullptr, 10);
            break;
        }
    fclose(f);
    return value;
}

} // namespace tools
