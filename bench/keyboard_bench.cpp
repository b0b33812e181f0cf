// Keyboard input from the PD's thread: scan codes per second through the
// input call-up, each record delivered to a host procedure that does nothing,
// with the PD/WD lock let go and taken back around every delivery.
#include "rt/rt.h"
#include "wd/common/callup.h"
#include "wd/common/keyboard.h"
#include "wd/common/wdapi.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

NTSTATUS IgnoreKeys(PKEYBOARD_INPUT_DATA, ULONG) {
    return STATUS_SUCCESS;
}

// An instance wired for input only: locks, statistics, the keyboard slot.
class Instance {
  public:
    Instance() {
        RtlInitializeCriticalSection(&Io_);
        RtlInitializeCriticalSection(&PdWd_);
        if (!NT_SUCCESS(WdLoad(&Load_)))
            return;
        pWd = static_cast<PWD>(Load_.pWd);
        pWd->pIoCritSec = &Io_;
        pWd->pPdWdCritSec = &PdWd_;
        pWd->pStatus = &Statistics_;
        pWd->pKeyboardProcedure = IgnoreKeys;
        pWd->pProcessKeyboardInput = ProcessKeyboardInput;
        pWd->Flags = WDF_OPEN | WDF_CONNECTED;
    }
    ~Instance() {
        (void)WdUnload(&Load_);
        RtlDeleteCriticalSection(&PdWd_);
        RtlDeleteCriticalSection(&Io_);
    }
    PWD pWd = nullptr;
    RTL_CRITICAL_SECTION Io_{}, PdWd_{};

  private:
    WDSTATISTICS Statistics_{};
    WDLOAD Load_{};
};

// Blocks of press and release pairs, with an extended key now and then.
void ScanCodes(benchmark::State& State) {
    Instance I;
    if (!I.pWd) {
        State.SkipWithError("WdLoad failed");
        return;
    }
    std::vector<UCHAR> Block;
    for (int64_t i = 0; Block.size() < (size_t)State.range(0); i++) {
        if (i % 8 == 7)
            Block.push_back(0xE0);
        Block.push_back(UCHAR(0x10 + i % 32));
        Block.push_back(UCHAR(0x90 + i % 32));
    }
    size_t Records = 0;
    for (UCHAR b : Block)
        Records += b != 0xE0;
    RtlEnterCriticalSection(&I.PdWd_); // the PD's thread
    for (auto _ : State)
        benchmark::DoNotOptimize(WdProcessInputProcedure(I.pWd, Block.data(), (ULONG)Block.size()));
    RtlLeaveCriticalSection(&I.PdWd_);
    State.SetItemsProcessed((int64_t)(State.iterations() * Records));
    State.SetBytesProcessed((int64_t)(State.iterations() * Block.size()));
}
BENCHMARK(ScanCodes)->Arg(2)->Arg(16)->Arg(256);

} // namespace
