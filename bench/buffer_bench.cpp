// Appending to the output stream, with a PD that hands every buffer back at
// once: bytes per second for appends of several sizes and for long runs of
// one byte.
#include "rt/rt.h"
#include "wd/common/buffer.h"
#include "wd/common/wdapi.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// The PD's only work: take the buffer and give it straight back.
NTSTATUS ReturnAtOnce(PVOID pContext, ULONG Index, PVOID pParam) {
    if (Index == PD_WRITE)
        BufferFree(static_cast<PWD>(pContext), *static_cast<POUTBUF*>(pParam));
    return STATUS_SUCCESS;
}

// One instance with its pool and both host locks held for the benchmark.
class Instance {
  public:
    explicit Instance(ULONG OutBufLength) {
        RtlInitializeCriticalSection(&Io_);
        RtlInitializeCriticalSection(&PdWd_);
        if (!NT_SUCCESS(WdLoad(&Load_)))
            return;
        pWd = static_cast<PWD>(Load_.pWd);
        pWd->OutBufFreeList.Flink = pWd->OutBufFreeList.Blink = &pWd->OutBufFreeList;
        pWd->pIoCritSec = &Io_;
        pWd->pPdWdCritSec = &PdWd_;
        pWd->pStatus = &Statistics_;
        pWd->pPdContext = pWd;
        pWd->pPdCall = ReturnAtOnce;
        RtlEnterCriticalSection(&Io_);
        RtlEnterCriticalSection(&PdWd_);
        if (!NT_SUCCESS(BufferPoolAlloc(pWd, 4, OutBufLength)) ||
            !NT_SUCCESS(BufferAlloc(pWd, 1, 0, &pWd->pOutBufCurrent)))
            pWd = nullptr;
        else
            pWd->Flags |= WDF_OPEN | WDF_CONNECTED;
    }
    ~Instance() {
        if (Load_.pWd) {
            PWD p = static_cast<PWD>(Load_.pWd);
            if (p->OutBufCount)
                BufferPoolFree(p);
            RtlLeaveCriticalSection(&PdWd_);
            RtlLeaveCriticalSection(&Io_);
            (void)WdUnload(&Load_);
        }
        RtlDeleteCriticalSection(&PdWd_);
        RtlDeleteCriticalSection(&Io_);
    }
    PWD pWd = nullptr;

  private:
    RTL_CRITICAL_SECTION Io_, PdWd_;
    WDLOAD Load_{};
    WDSTATISTICS Statistics_{};
};

constexpr ULONG kOutBufLength = 2048;

void BM_Append(benchmark::State& State) {
    const ULONG Length = (ULONG)State.range(0);
    Instance I(kOutBufLength);
    if (!I.pWd) {
        State.SkipWithError("set-up failed");
        return;
    }
    std::vector<UCHAR> Bytes(Length, 'x');
    for (auto _ : State) {
        NTSTATUS Status = BufferAppend(I.pWd, Bytes.data(), Length);
        benchmark::DoNotOptimize(Status);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * Length);
}
BENCHMARK(BM_Append)->Arg(1)->Arg(8)->Arg(64)->Arg(4096);

void BM_AppendRepeat(benchmark::State& State) {
    const ULONG Count = (ULONG)State.range(0);
    Instance I(kOutBufLength);
    if (!I.pWd) {
        State.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : State) {
        NTSTATUS Status = BufferAppendRepeat(I.pWd, ' ', Count);
        benchmark::DoNotOptimize(Status);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * Count);
}
BENCHMARK(BM_AppendRepeat)->Arg(16)->Arg(80)->Arg(10000)->Arg(65536);

} // namespace
