// The line PD's own costs: the adapter's output conversion per driver byte,
// its key translation per typed byte, and whole buffers through the PD's
// writer thread to a socketpair (write, hand-back) per second.
#include "host/adapter.h"
#include "host/linepd.h"
#include "host/lines.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A screen's worth of driver output: positions, renditions, text with
// code-page letters and box drawing, fills, monitor-form controls.
std::string DriverScreen() {
    // The clear and the rendition reset come first, so each replay of this string starts from the
    // same screen although the benchmark keeps one adapter for all rounds.
    std::string s = "\x1b[2J\x1b[0m";
    for (int row = 1; row <= 24; ++row) {
        s += "\x1b[" + std::to_string(row) + ";1H";
        s += row % 3 ? "\x1b[0;1m" : "\x1b[0;7m";
        s += "\xc9\xcd\xcd\xcd caf\x82 r\x82sum\x82 line " + std::to_string(row) + " ";
        // The fills do not move the cursor, so the plain text resumes where this text stopped. In
        // row 5 that is column 25, and it overwrites the start of the 196 fill in columns 30 to
        // 60.
        s += "\x1b[196;" + std::to_string(row) + ";30;" + std::to_string(row) + ";60$x";
        s += "\x1b[32;" + std::to_string(row) + ";61;" + std::to_string(row) + ";80$x";
        s += "\x1b\x07\x1b\x1b plain ASCII text to the end";
    }
    return s;
}

void BM_OutputAdapter(benchmark::State& state) {
    const std::string screen = DriverScreen();
    host::OutputAdapter adapter;
    std::string out;
    size_t outBytes = 0;
    for (auto _ : state) {
        out.clear();
        adapter.Rewrite((const uint8_t*)screen.data(), screen.size(), out);
        outBytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * screen.size()));
    state.counters["line_per_driver"] =
        (double)outBytes / (double)(state.iterations() * screen.size());
}
BENCHMARK(BM_OutputAdapter);

void BM_InputAdapter(benchmark::State& state) {
    // Mixes ASCII, a carriage return, cursor and editing keys, a control byte and two-byte UTF-8
    // letters. It ends on a complete sequence, so no half-read key carries over into the next
    // round.
    const std::string typed =
        "ls -l /usr/share | less\r\x1b[A\x1b[B\x1b[6~q\x03\xc3\xa9t\xc3\xa9\x1b[1;5C";
    host::InputAdapter adapter;
    std::string scan;
    for (auto _ : state) {
        scan.clear();
        adapter.Translate((const uint8_t*)typed.data(), typed.size(), scan);
        benchmark::DoNotOptimize(scan.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * typed.size()));
}
BENCHMARK(BM_InputAdapter);

// A driver of n buffers: PD_WRITE until none is free, then wait for one.
struct Pool {
    RTL_CRITICAL_SECTION io, pdWd;
    std::mutex mutex;
    std::condition_variable back;
    std::vector<POUTBUF> free;
    // Neither this vector nor records may be resized after the constructor: free and the PD hold
    // pointers to the records, which in turn point into these blocks.
    std::vector<std::vector<unsigned char>> storage;
    std::vector<OUTBUF> records;

    Pool(size_t count, size_t length)
        : storage(count, std::vector<unsigned char>(length, 'x')), records(count) {
        RtlInitializeCriticalSection(&io);
        RtlInitializeCriticalSection(&pdWd);
        for (size_t i = 0; i < count; ++i) {
            records[i].pBuffer = records[i].pData = storage[i].data();
            records[i].ByteCount = records[i].MaxByteCount = (ULONG)length;
            free.push_back(&records[i]);
        }
    }
    ~Pool() {
        RtlDeleteCriticalSection(&pdWd);
        RtlDeleteCriticalSection(&io);
    }
    static void Free(PWD pWd, POUTBUF pOutBuf) {
        // The PWD is really the Pool that BM_LinePdBuffers registered, so it may only be handed
        // back here, never read as a driver instance. The mutex is needed because buffers return
        // from the PD's writer thread while the benchmark's thread takes them.
        Pool* p = reinterpret_cast<Pool*>(pWd);
        std::lock_guard<std::mutex> lock(p->mutex);
        p->free.push_back(pOutBuf);
        p->back.notify_all();
    }
    static NTSTATUS Input(PWD, PUCHAR, ULONG) { return STATUS_SUCCESS; }
    static void Broken(PWD) {}
};

void BM_LinePdBuffers(benchmark::State& state) {
    const size_t length = (size_t)state.range(0);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread drain([&] {
        std::vector<char> sink(1 << 16);
        while (read(fds[1], sink.data(), sink.size()) > 0) {
        }
    });
    // Declared before pd and so destroyed after it, as pd keeps pointers to the pool's locks.
    Pool pool(6, length);
    host::LinePdOptions options;
    options.Mode = host::TerminalMode::Vt420;
    host::LinePd pd(host::MakeFdLine(fds[0], fds[0], true), options);
    pd.SetLocks(&pool.io, &pool.pdWd);
    pd.Start();
    WDCALLUP callUp{reinterpret_cast<PWD>(&pool),
                    nullptr,
                    Pool::Free,
                    Pool::Free,
                    Pool::Input,
                    Pool::Broken,
                    nullptr};
    PDSETINFORMATION registration{PdClassCallUp, &callUp, sizeof callUp};
    // Registered before the first PD_WRITE, because buffers come back only through Pool::Free.
    host::LinePd::Call(pd.Context(), PD_SETINFORMATION, &registration);
    for (auto _ : state) {
        POUTBUF pOutBuf;
        {
            std::unique_lock<std::mutex> lock(pool.mutex);
            // Waits before taking the host locks, so this thread never sleeps while holding them.
            // With all six buffers out, the loop runs at the pace of the hand-backs.
            pool.back.wait(lock, [&] { return !pool.free.empty(); });
            pOutBuf = pool.free.back();
            pool.free.pop_back();
        }
        RtlEnterCriticalSection(&pool.io);
        RtlEnterCriticalSection(&pool.pdWd);
        host::LinePd::Call(pd.Context(), PD_WRITE, &pOutBuf);
        RtlLeaveCriticalSection(&pool.pdWd);
        RtlLeaveCriticalSection(&pool.io);
    }
    {
        std::unique_lock<std::mutex> lock(pool.mutex);
        // The 6 must match the pool's count. Waiting for all of them means no buffer is still out
        // when the PD stops; this wait lies outside the timed loop.
        pool.back.wait(lock, [&] { return pool.free.size() == 6; });
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
    pd.Stop();
    // Ends the drain thread's blocked read; the descriptor is closed only after the join, so its
    // number cannot be reused under that read.
    shutdown(fds[1], SHUT_RDWR);
    drain.join();
    close(fds[1]);
}
// Wall time, since much of the work is done on other threads and this thread's CPU time would miss
// it.
BENCHMARK(BM_LinePdBuffers)->Arg(256)->Arg(2048)->UseRealTime();

} // namespace
