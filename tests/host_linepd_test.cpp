// The line PD: buffer ownership (every buffer written once, in order, and
// handed back), the wait for a free buffer with the PD/WD lock released
// while keys come in, the broken line reported once, and close handing
// every buffer back.
#include "host/eventloop.h"
#include "host/linepd.h"
#include "support/host_keys.h"
#include "support/fixture.h"
#include "support/host_pd.h"
#include "wd/common/buffer.h"
#include "wd/common/callup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using hosttest::FakeDriver;
using hosttest::GatedLine;
using hosttest::Printable;

host::LinePdOptions Vt420() {
    host::LinePdOptions options;
    options.Mode = host::TerminalMode::Vt420; // bytes unchanged both ways
    return options;
}

NTSTATUS WaitOutBuf(host::LinePd& pd) {
    PDSETINFORMATION info{PdClassWaitOutBuf, nullptr, 0};
    return host::LinePd::Call(pd.Context(), PD_SETINFORMATION, &info);
}

bool HoldsOnce(RTL_CRITICAL_SECTION& lock) {
    return lock.OwningThread.load() == (ULONG_PTR)GetCurrentThreadId() && lock.RecursionCount == 1;
}

struct GatedPd {
    FakeDriver driver;
    std::shared_ptr<GatedLine::State> line = std::make_shared<GatedLine::State>();
    host::LinePd pd;
    explicit GatedPd(host::LinePdOptions options = Vt420())
        : pd(std::make_unique<GatedLine>(line), options) {
        pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
        pd.Start();
        EXPECT_EQ(driver.Register(pd), STATUS_SUCCESS);
    }
    ~GatedPd() {
        line->Let(1000);
        pd.Stop();
    }
    void WaitAtGate() {
        ASSERT_TRUE(line->WaitFor([&] { return line->waiting > 0; }));
    }
};

TEST(HostLinePd, WritesEveryBufferInOrderAndHandsEachBack) {
    auto [line, far] = hosttest::SocketLine();
    ASSERT_TRUE(line);
    FakeDriver driver;
    host::LinePd pd(std::move(line), Vt420());
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    pd.Start();
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);

    const std::string payloads[] = {"\x1b[1;1H", "one ", "", "two ", std::string(5000, 'x'), "end"};
    std::vector<POUTBUF> buffers;
    std::string expected;
    for (const std::string& payload : payloads) {
        buffers.push_back(driver.Buffer(payload));
        expected += payload;
        ASSERT_EQ(driver.Write(pd, buffers.back()), STATUS_SUCCESS);
    }
    const std::string got = far->ReadAtLeast(expected.size());
    EXPECT_EQ(got, expected) << Printable(got.substr(0, 80));
    ASSERT_TRUE(
        driver.WaitFor([&](FakeDriver& d) { return d.FreedCountLocked() == buffers.size(); }));
    EXPECT_EQ(driver.Freed(), buffers); // each once, in the order written
    EXPECT_TRUE(driver.LockFaults().empty());

    pd.Stop();
    const host::LinePdStatistics stats = pd.Statistics();
    EXPECT_EQ(stats.WriteCount, buffers.size());
    EXPECT_EQ(stats.WriteBytes, expected.size());
    EXPECT_EQ(stats.LineBytes, expected.size());
    EXPECT_EQ(stats.DroppedBuffers, 0u);
}

TEST(HostLinePd, InputReachesTheDriverHoldingOnlyThePdWdLock) {
    auto [line, far] = hosttest::SocketLine();
    ASSERT_TRUE(line);
    FakeDriver driver;
    host::LinePd pd(std::move(line), Vt420());
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    pd.Start();
    // Bytes that come before the driver registers wait for it.
    far->Send("\x1e\x9e");
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
    far->Send("\xe0\x48\xe0\xc8");
    ASSERT_TRUE(driver.WaitFor([](FakeDriver& d) { return d.InputSizeLocked() == 6; }));
    EXPECT_EQ(Printable(driver.InputBytes()), Printable("\x1e\x9e\xe0\x48\xe0\xc8"));
    EXPECT_TRUE(driver.LockFaults().empty()) << driver.LockFaults().front();
    EXPECT_EQ(host::LinePd::OnReaderThread(), nullptr); // not on this thread
    pd.Stop();
}

// Held input: the reader stops reading, so the far end's writes back up in
// the line (here the socketpair fills) instead of in the host; let go, every
// byte arrives in order. A PD stops while its input is held.
TEST(HostLinePd, HeldInputLeavesTheBytesInTheLine) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FakeDriver driver;
    host::LinePd pd(host::MakeFdLine(fds[0], fds[0], true), Vt420());
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    pd.Start();
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
    // The host holds the input from inside the first delivery, as a session
    // with too many keys for its program does.
    driver.OnInput = [&](const std::string&) { pd.HoldInput(true); };
    ASSERT_EQ(send(fds[1], "a", 1, 0), 1);
    ASSERT_TRUE(driver.WaitFor([](FakeDriver& d) { return d.InputSizeLocked() == 1; }));
    driver.OnInput = nullptr;

    std::string sent;
    const std::string block(4096, 'k');
    for (auto deadline = std::chrono::steady_clock::now() + hosttest::kHang;
         std::chrono::steady_clock::now() < deadline;) {
        ssize_t n = send(fds[1], block.data(), block.size(), MSG_DONTWAIT);
        if (n > 0) {
            sent.append(block.data(), (size_t)n);
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN);
        break; // the line is full
    }
    ASSERT_LT(sent.size(), 16u << 20) << "the line never filled";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(driver.InputBytes(), "a") << "read while held";
    EXPECT_EQ(pd.Statistics().ReadBytes, 1u);

    pd.HoldInput(false);
    ASSERT_TRUE(
        driver.WaitFor([&](FakeDriver& d) { return d.InputSizeLocked() == 1 + sent.size(); }));
    EXPECT_TRUE(driver.InputBytes() == "a" + sent);
    pd.HoldInput(true);
    pd.Stop();
    close(fds[1]);
}

long ThreadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stol(line.substr(8));
    return -1;
}

bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

// On an event loop, a PD with nothing to read or write keeps no thread: the
// loop watches the line. A write and a key each bring their thread back,
// time after time, and a stop while both are away hands everything back.
TEST(HostLinePd, OnAnEventLoopIdleThreadsEndAndComeBackForWork) {
    host::EventLoop loop;
    std::string error;
    ASSERT_TRUE(loop.Start(error)) << error;
    auto [line, far] = hosttest::SocketLine();
    ASSERT_TRUE(line);
    host::LinePdOptions options = Vt420();
    options.pLoop = &loop;
    options.IdleMs = 20;
    FakeDriver driver;
    const long before = ThreadsOfThisProcess();
    host::LinePd pd(std::move(line), options);
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    pd.Start();
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
    auto parked = [&] { return loop.Watched() == 1 && ThreadsOfThisProcess() <= before; };
    std::vector<POUTBUF> buffers;
    std::string written, keys;
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(Eventually(parked))
            << ThreadsOfThisProcess() << " threads, " << before << " before, round " << round;
        const std::string screen = "round " + std::to_string(round) + " ";
        buffers.push_back(driver.Buffer(screen));
        ASSERT_EQ(driver.Write(pd, buffers.back()), STATUS_SUCCESS);
        written += screen;
        EXPECT_EQ(far->ReadAtLeast(written.size()), written);
        ASSERT_TRUE(Eventually(parked));
        const std::string key(1, (char)(0x1e + round));
        far->Send(key);
        keys += key;
        ASSERT_TRUE(
            driver.WaitFor([&](FakeDriver& d) { return d.InputSizeLocked() == keys.size(); }));
        EXPECT_EQ(Printable(driver.InputBytes()), Printable(keys));
    }
    ASSERT_TRUE(Eventually(parked));
    pd.Stop();
    EXPECT_EQ(loop.Watched(), 0u);
    ASSERT_TRUE(
        driver.WaitFor([&](FakeDriver& d) { return d.FreedCountLocked() == buffers.size(); }));
    EXPECT_EQ(driver.Freed(), buffers);
    EXPECT_TRUE(driver.LockFaults().empty());
}

TEST(HostLinePd, KeyboardRunsOnTheReaderThreadWhichNamesItsPd) {
    auto [line, far] = hosttest::SocketLine();
    ASSERT_TRUE(line);
    FakeDriver driver;
    host::LinePd pd(std::move(line), Vt420());
    int session = 7;
    pd.SetUserContext(&session);
    void* seen = nullptr;
    driver.OnInput = [&](const std::string&) {
        host::LinePd* pOn = host::LinePd::OnReaderThread();
        seen = pOn ? pOn->UserContext() : nullptr;
    };
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    pd.Start();
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
    far->Send("\x1e");
    ASSERT_TRUE(driver.WaitFor([](FakeDriver& d) { return d.InputSizeLocked() == 1; }));
    pd.Stop();
    EXPECT_EQ(seen, &session);
}

// The host thread waits for a free buffer holding both locks, as BufferAlloc
// does; the wait must let go of the PD/WD lock, or the key that opens the
// line's gate could never be delivered.
TEST(HostLinePd, WaitForABufferReleasesThePdWdLockWhileKeysComeIn) {
    GatedPd s;
    bool fInputWhileWaiting = false;
    std::atomic<bool> fWaiting{false};
    s.driver.OnInput = [&](const std::string&) {
        fInputWhileWaiting = fWaiting.load();
        s.line->Let(1); // the terminal reads again once it has sent its key
    };
    POUTBUF buffer = s.driver.Buffer("screen");
    s.driver.Lock();
    ASSERT_EQ(host::LinePd::Call(s.pd.Context(), PD_WRITE, &buffer), STATUS_SUCCESS);
    s.WaitAtGate();
    s.line->Push("\x1e\x9e");
    fWaiting = true;
    const NTSTATUS status = WaitOutBuf(s.pd);
    fWaiting = false;
    const bool fHeldOnce = HoldsOnce(s.driver.pdWdLock);
    const std::vector<POUTBUF> freed = s.driver.Freed();
    const std::vector<std::thread::id> freedOn = s.driver.FreedOn();
    s.driver.Unlock();

    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(fInputWhileWaiting) << "the key came only after the wait";
    EXPECT_EQ(Printable(s.driver.InputBytes()), Printable("\x1e\x9e"));
    EXPECT_TRUE(fHeldOnce) << "the wait must give the PD/WD lock back as it found it";
    // The written buffer came back before the wait returned, on its thread.
    ASSERT_EQ(freed, std::vector<POUTBUF>{buffer});
    EXPECT_EQ(freedOn.front(), std::this_thread::get_id());
    EXPECT_EQ(s.line->written, "screen");
    EXPECT_TRUE(s.driver.LockFaults().empty());
    EXPECT_EQ(s.pd.Statistics().WaitCount, 1u);
}

TEST(HostLinePd, WaitForABufferAnswers) {
    struct Case {
        const char* name;
        // Sets the scene holding both locks once; returns the extra
        // recursion to hold the PD/WD lock with during the call.
        std::function<int(GatedPd&)> scene;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"nothing held that could come back", [](GatedPd&) { return 0; },
         host::STATUS_INVALID_DEVICE_STATE},
        {"the lock held twice cannot be let go of once",
         [](GatedPd& s) {
             POUTBUF b = s.driver.Buffer("x");
             EXPECT_EQ(host::LinePd::Call(s.pd.Context(), PD_WRITE, &b), STATUS_SUCCESS);
             return 1;
         },
         STATUS_CANT_WAIT},
        {"a finished buffer is handed back at once",
         [](GatedPd& s) {
             POUTBUF b = s.driver.Buffer("x");
             EXPECT_EQ(host::LinePd::Call(s.pd.Context(), PD_WRITE, &b), STATUS_SUCCESS);
             s.line->Let(1);
             EXPECT_TRUE(s.line->WaitFor([&] { return s.line->written == "x"; }));
             return 0;
         },
         STATUS_SUCCESS},
        {"the line broke before",
         [](GatedPd& s) {
             s.driver.Unlock();
             s.line->FailWrites();
             POUTBUF b = s.driver.Buffer("x");
             EXPECT_EQ(s.driver.Write(s.pd, b), STATUS_SUCCESS);
             EXPECT_TRUE(s.driver.WaitFor([](FakeDriver& d) { return d.BrokenLocked() == 1; }));
             s.driver.Lock();
             return 0;
         },
         host::STATUS_PIPE_BROKEN},
        {"the line breaks during the wait",
         [](GatedPd& s) {
             POUTBUF b = s.driver.Buffer("x");
             EXPECT_EQ(host::LinePd::Call(s.pd.Context(), PD_WRITE, &b), STATUS_SUCCESS);
             s.WaitAtGate();
             s.driver.OnInput = [&s](const std::string&) { s.line->FailWrites(); };
             s.line->Push("\x01");
             return 0;
         },
         host::STATUS_PIPE_BROKEN},
    };
    for (const Case& c : cases) {
        GatedPd s;
        s.driver.Lock();
        const int extra = c.scene(s);
        for (int i = 0; i < extra; ++i)
            RtlEnterCriticalSection(&s.driver.pdWdLock);
        const NTSTATUS status = WaitOutBuf(s.pd);
        for (int i = 0; i < extra; ++i)
            RtlLeaveCriticalSection(&s.driver.pdWdLock);
        EXPECT_TRUE(HoldsOnce(s.driver.pdWdLock)) << c.name;
        s.driver.Unlock();
        EXPECT_EQ((uint32_t)status, (uint32_t)c.expected) << c.name;
        s.line->Let(1000);
        // Whatever the answer, every buffer written comes back.
        EXPECT_TRUE(s.driver.WaitFor([&](FakeDriver& d) {
            return d.FreedCountLocked() == s.pd.Statistics().WriteCount;
        })) << c.name;
        EXPECT_TRUE(s.driver.LockFaults().empty()) << c.name;
    }
}

TEST(HostLinePd, ABrokenLineIsReportedOnce) {
    struct Case {
        const char* name;
        std::function<void(GatedLine::State&)> breakIt;
    };
    const Case cases[] = {
        {"end of file", [](GatedLine::State& line) { line.End(); }},
        {"write error", [](GatedLine::State& line) { line.FailWrites(); }},
        {"write error and end of file",
         [](GatedLine::State& line) {
             line.FailWrites();
             line.End();
         }},
    };
    for (const Case& c : cases) {
        GatedPd s;
        POUTBUF first = s.driver.Buffer("first");
        ASSERT_EQ(s.driver.Write(s.pd, first), STATUS_SUCCESS);
        s.WaitAtGate();
        c.breakIt(*s.line);
        s.line->Let(1000); // the write under way ends, one way or the other
        ASSERT_TRUE(s.driver.WaitFor([](FakeDriver& d) { return d.BrokenLocked() >= 1; }))
            << c.name;
        // Later writes are dropped, refused and handed back; no second report.
        POUTBUF later = s.driver.Buffer("later");
        EXPECT_EQ((uint32_t)s.driver.Write(s.pd, later), (uint32_t)host::STATUS_PIPE_BROKEN)
            << c.name;
        ASSERT_TRUE(s.driver.WaitFor([](FakeDriver& d) { return d.FreedCountLocked() == 2; }))
            << c.name;
        s.line->End();
        s.line->FailWrites();
        s.pd.Stop();
        EXPECT_EQ(s.driver.BrokenCount(), 1) << c.name;
        EXPECT_TRUE(s.driver.LockFaults().empty())
            << c.name << ": " << s.driver.LockFaults().front();
    }
}

TEST(HostLinePd, ABrokenSocketIsReportedOnce) {
    auto [line, far] = hosttest::SocketLine();
    ASSERT_TRUE(line);
    FakeDriver driver;
    host::LinePd pd(std::move(line), Vt420());
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    pd.Start();
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
    far->Close();
    ASSERT_TRUE(driver.WaitFor([](FakeDriver& d) { return d.BrokenLocked() == 1; }));
    POUTBUF buffer = driver.Buffer("after");
    EXPECT_LT(driver.Write(pd, buffer), 0);
    ASSERT_TRUE(driver.WaitFor([](FakeDriver& d) { return d.FreedCountLocked() == 1; }));
    pd.Stop();
    EXPECT_EQ(driver.BrokenCount(), 1);
    EXPECT_TRUE(driver.LockFaults().empty());
}

// Close (class 4, then 1) returns every buffer before it returns, the one
// being written included; the bytes still reach the terminal, in order.
TEST(HostLinePd, CloseHandsBackEveryBufferAndKeepsTheirBytes) {
    GatedPd s;
    std::vector<POUTBUF> buffers = {s.driver.Buffer("one,"), s.driver.Buffer("two,"),
                                    s.driver.Buffer("three")};
    for (POUTBUF b : buffers)
        ASSERT_EQ(s.driver.Write(s.pd, b), STATUS_SUCCESS);
    s.WaitAtGate(); // "one," is being written

    s.driver.Lock();
    PDSETINFORMATION cancel{PdClassCancelWrite, nullptr, 0};
    EXPECT_EQ(host::LinePd::Call(s.pd.Context(), PD_SETINFORMATION, &cancel), STATUS_SUCCESS);
    std::vector<POUTBUF> freed = s.driver.Freed();
    PDSETINFORMATION detach{PdClassDetach, nullptr, 0};
    EXPECT_EQ(host::LinePd::Call(s.pd.Context(), PD_SETINFORMATION, &detach), STATUS_SUCCESS);
    s.driver.Unlock();
    std::sort(freed.begin(), freed.end());
    std::sort(buffers.begin(), buffers.end());
    EXPECT_EQ(freed, buffers);

    // After the detach nothing goes up any more: not keys, not buffers.
    s.line->Push("\x1e\x9e");
    s.line->Let(1000);
    ASSERT_TRUE(s.line->WaitFor([&] { return s.line->written == "one,two,three"; }))
        << Printable(s.line->written);
    s.pd.Stop();
    EXPECT_EQ(s.driver.Freed().size(), 3u);
    EXPECT_EQ(s.driver.InputBytes(), "");
    EXPECT_EQ(s.driver.BrokenCount(), 0);
    EXPECT_TRUE(s.driver.LockFaults().empty());
}

TEST(HostLinePd, StopHandsBackWhatADriverThatNeverClosedLeft) {
    host::LinePdOptions options = Vt420();
    options.DrainStallMs = 50;
    GatedPd s(options);
    POUTBUF buffer = s.driver.Buffer("stuck");
    ASSERT_EQ(s.driver.Write(s.pd, buffer), STATUS_SUCCESS);
    s.WaitAtGate();
    s.pd.Stop(); // the gate never opens: the drain gives up and the line is shut
    EXPECT_EQ(s.driver.Freed(), std::vector<POUTBUF>{buffer});
    EXPECT_EQ(s.driver.BrokenCount(), 0);
}

// A slow line's last screen: what is queued when the PD stops goes out whole,
// however long the line takes, also while the host keeps the writer waiting
// for the session's lock longer than the line may stall. Line time runs
// faster than the wall clock so that a minute of 1200 baud takes seconds.
TEST(HostLinePd, StopDrainsASlowLineForAsLongAsItTakesBytes) {
    constexpr unsigned kScale = 25;
    struct Case {
        unsigned baud;
        size_t bytes;
        unsigned lockHeldMs; // line time the host holds the PD/WD lock meanwhile
    };
    const Case cases[] = {
        {9600, 2100, 0},
        {2400, 2100, 0},
        {1200, 8000, 0},
        {9600, 2100, 45000}, // three times the line's allowed stall
    };
    struct Result {
        std::string expected, got;
        uint64_t lineBytes = 0;
        size_t freed = 0, buffers = 0;
    };
    std::vector<Result> results(std::size(cases));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        runs.emplace_back([&, i] {
            const Case& c = cases[i];
            Result& r = results[i];
            auto [line, far] = hosttest::SocketLine();
            if (!line)
                return;
            FakeDriver driver;
            host::LinePdOptions options = Vt420();
            options.Baud = c.baud;
            options.TimeScale = kScale;
            auto pd = std::make_unique<host::LinePd>(std::move(line), options);
            pd->SetLocks(&driver.ioLock, &driver.pdWdLock);
            pd->Start();
            driver.Register(*pd);
            for (size_t at = 0; at < c.bytes; at += 2048) { // buffers of the default pool
                std::string payload;
                for (size_t k = at; k < std::min(c.bytes, at + 2048); ++k)
                    payload += (char)('a' + k % 26);
                r.expected += payload;
                driver.Write(*pd, driver.Buffer(payload));
                ++r.buffers;
            }
            // The host holds the session's lock through the stop: the writer
            // cannot hand its buffers back meanwhile.
            std::atomic<bool> fHeld{false};
            std::thread host;
            if (c.lockHeldMs)
                host = std::thread([&] {
                    RtlEnterCriticalSection(&driver.pdWdLock);
                    fHeld = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.lockHeldMs / kScale));
                    RtlLeaveCriticalSection(&driver.pdWdLock);
                });
            while (c.lockHeldMs && !fHeld)
                std::this_thread::yield();
            std::thread reader([&, pFar = far.get()] { r.got = pFar->ReadToEnd(); });
            pd->Stop();
            r.lineBytes = pd->Statistics().LineBytes;
            pd.reset(); // closes the line: the far end reads to its end
            reader.join();
            if (host.joinable())
                host.join();
            r.freed = driver.Freed().size();
        });
    }
    for (std::thread& run : runs)
        run.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::to_string(cases[i].baud) + " baud, " + std::to_string(cases[i].bytes) +
                     " bytes, lock held " + std::to_string(cases[i].lockHeldMs) + " ms");
        EXPECT_EQ(results[i].got.size(), results[i].expected.size());
        EXPECT_TRUE(results[i].got == results[i].expected);
        EXPECT_EQ(results[i].lineBytes, results[i].expected.size());
        EXPECT_EQ(results[i].freed, results[i].buffers);
    }
}

// The pool for a paced line holds a fraction of a second of line time where
// the smallest pool allows it, and never more than the default pool.
TEST(HostLinePd, APacedLineGetsAPoolOfAFractionOfASecond) {
    struct Row {
        unsigned baud;
        ULONG count, length;
    };
    const Row rows[] = {
        {300, 2, 256},   {2400, 2, 256},    {9600, 2, 256},     {19200, 2, 256},
        {38400, 2, 480}, {115200, 2, 1440}, {1000000, 8, 2048}, {100000000, 8, 2048},
    };
    for (const Row& r : rows) {
        ULONG count = 0, length = 0;
        host::PoolForLine(r.baud, count, length);
        EXPECT_EQ(count, r.count) << r.baud << " baud";
        EXPECT_EQ(length, r.length) << r.baud << " baud";
        const double lineMs = 1000.0 * count * length / (r.baud / 10.0);
        if (r.baud >= 19200) {
            EXPECT_LE(lineMs, 2.0 * host::kPoolLineMs) << r.baud << " baud";
        }
    }
}

TEST(HostLinePd, PacedOutputArrivesWholeAndInOrder) {
    auto [line, far] = hosttest::SocketLine();
    ASSERT_TRUE(line);
    FakeDriver driver;
    host::LinePdOptions options = Vt420();
    options.Baud = 2000000;
    host::LinePd pd(std::move(line), options);
    pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
    pd.Start();
    ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        std::string payload(3000, (char)('a' + i));
        expected += payload;
        ASSERT_EQ(driver.Write(pd, driver.Buffer(payload)), STATUS_SUCCESS);
    }
    EXPECT_EQ(far->ReadAtLeast(expected.size()), expected);
    ASSERT_TRUE(driver.WaitFor([](FakeDriver& d) { return d.FreedCountLocked() == 4; }));
    pd.Stop();
    EXPECT_EQ(pd.Statistics().LineBytes, expected.size());
}

TEST(HostLinePd, RegistrationNeedsACompleteCallUpRecord) {
    GatedPd s;
    WDCALLUP callUp = s.driver.CallUp();
    EXPECT_EQ(s.driver.SetInformation(s.pd, PdClassCallUp, &callUp, sizeof callUp - 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(s.driver.SetInformation(s.pd, PdClassCallUp, nullptr, sizeof callUp),
              STATUS_INVALID_PARAMETER);
    callUp.pOutBufFreeProcedure = nullptr;
    EXPECT_EQ(s.driver.SetInformation(s.pd, PdClassCallUp, &callUp, sizeof callUp),
              STATUS_INVALID_PARAMETER);
    // The other classes and indices 4 and 5 answer success.
    for (ULONG c : {3u, 5u, 10u, 11u, 12u, 13u})
        EXPECT_EQ(s.driver.SetInformation(s.pd, c), STATUS_SUCCESS) << "class " << c;
    ULONG zero = 0;
    EXPECT_EQ(host::LinePd::Call(s.pd.Context(), PD_CALL_4, &zero), STATUS_SUCCESS);
    EXPECT_EQ(host::LinePd::Call(s.pd.Context(), PD_CALL_5, &zero), STATUS_SUCCESS);
}

// With the driver's own pool and output stream above it: an append larger
// than the free buffers makes the driver wait for one (class 6) holding both
// locks, and keys typed meanwhile still arrive.
namespace driverside {

std::mutex gKeysMutex;
std::string gKeys;
std::function<void()> gOnKey;

void Free(PWD pWd, POUTBUF pOutBuf) {
    BufferFree(pWd, pOutBuf);
}
NTSTATUS Input(PWD, PUCHAR pBytes, ULONG count) {
    {
        std::lock_guard<std::mutex> lock(gKeysMutex);
        gKeys.append((const char*)pBytes, count);
    }
    if (gOnKey)
        gOnKey();
    return STATUS_SUCCESS;
}
void Broken(PWD pWd) {
    WdBrokenProcedure(pWd);
}

} // namespace driverside

TEST(HostLinePd, TheDriverWaitsForABufferWhileKeysStillArrive) {
    wdtest::AssertionWatch assertions;
    wdtest::RawOptions raw;
    raw.OutBufCount = 2;
    raw.OutBufLength = 256;
    raw.fSimulatedClock = false;
    wdtest::RawInstance instance(raw);
    ASSERT_EQ(instance.SetupStatus, STATUS_SUCCESS);
    PWD pWd = instance.pWd;

    auto line = std::make_shared<GatedLine::State>();
    host::LinePd pd(std::make_unique<GatedLine>(line), Vt420());
    pd.SetLocks(pWd->pIoCritSec, pWd->pPdWdCritSec);
    pWd->pPdContext = pd.Context();
    pWd->pPdCall = host::LinePd::Call;
    pd.Start();
    WDCALLUP callUp{
        pWd,    nullptr, driverside::Free, driverside::Free, driverside::Input, driverside::Broken,
        nullptr};
    PDSETINFORMATION registration{PdClassCallUp, &callUp, sizeof callUp};
    {
        wdtest::Locks locks(pWd);
        ASSERT_EQ(host::LinePd::Call(pd.Context(), PD_SETINFORMATION, &registration),
                  STATUS_SUCCESS);
    }
    std::atomic<bool> fAppending{false};
    bool fKeyDuringAppend = false;
    driverside::gOnKey = [&] {
        fKeyDuringAppend = fAppending.load();
        line->Let(1000); // the terminal takes output again
    };
    driverside::gKeys.clear();

    // Three buffers' worth with two in the pool: the append waits for the PD.
    std::string text;
    for (int i = 0; text.size() < 700; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    std::thread terminal([&] {
        // The key comes once both buffers are with the PD and the driver waits.
        line->WaitFor([&] { return line->waiting > 0; });
        const auto deadline = std::chrono::steady_clock::now() + hosttest::kHang;
        while (pd.Statistics().WaitCount == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        line->Push("\x1c\x9c");
    });
    NTSTATUS status;
    {
        wdtest::Locks locks(pWd);
        fAppending = true;
        status = BufferAppend(pWd, (const UCHAR*)text.data(), (ULONG)text.size());
        fAppending = false;
        if (NT_SUCCESS(status))
            status = BufferPdWrite(pWd);
    }
    terminal.join();
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(fKeyDuringAppend) << "the key waited for the output";
    EXPECT_EQ(Printable(driverside::gKeys), Printable("\x1c\x9c"));
    EXPECT_GE(instance.Host.Statistics.OutBufWaitCount, 1u);

    // Everything reaches the line, in order, and every buffer comes back.
    ASSERT_TRUE(line->WaitFor([&] { return line->written.size() == text.size(); }));
    EXPECT_EQ(line->written, text);
    {
        wdtest::Locks locks(pWd);
        PDSETINFORMATION cancel{PdClassCancelWrite, nullptr, 0}, detach{PdClassDetach, nullptr, 0};
        EXPECT_EQ(host::LinePd::Call(pd.Context(), PD_SETINFORMATION, &cancel), STATUS_SUCCESS);
        EXPECT_EQ(host::LinePd::Call(pd.Context(), PD_SETINFORMATION, &detach), STATUS_SUCCESS);
        EXPECT_EQ(BufferOutCount(pWd), 0u);
    }
    pd.Stop();
    driverside::gOnKey = nullptr;
    EXPECT_EQ(assertions.Count(), 0u)
        << (assertions.Texts().empty() ? "" : assertions.Texts().front());
}

} // namespace

// A window larger than the page: margins around the page go ahead of the next
// driver write, once, and the window gets its margins back when the PD stops.
// A window no larger than the page gets none.
TEST(HostLinePd, AWindowLargerThanThePageIsConfinedToIt) {
    struct Case {
        unsigned windowColumns, windowRows;
        const char* prefix;
    } cases[] = {
        {100, 30, "\x1b[1;25r\x1b[?69h\x1b[1;80s"}, // taller and wider
        {80, 40, "\x1b[1;25r"},                     // taller only
        {120, 25, "\x1b[?69h\x1b[1;80s"},           // wider only
        {80, 25, ""},                               // the page itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.windowColumns) + "x" + std::to_string(c.windowRows));
        auto [line, far] = hosttest::SocketLine();
        ASSERT_TRUE(line);
        FakeDriver driver;
        host::LinePd pd(std::move(line), Vt420());
        pd.SetLocks(&driver.ioLock, &driver.pdWdLock);
        pd.Start();
        ASSERT_EQ(driver.Register(pd), STATUS_SUCCESS);
        pd.ConfineToPage(80, 25, c.windowColumns, c.windowRows);
        const std::string first = "\x1b[?3l", second = "x";
        ASSERT_EQ(driver.Write(pd, driver.Buffer(first)), STATUS_SUCCESS);
        ASSERT_EQ(driver.Write(pd, driver.Buffer(second)), STATUS_SUCCESS);
        std::string expected = std::string(c.prefix) + first + second;
        far->ReadAtLeast(expected.size());
        pd.Stop();
        if (*c.prefix)
            expected += "\x1b[r\x1b[?69l";
        EXPECT_EQ(Printable(far->ReadAtLeast(expected.size())), Printable(expected));
    }
}
