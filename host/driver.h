// The driver as the session host sees it: the library loaded with dlopen,
// and per session one instance walked through its life (load, open, connect,
// the client's data, connected, the text modes, the updates, close, the wait
// for the busy count, unload). Host threads call the table holding the
// session's I/O lock and then its PD/WD lock.
//
// Also here: OutputPd, a protocol driver that writes every buffer at once to
// a byte string, for replays (no line) and for tests.
#pragma once

#include "console.h"
#include "wd/common/wd.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace host {

class OutputStage; // linepd.h

// What a session's instance is opened with; every value can be set.
struct DriverOptions {
    ULONG InputBufferLength = 2048;
    ULONG OutBufLength = 2048; // bytes per output buffer
    ULONG OutBufCount = 8;     // output buffers in the pool
    ULONG OutBufDelay = 30;    // milliseconds a flush may be delayed; 0: at once
    ULONG OutBufHeader = 0;
    ULONG OutBufTrailer = 0;
    ULONG OutBufParamLength = 0;
    bool fRestricted = false;
};

// The driver library, loaded once for the process.
class DriverLibrary {
  public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    // path empty: the library built beside the program (DefaultPath).
    bool Load(const std::string& path, std::string& error);
    // The first of <dir>/libwdvt420.so, <dir>/../wd/libwdvt420.so and
    // <dir>/../lib/libwdvt420.so that exists, <dir> being the program's
    // directory; the bare name (the loader's search) when none does.
    static std::string DefaultPath();
    const std::string& Path() const { return path_; }

    NTSTATUS (*pWdLoad)(PWDLOAD) = nullptr;
    NTSTATUS (*pWdUnload)(PWDLOAD) = nullptr;

  private:
    void* handle_ = nullptr;
    std::string path_;
};

// One instance of the driver for one session. It is also the console's sink:
// each request goes to the table under both locks.
class DriverInstance : public ConsoleSink {
  public:
    // Keyboard records, on the PD's thread with no host lock held.
    using KeyboardHandler = std::function<void(const KEYBOARD_INPUT_DATA&)>;
    // The connection broke; called holding the PD/WD lock, on the PD's or a
    // timer thread: it may only take note and wake someone.
    using BrokenHandler = std::function<void()>;

    DriverInstance(DriverLibrary& library, const DriverOptions& options);
    ~DriverInstance() override; // closes if still open, then frees the locks
    DriverInstance(const DriverInstance&) = delete;
    DriverInstance& operator=(const DriverInstance&) = delete;

    PRTL_CRITICAL_SECTION IoLock() { return &ioLock_; }
    PRTL_CRITICAL_SECTION PdWdLock() { return &pdWdLock_; }

    // Tells which thread delivers this session's keyboard records (the PD's
    // reader): the keyboard procedure has no other way to find its session.
    void SetInputThreadTest(std::function<bool()> isInputThread);

    // WdLoad, WdOpen with pdCall/pdContext, WdConnect, the client's data,
    // WdConnected and the text-mode query. On failure everything done so
    // far is undone and error says which step failed.
    NTSTATUS Start(PPDCALL pdCall, PVOID pdContext, KeyboardHandler keyboard, BrokenHandler broken,
                   std::string& error);
    bool Started() const { return fOpen_; }
    // The connection broke (the broken procedure ran).
    bool Broken() const { return fBroken_.load(); }

    // Asks for a flush, WdClose, waits until the busy count is 0, takes and
    // releases both locks once more, waits until no timer procedure of the
    // instance runs, WdUnload. The PD may be stopped after this.
    void Close();

    // ConsoleSink: the table procedures, under both locks. A video mode
    // that is not one of the driver's text modes is refused.
    NTSTATUS WriteRegion(WDWRITEREGION& request) override;
    NTSTATUS Scroll(WDSCROLL& request) override;
    NTSTATUS Beep(WDBEEP& request) override;
    NTSTATUS SetInformation(WDSETINFORMATION& request) override;
    NTSTATUS QueryInformation(WDQUERYINFORMATION& request);

    // The driver's text modes, from the class 1 query.
    const std::vector<WD_TEXTMODE>& TextModes() const { return textModes_; }
    // The statistics counters the driver adds to (read them after Close, or
    // accept a racing value).
    const WDSTATISTICS& Statistics() const { return statistics_; }
    PVOID Wd() const { return load_.pWd; }
    LONG BusyCount();

    // Used by the host's keyboard and broken-connection procedures.
    static DriverInstance* ForInputThread();
    static DriverInstance* ForPdWdLockOwner();

  private:
    NTSTATUS Call(ULONG slot, PVOID argument);
    void FreeClientData();
    void Unload();

    DriverLibrary& library_;
    DriverOptions options_;
    RTL_CRITICAL_SECTION ioLock_{};
    RTL_CRITICAL_SECTION pdWdLock_{};
    HANDLE hBusyEvent_ = nullptr;
    WDLOAD load_{};
    PWDPROCEDURE* table_ = nullptr;
    WDOPEN open_{};
    WDCLIENTDATA client_{};
    WDSTATISTICS statistics_{};
    WDCAPS1 caps1_{};
    WDCAPS2 caps2_{};
    WDCAPS3 caps3_{};
    std::vector<WD_TEXTMODE> textModes_;
    KeyboardHandler keyboard_;
    BrokenHandler broken_;
    std::function<bool()> isInputThread_;
    bool fLoaded_ = false;
    bool fOpen_ = false;
    std::atomic<bool> fBroken_{false};

    friend NTSTATUS HostKeyboardProcedure(PKEYBOARD_INPUT_DATA pData, ULONG Count);
    friend NTSTATUS HostBrokenProcedure(ULONG Reason);
};

// A PD that writes the payload of every PD_WRITE buffer to a byte string at
// once and hands the buffer straight back: no line, no threads, so a replay
// gives the same bytes every run.
class OutputPd {
  public:
    OutputPd() = default;
    static NTSTATUS Call(PVOID pPdContext, ULONG ProcIndex, PVOID pParam);
    PVOID Context() { return this; }

    // Every write's payload goes through the stage (null: unchanged) before
    // it is appended, one call per write, as the line PD does it.
    void SetStage(OutputStage* pStage) { pStage_ = pStage; }

    std::string& Bytes() { return bytes_; }
    uint64_t WriteCount() const { return writes_; }
    // From now on PD_WRITE fails with this status (the buffer still comes
    // back); STATUS_SUCCESS to write again.
    void FailWrites(NTSTATUS status) { failWith_ = status; }

  private:
    NTSTATUS OnCall(ULONG ProcIndex, PVOID pParam);

    WDCALLUP callUp_{};
    bool fRegistered_ = false;
    std::string bytes_;
    OutputStage* pStage_ = nullptr;
    uint64_t writes_ = 0;
    NTSTATUS failWith_ = STATUS_SUCCESS;
};

// A status as the host's messages show it, for example "0xc0000017".
std::string Hex(NTSTATUS status);

} // namespace host
