// libFuzzer target: modern-terminal bytes for the host's adapter: keys and device attributes. A
// violated invariant ends the run like a sanitizer report does.
#include "fuzz/host_inputs.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t Size) {
    std::string Violations = fuzz::AdapterInput(pData, Size);
    if (!Violations.empty()) {
        fprintf(stderr, "invariant violated:\n%s", Violations.c_str());
        abort();
    }
    return 0;
}
