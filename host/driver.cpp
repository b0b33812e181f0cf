/*
 * Loads the terminal driver library and runs one driver instance per session, from WdLoad to
 * WdUnload. Start fills the records the driver works with and walks it to the connected state;
 * after that each request goes through Call, which takes the I/O lock and then the PD/WD lock
 * around the table procedure. Calls back from the driver carry no session, so a process-wide list
 * of instances is searched by the calling thread. Close flushes and closes, then Unload waits
 * until the driver is idle before the library and the client data are let go. OutputPd stands at
 * the far end as a protocol driver that collects the output in memory.
 */
#include "driver.h"

#include "linepd.h"

#include "rt/rt.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace host {

namespace {

// The live instances, so that the keyboard and broken-connection procedures
// (which get no context) can find their session.
std::mutex& RegistryMutex() {
    // Made at the first call, so an instance built during static initialization still finds the
    // mutex ready.
    static std::mutex mutex;
    return mutex;
}
std::vector<DriverInstance*>& Registry() {
    static std::vector<DriverInstance*> instances;
    return instances;
}

// Holds the session's two locks, the I/O lock first.
class BothLocks {
  public:
    BothLocks(PRTL_CRITICAL_SECTION pIo, PRTL_CRITICAL_SECTION pPdWd) : pIo_(pIo), pPdWd_(pPdWd) {
        // This order has to be the same everywhere: a thread that took the PD/WD lock first and
        // then waited for the I/O lock could deadlock with this one.
        RtlEnterCriticalSection(pIo_);
        RtlEnterCriticalSection(pPdWd_);
    }
    ~BothLocks() {
        RtlLeaveCriticalSection(pPdWd_);
        RtlLeaveCriticalSection(pIo_);
    }
    BothLocks(const BothLocks&) = delete;
    BothLocks& operator=(const BothLocks&) = delete;

  private:
    PRTL_CRITICAL_SECTION pIo_, pPdWd_;
};

} // namespace

// ---------------------------------------------------------------- library

DriverLibrary::~DriverLibrary() {
    // Closing the library makes pWdLoad, pWdUnload and every driver table invalid, so the library
    // object must outlive the instances that refer to it.
    if (handle_)
        dlclose(handle_);
}

std::string DriverLibrary::DefaultPath() {
    char exe[4096];
    // readlink writes no terminating null, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string dir(exe);
        // Cuts the program's name off: "/opt/bin/host" becomes "/opt/bin", and the second
        // candidate is then "/opt/bin/../wd/libwdvt420.so".
        dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
        for (const char* relative : {"/libwdvt420.so", "/../wd/libwdvt420.so",
                                     "/../lib/wdhost/libwdvt420.so", "/../lib/libwdvt420.so"}) {
            std::string candidate = dir + relative;
            if (access(candidate.c_str(), R_OK) == 0)
                return candidate;
        }
    }
    return "libwdvt420.so";
}

bool DriverLibrary::Load(const std::string& path, std::string& error) {
    path_ = path.empty() ? DefaultPath() : path;
    // RTLD_NOW makes a missing function fail here, where it can be reported, and not at its first
    // call in a running session. RTLD_LOCAL keeps the driver's symbols from serving libraries
    // loaded later.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        error = "cannot load the driver " + path_ + ": " + (why ? why : "unknown error");
        return false;
    }
    pWdLoad = reinterpret_cast<NTSTATUS (*)(PWDLOAD)>(dlsym(handle_, "WdLoad"));
    pWdUnload = reinterpret_cast<NTSTATUS (*)(PWDLOAD)>(dlsym(handle_, "WdUnload"));
    // Start needs the one and Unload the other, so a library with only one of them is closed again
    // and handle_ cleared, which keeps the destructor from closing it twice.
    if (!pWdLoad || !pWdUnload) {
        error = "the driver " + path_ + " lacks WdLoad or WdUnload";
        dlclose(handle_);
        handle_ = nullptr;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- host procedures

NTSTATUS HostKeyboardProcedure(PKEYBOARD_INPUT_DATA pData, ULONG Count) {
    // The lookup drops the list's mutex before the handler runs, so the handler may take locks of
    // its own. Records from a thread that belongs to no session are dropped, and the driver still
    // gets success.
    DriverInstance* instance = DriverInstance::ForInputThread();
    if (!instance || !instance->keyboard_)
        return STATUS_SUCCESS;
    for (ULONG i = 0; i < Count; i++)
        instance->keyboard_(pData[i]);
    return STATUS_SUCCESS;
}

NTSTATUS HostBrokenProcedure(ULONG) {
    DriverInstance* instance = DriverInstance::ForPdWdLockOwner();
    if (!instance)
        return STATUS_SUCCESS;
    // The flag is set before the handler runs, so that a thread the handler wakes already sees
    // Broken() as true.
    instance->fBroken_.store(true);
    if (instance->broken_)
        instance->broken_();
    return STATUS_SUCCESS;
}

// The test runs with the list's mutex held, so it must not create or destroy an instance or call
// SetInputThreadTest: the mutex is not recursive.
DriverInstance* DriverInstance::ForInputThread() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (DriverInstance* instance : Registry())
        if (instance->isInputThread_ && instance->isInputThread_())
            return instance;
    return nullptr;
}

// Works only for a caller that holds the PD/WD lock. No other thread can put the caller's id into
// OwningThread, so a match cannot be a passing state of another session.
DriverInstance* DriverInstance::ForPdWdLockOwner() {
    ULONG_PTR self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (DriverInstance* instance : Registry())
        if (instance->pdWdLock_.OwningThread.load() == self)
            return instance;
    return nullptr;
}

// ---------------------------------------------------------------- instance

DriverInstance::DriverInstance(DriverLibrary& library, const DriverOptions& options)
    : library_(library), options_(options) {
    RtlInitializeCriticalSection(&ioLock_);
    RtlInitializeCriticalSection(&pdWdLock_);
    // Manual reset: the host resets it under the PD/WD lock before a wait.
    hBusyEvent_ = CreateEventW(nullptr, 1, 0, nullptr);
    // The instance joins the list last, since other threads may look at its PD/WD lock as soon as
    // it is there.
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(this);
}

DriverInstance::~DriverInstance() {
    // Closing comes while the instance is still on the list, so a broken connection reported
    // during the close finds its session. It leaves the list before its locks are deleted, because
    // lookups read them.
    Close();
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto& instances = Registry();
        instances.erase(std::remove(instances.begin(), instances.end(), this), instances.end());
    }
    if (hBusyEvent_)
        CloseHandle(hBusyEvent_);
    RtlDeleteCriticalSection(&pdWdLock_);
    RtlDeleteCriticalSection(&ioLock_);
}

void DriverInstance::SetInputThreadTest(std::function<bool()> isInputThread) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    isInputThread_ = std::move(isInputThread);
}

// Before WdLoad and after the unload there is no table, and the caller gets
// STATUS_CTX_CLOSE_PENDING without a lock being taken. The table's procedures share one form: the
// instance's pWd and one argument record.
NTSTATUS DriverInstance::Call(ULONG slot, PVOID argument) {
    if (!table_)
        return STATUS_CTX_CLOSE_PENDING;
    BothLocks locks(&ioLock_, &pdWdLock_);
    return table_[slot](load_.pWd, argument);
}

NTSTATUS DriverInstance::Start(PPDCALL pdCall, PVOID pdContext, KeyboardHandler keyboard,
                               BrokenHandler broken, std::string& error) {
    // Both handlers are in place before the driver is loaded, as it may call back from WdOpen on.
    keyboard_ = std::move(keyboard);
    broken_ = std::move(broken);
    if (!hBusyEvent_) {
        error = "cannot create the busy event";
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    load_ = WDLOAD{};
    load_.hBusyEvent = hBusyEvent_;
    NTSTATUS status = library_.pWdLoad(&load_);
    if (!NT_SUCCESS(status)) {
        error = "WdLoad failed with " + Hex(status);
        return status;
    }
    // From here on Unload has work to do; before this a failure leaves nothing to undo.
    fLoaded_ = true;
    table_ = static_cast<PWDPROCEDURE*>(load_.pProcedures);

    // The locks, the client record and the statistics handed over here are members, so the
    // pointers remain good after Start returns.
    open_ = WDOPEN{};
    open_.pIoCritSec = &ioLock_;
    open_.pPdWdCritSec = &pdWdLock_;
    open_.pClient = &client_;
    open_.pStatus = &statistics_;
    open_.InputBufferLength = options_.InputBufferLength;
    open_.OutBufLength = options_.OutBufLength;
    open_.OutBufCount = options_.OutBufCount;
    open_.OutBufDelay = options_.OutBufDelay;
    open_.OutBufHeader = options_.OutBufHeader;
    open_.OutBufTrailer = options_.OutBufTrailer;
    open_.OutBufParamLength = options_.OutBufParamLength;
    open_.pKeyboardProcedure = HostKeyboardProcedure;
    open_.pBrokenProcedure = HostBrokenProcedure;
    open_.pPdContext = pdContext;
    open_.pPdCall = pdCall;
    open_.Result0 = open_.Result1 = 0xFFFFFFFF;
    open_.fRestricted = options_.fRestricted ? 1 : 0;
    status = Call(WD_OPEN, &open_);
    if (!NT_SUCCESS(status)) {
        error = "WdOpen failed with " + Hex(status);
        // fOpen_ is still false, so the instance is only unloaded: there is no open driver to send
        // WdClose to.
        Unload();
        return status;
    }
    fOpen_ = true;

    // Every failure after the open ends here. Close undoes the connect and the load, and the
    // caller gets the status of the step that failed, not one from the cleanup.
    auto fail = [&](const char* what, NTSTATUS s) {
        error = std::string(what) + " failed with " + Hex(s);
        Close();
        return s;
    };
    WDCONNECT connect{0, 0, &caps1_, &caps2_, &caps3_};
    status = Call(WD_CONNECT, &connect);
    if (!NT_SUCCESS(status))
        return fail("WdConnect", status);

    // What the client declares: no channel modules, and settings for this
    // driver from the session's options. The driver frees them at the next
    // connect; what is left at the end the host frees after unloading.
    PVOID settings = nullptr;
    // Taken with MemoryAllocate because it is given back with MemoryFree, by the driver or by
    // FreeClientData; new or malloc would not match.
    status = MemoryAllocate(sizeof(WDSETTINGS), &settings);
    if (!NT_SUCCESS(status))
        return fail("allocating the client's settings", status);
    memset(settings, 0, sizeof(WDSETTINGS));
    auto* pSettings = static_cast<PWDSETTINGS>(settings);
    // The fields have 16 bits, so larger options are capped: 70000 becomes 65535, where a plain
    // cast would leave 4464.
    pSettings->InputBufferLength = (USHORT)std::min<ULONG>(options_.InputBufferLength, 0xFFFF);
    pSettings->OutBufCount = (USHORT)std::min<ULONG>(options_.OutBufCount, 0xFFFF);
    pSettings->OutBufDelay = 0xFFFF; // keep the delay the open record set
    {
        BothLocks locks(&ioLock_, &pdWdLock_);
        for (PWDCHANNELMODULE& module : client_.pChannelModule)
            module = nullptr;
        // The client record owns the settings from here, so a failure in a later step frees them
        // through Close and FreeClientData.
        client_.pClientWdSettings = pSettings;
    }
    status = Call(WD_CONNECTED, nullptr);
    if (!NT_SUCCESS(status))
        return fail("WdConnected", status);

    WD_TEXTMODES modes{};
    WDQUERYINFORMATION query{WdQueryTextModes, &modes, sizeof modes};
    status = Call(WD_QUERYINFORMATION, &query);
    if (!NT_SUCCESS(status))
        return fail("the text-mode query", status);
    // The modes are copied, so TextModes and the check in SetInformation do not depend on the
    // driver's array. A null pointer counts as no modes, whatever the count says.
    textModes_.assign(modes.pTextModes,
                      modes.pTextModes + (modes.pTextModes ? modes.TextModeCount : 0));
    // Without a mode SetInformation would refuse every video mode, so the session is not started.
    if (textModes_.empty())
        return fail("the text-mode query (no modes)", STATUS_NOT_SUPPORTED);
    return STATUS_SUCCESS;
}

NTSTATUS DriverInstance::WriteRegion(WDWRITEREGION& request) {
    return Call(WD_WRITEREGION, &request);
}
NTSTATUS DriverInstance::Scroll(WDSCROLL& request) {
    return Call(WD_SCROLL, &request);
}
NTSTATUS DriverInstance::Beep(WDBEEP& request) {
    return Call(WD_BEEP, &request);
}
NTSTATUS DriverInstance::QueryInformation(WDQUERYINFORMATION& request) {
    return Call(WD_QUERYINFORMATION, &request);
}

NTSTATUS DriverInstance::SetInformation(WDSETINFORMATION& request) {
    if (request.WdInformationClass == WdSetVideoMode) {
        auto* mode = static_cast<PWDVIDEOMODE>(request.pWdInformation);
        // Index, columns and rows must all match one mode: a known index with other dimensions is
        // refused, and so is a null record. The driver is not called then.
        bool known =
            mode && std::any_of(textModes_.begin(), textModes_.end(), [&](const WD_TEXTMODE& m) {
                return m.ModeIndex == mode->ModeIndex && m.Columns == mode->Columns &&
                       m.Rows == mode->Rows;
            });
        if (!known)
            return STATUS_INVALID_PARAMETER;
    }
    return Call(WD_SETINFORMATION, &request);
}

LONG DriverInstance::BusyCount() {
    // The same lock guards the count in Unload. The value may be out of date once the lock is
    // released.
    RtlEnterCriticalSection(&pdWdLock_);
    LONG count = load_.BusyCount;
    RtlLeaveCriticalSection(&pdWdLock_);
    return count;
}

void DriverInstance::Close() {
    if (fOpen_) {
        // Cleared first, so a second Close, such as the destructor's after an explicit one, skips
        // the driver calls; Unload has its own flag for the same purpose.
        fOpen_ = false;
        {
            // One hold of the locks covers both calls, so no other request can add output between
            // the flush and the close. Their statuses are ignored, as the teardown goes on in
            // either case.
            BothLocks locks(&ioLock_, &pdWdLock_);
            // The last screen goes out before the close.
            WDSETINFORMATION sync{WdSyncOutput, nullptr, 0, 0};
            (void)table_[WD_SETINFORMATION](load_.pWd, &sync);
            WDCLOSE close{0};
            (void)table_[WD_CLOSE](load_.pWd, &close);
        }
    }
    Unload();
}

void DriverInstance::Unload() {
    if (!fLoaded_)
        return;
    fLoaded_ = false;
    // Wait until nothing of the driver's is in flight. The event may have
    // been set long ago, at any drop to 0, so look at the count itself.
    while (true) {
        RtlEnterCriticalSection(&pdWdLock_);
        if (load_.BusyCount == 0) {
            RtlLeaveCriticalSection(&pdWdLock_);
            break;
        }
        // The reset happens under the lock that guards the count. If it came after the release,
        // the count could drop to 0 and set the event in between, the reset would wipe that out,
        // and the wait would not end.
        ResetEvent(hBusyEvent_);
        RtlLeaveCriticalSection(&pdWdLock_);
        WaitForSingleObject(hBusyEvent_, INFINITE);
    }
    // A thread that gave its last reference back may still be on its way
    // out of the locks.
    RtlEnterCriticalSection(&ioLock_);
    RtlEnterCriticalSection(&pdWdLock_);
    RtlLeaveCriticalSection(&pdWdLock_);
    RtlLeaveCriticalSection(&ioLock_);
    // A timer run may still be returning after it let go of the locks; it
    // reads the instance record, so that goes only after it has ended.
    rt::WaitForTimerProcedures(load_.pWd);
    (void)library_.pWdUnload(&load_);
    // From now on Call answers with STATUS_CTX_CLOSE_PENDING and does not reach into the unloaded
    // instance.
    table_ = nullptr;
    FreeClientData();
}

// What the driver leaves in the client-data record after its last connect.
void DriverInstance::FreeClientData() {
    // Each pointer is nulled after it is freed, so a second run over the record frees nothing
    // twice.
    auto release = [](PVOID& p) {
        if (p) {
            MemoryFree(p);
            p = nullptr;
        }
    };
    release(client_.pAllocation0);
    for (PVOID& p : client_.pAllocations1)
        release(p);
    release(client_.pWdModule);
    for (int i = 0; i < WD_VIRTUAL_CHANNELS; i++) {
        PWDCHANNELMODULE module = client_.pChannelModule[i];
        if (!module)
            continue;
        // Several channels may share one module, so all slots that hold it are cleared before it
        // is freed once. With the same module in slots 0 and 2, the pass at 0 empties both and the
        // pass at 2 finds null.
        for (int j = i; j < WD_VIRTUAL_CHANNELS; j++)
            if (client_.pChannelModule[j] == module)
                client_.pChannelModule[j] = nullptr;
        MemoryFree(module);
    }
    for (PVOID& p : client_.pAllocations2)
        release(p);
    for (PVOID& p : client_.pAllocations3)
        release(p);
    if (client_.pClientWdSettings) {
        MemoryFree(client_.pClientWdSettings);
        client_.pClientWdSettings = nullptr;
    }
    for (PVOID& p : client_.pAllocations4)
        release(p);
    release(client_.pAllocation5);
    client_.TextModeCount = 0;
    client_.pTextModes = nullptr;
}

// ---------------------------------------------------------------- output PD

NTSTATUS OutputPd::Call(PVOID pPdContext, ULONG ProcIndex, PVOID pParam) {
    return static_cast<OutputPd*>(pPdContext)->OnCall(ProcIndex, pParam);
}

NTSTATUS OutputPd::OnCall(ULONG ProcIndex, PVOID pParam) {
    switch (ProcIndex) {
    case PD_CALL_4:
    case PD_CALL_5:
        return STATUS_SUCCESS;
    case PD_SETINFORMATION: {
        auto* info = static_cast<PPDSETINFORMATION>(pParam);
        switch (info->PdInformationClass) {
        case PdClassCallUp:
            if (!info->pPdInformation || info->PdInformationLength < sizeof(WDCALLUP))
                return STATUS_INVALID_PARAMETER;
            // The record is copied, so it need not outlive the call. Its length was checked first,
            // as the whole structure is read.
            callUp_ = *static_cast<PWDCALLUP>(info->pPdInformation);
            fRegistered_ = true;
            return STATUS_SUCCESS;
        case PdClassDetach:
            // After this PD_WRITE no longer calls the free procedure, whose instance may be going
            // away.
            fRegistered_ = false;
            return STATUS_SUCCESS;
        case PdClassWaitOutBuf:
            // Every buffer comes back inside its write: none could come back
            // by waiting.
            return (NTSTATUS)0xC0000184L;
        default:
            return STATUS_SUCCESS;
        }
    }
    case PD_WRITE: {
        // The parameter points to a buffer pointer, not to the buffer itself. With a failure
        // status set, nothing is appended or counted.
        POUTBUF buffer = *static_cast<POUTBUF*>(pParam);
        NTSTATUS status = failWith_;
        if (NT_SUCCESS(status)) {
            if (pStage_)
                pStage_->Rewrite(buffer->pData, buffer->ByteCount, bytes_);
            else
                bytes_.append(reinterpret_cast<const char*>(buffer->pData), buffer->ByteCount);
            writes_++;
        }
        // The buffer is the PD's now, also on failure; it goes back at once.
        if (fRegistered_ && callUp_.pOutBufFreeProcedure)
            callUp_.pOutBufFreeProcedure(callUp_.pWd, buffer);
        // The driver may already be reusing the buffer here, so nothing after the free procedure
        // may touch it.
        return status;
    }
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

std::string Hex(NTSTATUS status) {
    char text[16];
    // Two characters of prefix, eight digits and the null take 11 of the 16 bytes. The cast prints
    // a negative status as its 32-bit pattern.
    snprintf(text, sizeof text, "0x%08x", (unsigned)status);
    return text;
}

} // namespace host
