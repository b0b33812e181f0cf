// libFuzzer target: console records and screen requests from the host. A violated invariant ends
// the run like a sanitizer report does.
#include "fuzz/driver_inputs.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t Size) {
    std::string Violations = fuzz::ConsoleInput(pData, Size);
    if (!Violations.empty()) {
        fprintf(stderr, "invariant violated:\n%s", Violations.c_str());
        abort();
    }
    return 0;
}
