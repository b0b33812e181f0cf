// Loads the driver library, asks it for an instance, prints the procedure
// table it hands out, and unloads it again.
#include "rt/rt.h"
#include "wd/host/records.h"

#include <cstdio>
#include <dlfcn.h>

// The optional first argument names the library. The exit status is 1 when the library cannot be
// loaded, lacks an entry point or fails WdLoad; a failing WdUnload is only printed and still gives
// 0.
int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "libwdvt420.so";
    // The default name has no slash, so the loader looks for it on its search path, not in the
    // current directory. RTLD_NOW makes an undefined function fail here, not at its first call.
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "wdprobe: %s\n", dlerror());
        return 1;
    }
    using Entry = NTSTATUS (*)(PWDLOAD);
    auto load = reinterpret_cast<Entry>(dlsym(library, "WdLoad"));
    auto unload = reinterpret_cast<Entry>(dlsym(library, "WdUnload"));
    if (!load || !unload) {
        fprintf(stderr, "wdprobe: %s lacks WdLoad or WdUnload\n", path);
        return 1;
    }
    WDLOAD record = {};
    NTSTATUS status = load(&record);
    printf("WdLoad: status 0x%08x, instance %p\n", (unsigned)status, record.pWd);
    if (!NT_SUCCESS(status))
        return 1;
    // In slot order, since the loop below pairs names[i] with table[i]. A higher
    // WD_PROCEDURE_COUNT without a new name would pass a null pointer to %s.
    static const char* const names[WD_PROCEDURE_COUNT] = {
        "WdOpen",        "WdClose",  "WdConnect", "WdQueryInformation", "WdSetInformation",
        "WdWriteRegion", "WdScroll", "WdBeep",    "WdVirtualWrite",     "WdConnected"};
    auto table = static_cast<PWDPROCEDURE*>(record.pProcedures);
    for (int i = 0; i < WD_PROCEDURE_COUNT; i++)
        printf("  slot %d  %-20s %p\n", i, names[i], reinterpret_cast<void*>(table[i]));
    status = unload(&record);
    printf("WdUnload: status 0x%08x, live blocks %zu\n", (unsigned)status, rt::LiveBlocks());
    // Comes last because load, unload and the table entries may point into unmapped code
    // afterwards.
    dlclose(library);
    return 0;
}
