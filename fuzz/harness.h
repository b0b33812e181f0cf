// The host and PD around one instance of the driver for the fuzz targets
// (and for the tests that replay what they found): both host locks, the
// statistics and client-data records, a PD that hands every written buffer
// back at once, and the invariants that must hold after every input.
//
//   FuzzSession  loads, opens, connects and sizes an instance through the
//                procedure table (on the simulated clock, so the terminal's
//                settling wait costs nothing), makes calls as the host and the
//                PD make them, and closes and unloads it.
//   Violations   what broke an invariant, one line each; empty when all hold.
//
// No gtest here: a fuzz target turns a violation into a crash, a test into a
// failure.
#pragma once

#include "rt/rt.h"
#include "wd/common/buffer.h"
#include "wd/common/callup.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace fuzz {

// Reads an input front to back; past its end every read gives 0.
class Reader {
  public:
    Reader(const uint8_t* pData, size_t Size) : p_(pData), End_(pData + Size) {}
    bool Done() const { return p_ >= End_; }
    uint8_t U8() { return p_ < End_ ? *p_++ : 0; }
    uint16_t U16() { return (uint16_t)(U8() | U8() << 8); }
    int16_t I16() { return (int16_t)U16(); }
    uint32_t U32() { return (uint32_t)U16() | (uint32_t)U16() << 16; }
    // Up to Count bytes (fewer at the end of the input).
    std::string Bytes(size_t Count) {
        size_t n = std::min(Count, (size_t)(End_ - p_));
        std::string Out(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return Out;
    }

  private:
    const uint8_t* p_;
    const uint8_t* End_;
};

struct SessionShape {
    ULONG Rows = 24, Columns = 80;
    ULONG OutBufCount = 4;
    ULONG OutBufLength = 512;
    ULONG InputBufferLength = 256;
    UCHAR fRestricted = 0;
};

class FuzzSession {
  public:
    FuzzSession() {
        rt::QuietAssertions(true); // hostile records trip the driver's checks; that is allowed
        fClockWasReal_ = !rt::ClockIsSimulated();
        if (fClockWasReal_)
            rt::UseSimulatedClock(true);
        LiveBlocks_ = rt::LiveBlocks();
        LiveEvents_ = rt::LiveEvents();
        RtlInitializeCriticalSection(&IoCritSec_);
        RtlInitializeCriticalSection(&PdWdCritSec_);
        pCurrent_ = this;
    }
    ~FuzzSession() {
        Stop();
        pCurrent_ = nullptr;
        RtlDeleteCriticalSection(&PdWdCritSec_);
        RtlDeleteCriticalSection(&IoCritSec_);
        // The runtime keeps the text of every failed check; hostile input
        // fails many, and a long run must not pile them up.
        rt::ResetAssertionCount();
        if (fClockWasReal_)
            rt::UseSimulatedClock(false);
    }
    FuzzSession(const FuzzSession&) = delete;
    FuzzSession& operator=(const FuzzSession&) = delete;

    // Load, open, connect, connected and the video mode of Shape; false
    // (with the step in Violations when it should not have failed) if the
    // instance did not come up.
    bool Start(const SessionShape& Shape) {
        if (!NT_SUCCESS(WdLoad(&Load_))) {
            Violation("WdLoad failed");
            return false;
        }
        fLoaded_ = true;
        pWd = static_cast<PWD>(Load_.pWd);
        WDOPEN Open{};
        Open.pIoCritSec = &IoCritSec_;
        Open.pPdWdCritSec = &PdWdCritSec_;
        Open.pClient = &Client_;
        Open.pStatus = &Statistics_;
        Open.InputBufferLength = Shape.InputBufferLength;
        Open.OutBufLength = Shape.OutBufLength;
        Open.OutBufCount = Shape.OutBufCount;
        Open.pKeyboardProcedure = KeyboardProcedure;
        Open.pBrokenProcedure = BrokenProcedure;
        Open.pPdContext = this;
        Open.pPdCall = PdCall;
        Open.fRestricted = Shape.fRestricted;
        NTSTATUS Status = Call(WD_OPEN, &Open);
        if (!NT_SUCCESS(Status)) {
            Violation("WdOpen failed: " + Hex(Status));
            return false;
        }
        fOpen_ = true;
        WDCONNECT Connect{};
        Connect.pCaps1 = &Caps1_;
        Connect.pCaps2 = &Caps2_;
        Connect.pCaps3 = &Caps3_;
        Status = CallAdvancing(WD_CONNECT, &Connect);
        if (NT_SUCCESS(Status))
            Status = Call(WD_CONNECTED, nullptr);
        if (NT_SUCCESS(Status))
            Status = SetVideoMode(Shape.Rows, Shape.Columns);
        if (!NT_SUCCESS(Status)) {
            Violation("start-up failed: " + Hex(Status));
            return false;
        }
        return true;
    }

    // Close and unload, with the checks that only hold afterwards.
    void Stop() {
        if (fOpen_) {
            WDCLOSE Close{0};
            (void)Call(WD_CLOSE, &Close);
            fOpen_ = false;
        }
        if (fLoaded_) {
            WaitForIdle();
            { Locks Guard(this); }
            (void)WdUnload(&Load_);
            rt::WaitForTimerProcedures(pWd);
            fLoaded_ = false;
            pWd = nullptr;
            ClientDataFree(&Client_);
            if (rt::LiveBlocks() != LiveBlocks_)
                Violation(std::to_string(rt::LiveBlocks() - LiveBlocks_) +
                          " blocks live after close and unload");
            if (rt::LiveEvents() != LiveEvents_)
                Violation(std::to_string(rt::LiveEvents() - LiveEvents_) +
                          " events live after close and unload");
        }
    }

    // A table procedure as the host calls it, holding both locks; the
    // invariants of a returned call are checked afterwards.
    NTSTATUS Call(ULONG Slot, PVOID pArgument) {
        NTSTATUS Status;
        {
            Locks Guard(this);
            auto pTable = static_cast<PWDPROCEDURE*>(Load_.pProcedures);
            Status = pTable[Slot](pWd, pArgument);
        }
        AfterCall("table procedure " + std::to_string(Slot));
        return Status;
    }

    NTSTATUS SetVideoMode(ULONG Rows, ULONG Columns) {
        ULONG Index = 0;
        for (const WD_TEXTMODE& Mode : TextModes)
            if (Mode.Rows == Rows && Mode.Columns == Columns)
                Index = Mode.ModeIndex;
        WDVIDEOMODE Mode{0, Rows, Columns, Index, 437};
        WDSETINFORMATION Set{WdSetVideoMode, &Mode, sizeof Mode, 1};
        return Call(WD_SETINFORMATION, &Set);
    }

    // Terminal bytes from the PD's reader: the input call-up under the
    // PD/WD lock alone.
    NTSTATUS Input(const void* pBytes, ULONG Count) {
        NTSTATUS Status = STATUS_SUCCESS;
        if (!CallUp_.pProcessInputProcedure) {
            Violation("no input call-up registered");
            return Status;
        }
        {
            RtlEnterCriticalSection(&PdWdCritSec_);
            Status = CallUp_.pProcessInputProcedure(
                CallUp_.pWd, static_cast<PUCHAR>(const_cast<void*>(pBytes)), Count);
            RtlLeaveCriticalSection(&PdWdCritSec_);
        }
        AfterCall("input call-up");
        return Status;
    }

    const std::string& Violations() const { return Violations_; }
    size_t Keys() const { return Keys_; }
    PWD pWd = nullptr;

  private:
    struct Locks {
        explicit Locks(FuzzSession* p) : p_(p) {
            RtlEnterCriticalSection(&p_->IoCritSec_);
            RtlEnterCriticalSection(&p_->PdWdCritSec_);
        }
        ~Locks() {
            RtlLeaveCriticalSection(&p_->PdWdCritSec_);
            RtlLeaveCriticalSection(&p_->IoCritSec_);
        }
        FuzzSession* p_;
    };

    static std::string Hex(NTSTATUS Status) {
        char Text[16];
        snprintf(Text, sizeof Text, "0x%08x", (unsigned)Status);
        return Text;
    }
    void Violation(const std::string& Line) { Violations_ += Line + "\n"; }

    // After a call has returned: no busy reference left (no delay timer is
    // used) and no buffer away from the pool (the PD hands each back at once).
    void AfterCall(const std::string& What) {
        if (!fOpen_ || !pWd)
            return;
        RtlEnterCriticalSection(&PdWdCritSec_);
        LONG Busy = Load_.BusyCount;
        ULONG Out = BufferOutCount(pWd);
        RtlLeaveCriticalSection(&PdWdCritSec_);
        if (Busy != 0)
            Violation(What + ": busy count " + std::to_string(Busy) + " after the call returned");
        if (Out != 0)
            Violation(What + ": " + std::to_string(Out) + " buffers away from the pool");
    }

    // A call that may sleep on the simulated clock (the terminal's settling
    // wait): it runs on a thread of its own and the clock moves whenever a
    // thread sleeps, until it returns.
    NTSTATUS CallAdvancing(ULONG Slot, PVOID pArgument) {
        std::atomic<bool> fDone{false};
        NTSTATUS Status = STATUS_SUCCESS;
        std::thread Host([&] {
            Status = Call(Slot, pArgument);
            fDone = true;
        });
        while (!fDone.load()) {
            if (rt::SleepingThreads() > 0)
                rt::AdvanceClock(100);
            else
                std::this_thread::yield();
        }
        Host.join();
        return Status;
    }

    // Until the busy count is 0; a count that stays up for long (real time)
    // is a violation, not a hang.
    void WaitForIdle() {
        auto End = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            RtlEnterCriticalSection(&PdWdCritSec_);
            LONG Busy = Load_.BusyCount;
            RtlLeaveCriticalSection(&PdWdCritSec_);
            if (Busy == 0)
                return;
            if (std::chrono::steady_clock::now() > End) {
                Violation("busy count stuck at " + std::to_string(Busy) + " after close");
                return;
            }
            if (rt::SleepingThreads() > 0)
                rt::AdvanceClock(100);
            else
                std::this_thread::yield();
        }
    }

    // The PD: PD$WRITE hands the buffer straight back; the call-up record is
    // kept; a wait for a buffer with none to give back fails; everything
    // else succeeds.
    static NTSTATUS PdCall(PVOID pContext, ULONG Index, PVOID pParam) {
        auto* pSelf = static_cast<FuzzSession*>(pContext);
        if (Index == PD_WRITE && pParam) {
            POUTBUF pOutBuf = *static_cast<POUTBUF*>(pParam);
            pSelf->Written_ += pOutBuf ? pOutBuf->ByteCount : 0;
            if (pOutBuf && pSelf->CallUp_.pOutBufFreeProcedure)
                pSelf->CallUp_.pOutBufFreeProcedure(pSelf->CallUp_.pWd, pOutBuf);
            return STATUS_SUCCESS;
        }
        if (Index == PD_SETINFORMATION && pParam) {
            auto* pInfo = static_cast<PPDSETINFORMATION>(pParam);
            if (pInfo->PdInformationClass == PdClassCallUp && pInfo->pPdInformation &&
                pInfo->PdInformationLength >= sizeof(WDCALLUP))
                memcpy(&pSelf->CallUp_, pInfo->pPdInformation, sizeof(WDCALLUP));
            if (pInfo->PdInformationClass == PdClassWaitOutBuf)
                return (NTSTATUS)0xC0000001L; // nothing held, nothing to wait for
        }
        return STATUS_SUCCESS;
    }

    static NTSTATUS KeyboardProcedure(PKEYBOARD_INPUT_DATA, ULONG Count) {
        if (pCurrent_)
            pCurrent_->Keys_ += Count;
        return STATUS_SUCCESS;
    }
    static NTSTATUS BrokenProcedure(ULONG) { return STATUS_SUCCESS; }

    // The procedures the driver calls take no context; one session lives at
    // a time.
    static inline FuzzSession* pCurrent_ = nullptr;

    RTL_CRITICAL_SECTION IoCritSec_;
    RTL_CRITICAL_SECTION PdWdCritSec_;
    WDSTATISTICS Statistics_{};
    WDCLIENTDATA Client_{};
    WDLOAD Load_{};
    WDCAPS1 Caps1_{};
    WDCAPS2 Caps2_{};
    WDCAPS3 Caps3_{};
    WDCALLUP CallUp_{};
    bool fLoaded_ = false, fOpen_ = false;
    bool fClockWasReal_ = false;
    size_t LiveBlocks_ = 0, LiveEvents_ = 0;
    size_t Keys_ = 0;
    uint64_t Written_ = 0;
    std::string Violations_;
};

} // namespace fuzz
