// Immediate and delayed flushes, the delay timer's busy references and the
// timer run, on the simulated clock.
#include "support/fixture.h"

#include "wd/common/buffer.h"
#include "wd/common/callup.h"
#include "wd/common/wdapi.h"

#include <atomic>
#include <random>
#include <thread>

using namespace wdtest;

namespace {

constexpr NTSTATUS kPdFailure = (NTSTATUS)0xC0000185L;

NTSTATUS Append(PWD pWd, std::string_view Bytes) {
    return BufferAppend(pWd, reinterpret_cast<const UCHAR*>(Bytes.data()), (ULONG)Bytes.size());
}

// The cursor already stands where the console wants it, so that flushes add
// no cursor sequence unless a test moves one of the two.
RawOptions Delayed(ULONG Delay) {
    RawOptions Options;
    Options.OutBufDelay = Delay;
    return Options;
}

// The instance's timer bookkeeping and the load record's busy count agree.
void ExpectArmed(RawInstance& I, LONG n) {
    EXPECT_EQ(I.pWd->OutBufTimerArmed, n);
    EXPECT_EQ(I.Host.Load.BusyCount, n);
}

} // namespace

// ---------------------------------------------------------------- immediate flush

TEST(Flush, RestoresTheCursorFirst) {
    struct Case {
        const char* Name;
        std::string Queued;
        ULONG CursorIndex, ConsoleCursorIndex;
        std::string Expected;
        size_t Writes;
    } const Cases[] = {
        {"empty, cursor in place", "", 165, 165, "", 0},
        {"empty, cursor elsewhere", "", 0, 165, "\x1b[3;6H", 1},
        {"bytes, cursor in place", "abc", 1919, 1919, "abc", 1},
        {"bytes, cursor elsewhere", "abc", 0, 1919, "abc\x1b[24;80H", 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        RawInstance I;
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, C.Queued), STATUS_SUCCESS);
        I.pWd->CursorIndex = C.CursorIndex;
        I.pWd->ConsoleCursorIndex = C.ConsoleCursorIndex;
        EXPECT_EQ(BufferFlush(I.pWd), STATUS_SUCCESS);
        EXPECT_BYTES(I.Written(), C.Expected);
        EXPECT_EQ(I.Pd.WriteCount(), C.Writes);
        EXPECT_EQ(I.pWd->CursorIndex, C.ConsoleCursorIndex);
    }
}

// The cursor sequence cannot be appended (no buffer comes back and the PD's
// wait fails): the flush fails with that status and writes nothing.
TEST(Flush, FailedCursorRestoreWritesNothing) {
    RawInstance I({.OutBufCount = 1, .fTakeCurrent = false});
    Locks Guard(I.pWd);
    POUTBUF pTaken;
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &pTaken), STATUS_SUCCESS);
    I.Pd.SetWaitRule(ScriptedPd::WaitRule::Fail, kPdFailure);
    I.pWd->ConsoleCursorIndex = 165;
    EXPECT_EQ(BufferFlush(I.pWd), kPdFailure);
    EXPECT_EQ(I.Pd.WriteCount(), 0u);
    BufferFree(I.pWd, pTaken);
}

// ---------------------------------------------------------------- the timer's bookkeeping

TEST(DelayedFlush, ZeroDelayFlushesAtOnceAndCounts) {
    RawInstance I(Delayed(0));
    Locks Guard(I.pWd);
    ASSERT_EQ(Append(I.pWd, "now"), STATUS_SUCCESS);
    EXPECT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
    EXPECT_BYTES(I.Written(), "now");
    EXPECT_EQ(I.Host.Statistics.DelayedFlushCount, 1u);
    ExpectArmed(I, 0);
}

// Two delayed flushes within the delay arm the timer once, and the flush
// comes one delay after the first.
TEST(DelayedFlush, SecondRequestKeepsTheFirstExpiry) {
    RawInstance I(Delayed(100));
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "one"), STATUS_SUCCESS);
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        ExpectArmed(I, 1);
    }
    rt::AdvanceClock(60);
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "two"), STATUS_SUCCESS);
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        ExpectArmed(I, 1);
    }
    EXPECT_EQ(I.Host.Statistics.DelayedFlushCount, 2u);
    rt::AdvanceClock(39);
    EXPECT_EQ(I.Pd.WriteCount(), 0u);
    rt::AdvanceClock(1);
    EXPECT_BYTES(I.Written(), "onetwo");
    EXPECT_EQ(I.Pd.WriteCount(), 1u);
    ExpectArmed(I, 0);
}

// A full buffer written while the flush is pending moves the expiry a whole
// delay on (the timer was pending: TimerStart reports true, n unchanged).
TEST(DelayedFlush, FullBufferWrittenMeanwhilePushesTheFlushBack) {
    RawInstance I(Delayed(100));
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "tail"), STATUS_SUCCESS);
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
    }
    rt::AdvanceClock(60);
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, std::string(252, 'f')), STATUS_SUCCESS); // fills the buffer
        EXPECT_EQ(I.Pd.WriteCount(), 1u);
        ASSERT_EQ(Append(I.pWd, "more"), STATUS_SUCCESS);
        ExpectArmed(I, 1);
    }
    rt::AdvanceClock(99);
    EXPECT_EQ(I.Pd.WriteCount(), 1u) << "the flush was moved to 160 ms";
    rt::AdvanceClock(1);
    EXPECT_BYTES(I.Written(), "tail" + std::string(252, 'f') + "more");
    ExpectArmed(I, 0);
}

// The expiry has passed and its run waits for the locks the host holds: a
// full buffer written now finds the timer idle and arms it anew with a busy
// reference of its own (n + 1); the waiting run's flush then cancels it.
TEST(DelayedFlush, WriteWhileTheRunWaitsForTheLocksArmsAnew) {
    RawInstance I(Delayed(100));
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "a"), STATUS_SUCCESS);
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        rt::AdvanceClock(100); // the run starts and blocks on the I/O lock
        ExpectArmed(I, 1);
        ASSERT_EQ(Append(I.pWd, std::string(255, 'b')), STATUS_SUCCESS);
        ExpectArmed(I, 2);
        ASSERT_EQ(Append(I.pWd, "c"), STATUS_SUCCESS);
    }
    rt::WaitForTimerProcedures(I.pWd);
    ExpectArmed(I, 0);
    EXPECT_BYTES(I.Written(), "a" + std::string(255, 'b') + "c");
    rt::AdvanceClock(1000);
    EXPECT_EQ(I.Pd.WriteCount(), 2u) << "the cancelled expiry never ran";
    ExpectArmed(I, 0);
}

TEST(DelayedFlush, FlushCancelsThePendingTimer) {
    RawInstance I(Delayed(100));
    Locks Guard(I.pWd);
    ASSERT_EQ(Append(I.pWd, "x"), STATUS_SUCCESS);
    ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
    ExpectArmed(I, 1);
    ASSERT_EQ(BufferFlush(I.pWd), STATUS_SUCCESS);
    ExpectArmed(I, 0);
    EXPECT_BYTES(I.Written(), "x");
    rt::AdvanceClock(1000);
    EXPECT_EQ(I.Pd.WriteCount(), 1u);
}

// The run has begun (it waits for the locks) when the host flushes: the
// cancel finds nothing pending and n stays; the flush's write then finds the
// timer idle with n > 0 and arms it anew (n + 1). The run afterwards sends
// only what was queued since, and its flush cancels the new expiry.
TEST(DelayedFlush, RunThatRacesACancel) {
    RawInstance I(Delayed(100));
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "x"), STATUS_SUCCESS);
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        rt::AdvanceClock(100);
        ASSERT_EQ(BufferFlush(I.pWd), STATUS_SUCCESS);
        ExpectArmed(I, 2);
        // Something queued after the flush is the run's to send.
        ASSERT_EQ(Append(I.pWd, "y"), STATUS_SUCCESS);
    }
    rt::WaitForTimerProcedures(I.pWd);
    ExpectArmed(I, 0);
    EXPECT_BYTES(I.Written(), "xy");
    EXPECT_EQ(I.Pd.WriteCount(), 2u);
    rt::AdvanceClock(1000);
    EXPECT_EQ(I.Pd.WriteCount(), 2u);
}

// The same race with nothing queued after the flush: the run finds an empty
// current buffer, writes nothing, and still gives its reference back.
TEST(DelayedFlush, RunThatRacesACancelWithNothingLeft) {
    RawInstance I(Delayed(100));
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        rt::AdvanceClock(100);
        ASSERT_EQ(BufferFlush(I.pWd), STATUS_SUCCESS); // nothing to write: no re-arm
        ExpectArmed(I, 1);
    }
    rt::WaitForTimerProcedures(I.pWd);
    ExpectArmed(I, 0);
    EXPECT_EQ(I.Pd.WriteCount(), 0u);
}

TEST(DelayedFlush, TeardownClosesThePendingTimer) {
    RawInstance I(Delayed(100));
    Locks Guard(I.pWd);
    ASSERT_EQ(Append(I.pWd, "x"), STATUS_SUCCESS);
    ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
    ExpectArmed(I, 1);
    BufferPoolFree(I.pWd);
    ExpectArmed(I, 0);
    EXPECT_EQ(I.pWd->hOutBufTimer, nullptr);
    rt::AdvanceClock(1000);
    EXPECT_EQ(I.Pd.WriteCount(), 0u);
}

// A rebuild closes the old timer; a run of it that has already begun still
// ends with its bookkeeping, and the new timer works.
TEST(DelayedFlush, RebuildWhileARunWaitsKeepsTheCountsRight) {
    RawInstance I(Delayed(100));
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "old"), STATUS_SUCCESS);
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        rt::AdvanceClock(100);
        ASSERT_EQ(BufferPoolAlloc(I.pWd, 6, 256), STATUS_SUCCESS);
        ExpectArmed(I, 1);
        ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &I.pWd->pOutBufCurrent), STATUS_SUCCESS);
        ASSERT_EQ(Append(I.pWd, "new"), STATUS_SUCCESS);
    }
    rt::WaitForTimerProcedures(I.pWd);
    ExpectArmed(I, 0);
    EXPECT_BYTES(I.Written(), "new") << "the old pool's bytes went with it";
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "later"), STATUS_SUCCESS);
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
    }
    rt::AdvanceClock(100);
    EXPECT_BYTES(I.Written(), "newlater");
    ExpectArmed(I, 0);
}

// ---------------------------------------------------------------- the timer run

// The run holds both locks while it flushes and gives everything back in the
// order the host expects.
TEST(TimerRun, FlushesUnderBothLocks) {
    RawInstance I(Delayed(50));
    DWORD WriterThread = 0;
    bool fBothHeld = false;
    I.Pd.OnWrite = [&](POUTBUF) {
        WriterThread = GetCurrentThreadId();
        fBothHeld = (DWORD)I.Host.IoCritSec.OwningThread == WriterThread &&
                    (DWORD)I.Host.PdWdCritSec.OwningThread == WriterThread;
    };
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "x"), STATUS_SUCCESS);
        I.pWd->ConsoleCursorIndex = 81;
        ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
    }
    AssertionWatch Watch;
    TraceCapture Trace(TRACE_LOCK);
    rt::AdvanceClock(50);
    EXPECT_BYTES(I.Written(), "x\x1b[2;2H");
    EXPECT_NE(WriterThread, GetCurrentThreadId());
    EXPECT_TRUE(fBothHeld);
    EXPECT_EQ(Trace.Lines(), (std::vector<std::string>{
                                 "LOCK:   pWd->pIoCritSec\n", "LOCK:   pWd->pPdWdCritSec\n",
                                 "UNLOCK: pWd->pIoCritSec\n", "UNLOCK: pWd->pPdWdCritSec\n"}));
    EXPECT_EQ(Watch.Count(), 0u);
    ExpectArmed(I, 0);
}

// A run after a close or a broken line, or with no current buffer, writes
// nothing and calls nothing: only the locks and the busy count move.
TEST(TimerRun, ClosedBrokenOrNothingToFlushOnlyDoesItsBookkeeping) {
    enum What { Close, Broken, NoBuffer };
    for (What W : {Close, Broken, NoBuffer}) {
        SCOPED_TRACE(W == Close ? "close" : W == Broken ? "broken line" : "no current buffer");
        RawInstance I(Delayed(100));
        {
            Locks Guard(I.pWd);
            ASSERT_EQ(Append(I.pWd, "x"), STATUS_SUCCESS);
            ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        }
        if (W == Broken) {
            PdWdLock Guard(I.pWd);
            WdBrokenProcedure(I.pWd);
        }
        TraceCapture Trace(TRACE_LOCK);
        {
            Locks Guard(I.pWd);
            rt::AdvanceClock(100); // the run begins and waits for the locks
            if (W == Close) {
                I.pWd->Flags &= ~(WDF_OPEN | WDF_CONNECTED);
                BufferPoolFree(I.pWd);
            }
            if (W == NoBuffer) {
                POUTBUF p = I.pWd->pOutBufCurrent;
                I.pWd->pOutBufCurrent = nullptr;
                BufferFree(I.pWd, p);
            }
            I.Pd.ClearRecord();
        }
        rt::WaitForTimerProcedures(I.pWd);
        EXPECT_EQ(I.Pd.Calls().size(), 0u);
        EXPECT_EQ(I.Host.BrokenCalls().size(), W == Broken ? 1u : 0u);
        ExpectArmed(I, 0);
        EXPECT_EQ(Trace.Lines(), (std::vector<std::string>{
                                     "LOCK:   pWd->pIoCritSec\n", "LOCK:   pWd->pPdWdCritSec\n",
                                     "UNLOCK: pWd->pPdWdCritSec\n", "UNLOCK: pWd->pIoCritSec\n"}));
    }
}

// A delayed flush that fails reports the line broken exactly once: on a
// failed PD$WRITE, on a failed cursor restore, and when the PD reports the
// line itself while the run waits for a buffer.
TEST(TimerRun, FailedFlushReportsTheLineBrokenOnce) {
    enum What { WriteFails, CursorFails, PdReportsFirst };
    for (What W : {WriteFails, CursorFails, PdReportsFirst}) {
        SCOPED_TRACE(W == WriteFails    ? "PD$WRITE fails"
                     : W == CursorFails ? "cursor restore fails"
                                        : "PD reports first");
        RawInstance I({.OutBufCount = 2, .OutBufDelay = 100});
        bool fReferenced = false;
        I.Host.OnBroken = [&](ULONG) { fReferenced = I.Host.Load.BusyCount > 0; };
        {
            Locks Guard(I.pWd);
            if (W == WriteFails) {
                ASSERT_EQ(Append(I.pWd, "lost"), STATUS_SUCCESS);
                I.Pd.FailCall(PD_WRITE, ScriptedPd::AnyClass, 1, kPdFailure);
            } else {
                // The cursor sequence overflows the current buffer and the
                // next buffer is held by the PD, which cannot give it back.
                I.Pd.HoldBuffers(true);
                ASSERT_EQ(Append(I.pWd, std::string(256 + 254, 'z')), STATUS_SUCCESS);
                I.pWd->ConsoleCursorIndex = 165;
                I.Pd.SetWaitRule(W == CursorFails ? ScriptedPd::WaitRule::Fail
                                                  : ScriptedPd::WaitRule::CantWait,
                                 kPdFailure);
            }
            ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
        }
        TraceCapture Trace(TRACE_ERROR);
        rt::AdvanceClock(100);
        if (W == PdReportsFirst) {
            ASSERT_TRUE(rt::WaitForSleepingThreads(1)); // the run sleeps for a buffer
            {
                PdWdLock Guard(I.pWd);
                WdBrokenProcedure(I.pWd);
            }
            rt::AdvanceClock(200);
        }
        rt::WaitForTimerProcedures(I.pWd);
        EXPECT_EQ(I.Host.BrokenCalls(), std::vector<ULONG>{0});
        EXPECT_FALSE(I.pWd->Flags & (WDF_OPEN | WDF_CONNECTED));
        const NTSTATUS Expected = W == PdReportsFirst ? STATUS_CTX_CLOSE_PENDING : kPdFailure;
        char Line[64];
        snprintf(Line, sizeof Line, "BufferTimer, Status=0x%x\n", (unsigned)Expected);
        EXPECT_EQ(Trace.Count(Line), 1u);
        if (W != PdReportsFirst) {
            EXPECT_TRUE(fReferenced) << "the run's busy reference is given back after the report";
        }
        ExpectArmed(I, 0);
    }
}

// ---------------------------------------------------------------- stress

namespace {

// A chunk that names its writer and its number, so that the stream can be
// taken apart again: "<w,n,len>" then len filler bytes derived from both.
std::string Chunk(unsigned Writer, unsigned Number, size_t Length) {
    std::string Bytes = "<" + std::to_string(Writer) + "," + std::to_string(Number) + "," +
                        std::to_string(Length) + ">";
    for (size_t i = 0; i < Length; i++)
        Bytes += (char)('a' + (Writer * 7 + Number + i) % 26);
    return Bytes;
}

// Checks that Stream is an interleaving of whole chunks, each writer's in
// order; returns the chunks found per writer.
std::vector<unsigned> ParseChunks(const std::string& Stream, unsigned Writers) {
    std::vector<unsigned> Next(Writers, 0);
    size_t At = 0;
    while (At < Stream.size()) {
        unsigned Writer, Number;
        size_t Length;
        int Used = 0;
        if (sscanf(Stream.c_str() + At, "<%u,%u,%zu>%n", &Writer, &Number, &Length, &Used) != 3 ||
            Writer >= Writers) {
            ADD_FAILURE() << "no chunk header at byte " << At << ": \""
                          << Printable(Stream.substr(At, 40)) << "\"";
            break;
        }
        EXPECT_EQ(Number, Next[Writer]) << "writer " << Writer << " lost or repeated a chunk";
        std::string Expected = Chunk(Writer, Number, Length);
        if (Stream.compare(At, Expected.size(), Expected) != 0) {
            ADD_FAILURE() << "chunk " << Writer << "," << Number << " damaged at byte " << At;
            break;
        }
        Next[Writer] = Number + 1;
        At += Expected.size();
    }
    return Next;
}

} // namespace

// Host threads append and flush (now and delayed) while the delay timer
// fires (a clock thread moves the simulated clock on, 1 ms at a time) and a
// PD thread hands buffers back and takes some for itself; at the end every
// byte arrived once, in order per writer, every buffer is back and the busy
// count is 0.
TEST(Stress, TimerFiresWhileHostsAppendAndThePdReturnsBuffers) {
    constexpr unsigned Writers = 3, Chunks = 1500;
    RawInstance I({.OutBufCount = 4, .OutBufLength = 512, .OutBufDelay = 1});
    I.Pd.HoldBuffers(true);
    std::atomic<bool> fStop{false};
    std::atomic<unsigned> PdTakes{0};
    std::thread Clock([&] {
        while (!fStop.load())
            rt::AdvanceClock(1);
    });

    std::thread Pd([&] {
        unsigned Round = 0;
        while (!fStop.load()) {
            I.Pd.ReturnOldest();
            if (++Round % 16 == 0) {
                // The PD's own sending: a control buffer, given back at once.
                PdWdLock Guard(I.pWd);
                POUTBUF p = nullptr;
                if (NT_SUCCESS(BufferAlloc(I.pWd, 0, 1, &p))) {
                    PdTakes++;
                    BufferFree(I.pWd, p);
                }
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> Hosts;
    for (unsigned w = 0; w < Writers; w++)
        Hosts.emplace_back([&, w] {
            std::mt19937 Random(w + 1);
            for (unsigned n = 0; n < Chunks; n++) {
                std::string Bytes =
                    Chunk(w, n, Random() % 5 == 0 ? Random() % 1500 : Random() % 60);
                Locks Guard(I.pWd);
                ASSERT_EQ(BufferAppend(I.pWd, reinterpret_cast<const UCHAR*>(Bytes.data()),
                                       (ULONG)Bytes.size()),
                          STATUS_SUCCESS);
                unsigned What = Random() % 8;
                if (What == 0) {
                    ASSERT_EQ(BufferFlush(I.pWd), STATUS_SUCCESS);
                } else if (What < 6) {
                    ASSERT_EQ(BufferDelayedFlush(I.pWd), STATUS_SUCCESS);
                }
            }
        });
    for (std::thread& t : Hosts)
        t.join();
    fStop = true;
    Pd.join();
    Clock.join();
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(BufferFlush(I.pWd), STATUS_SUCCESS);
    }
    I.Pd.ReturnHeld();
    // The last flush may have found a timer run already under way (its
    // cancel fails) and so armed the timer anew after its write: that expiry
    // only comes if the clock moves on, as it would for a real host.
    for (int Step = 0; Step < 1000; Step++) {
        {
            Locks Guard(I.pWd);
            if (I.pWd->OutBufTimerArmed == 0)
                break;
        }
        rt::AdvanceClock(1);
    }
    ASSERT_TRUE(I.Host.WaitForIdle());
    rt::WaitForTimerProcedures(I.pWd);
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(I.pWd->OutBufAvailCount + (I.pWd->pOutBufCurrent ? 1 : 0), 4);
        EXPECT_EQ(I.pWd->OutBufTimerArmed, 0);
        EXPECT_EQ(I.Host.Load.BusyCount, 0);
        EXPECT_EQ(I.Host.Statistics.OutByteCount, I.Written().size());
    }
    std::vector<unsigned> Found = ParseChunks(I.Written(), Writers);
    for (unsigned w = 0; w < Writers; w++)
        EXPECT_EQ(Found[w], Chunks) << "writer " << w;
}

// The host's teardown rule, with a timer run racing it: the run may have
// begun, be waiting for the locks, or be pending when the close comes; the
// host then waits for the busy count, takes both locks once more, unloads,
// and frees its locks only once no timer procedure of the instance runs. No
// run may touch the instance after it gave its reference back.
TEST(Stress, TeardownWhileTimerRunsAreUnderWay) {
    SimulatedClock Clock;
    for (int Round = 0; Round < 1000; Round++) {
        FakeHost Host;
        ScriptedPd Pd;
        ASSERT_EQ(WdLoad(&Host.Load), STATUS_SUCCESS);
        PWD pWd = static_cast<PWD>(Host.Load.pWd);
        pWd->OutBufFreeList.Flink = pWd->OutBufFreeList.Blink = &pWd->OutBufFreeList;
        pWd->pIoCritSec = &Host.IoCritSec;
        pWd->pPdWdCritSec = &Host.PdWdCritSec;
        pWd->pStatus = &Host.Statistics;
        pWd->pPdContext = &Pd;
        pWd->pPdCall = ScriptedPd::Call;
        pWd->OutBufDelay = 1;
        Pd.Attach(pWd, &Host.PdWdCritSec);
        {
            Locks Guard(pWd);
            ASSERT_EQ(BufferPoolAlloc(pWd, 2, 256), STATUS_SUCCESS);
            pWd->Flags |= WDF_OPEN;
            ASSERT_EQ(BufferAppendRepeat(pWd, 'x', 10), STATUS_SUCCESS);
            ASSERT_EQ(BufferDelayedFlush(pWd), STATUS_SUCCESS);
        }
        // 0: the run has begun and waits for the locks when the close comes;
        // 1: the clock moves on while the host closes; 2: still pending.
        std::thread Advance;
        {
            Locks Guard(pWd);
            if (Round % 3 == 0)
                rt::AdvanceClock(1);
            if (Round % 3 == 1)
                Advance = std::thread([] { rt::AdvanceClock(1); });
            // The close: the pool goes with its timer.
            pWd->Flags &= ~WDF_OPEN;
            BufferPoolFree(pWd);
        }
        ASSERT_TRUE(Host.WaitForIdle());
        { Locks Guard(&Host.IoCritSec, &Host.PdWdCritSec); }
        ASSERT_EQ(WdUnload(&Host.Load), STATUS_SUCCESS);
        rt::WaitForTimerProcedures(pWd);
        if (Advance.joinable())
            Advance.join();
    }
}

// ---------------------------------------------------------------- no allocation on the output path

namespace {

// Appends, runs, full buffers, cursor moves, immediate and delayed flushes,
// timer runs and waits for a buffer the PD holds.
void ExerciseOutputPath(PWD pWd, ScriptedPd& Pd) {
    const std::string Long(5000, 'L');
    for (int Round = 0; Round < 20; Round++) {
        {
            Locks Guard(pWd);
            ASSERT_EQ(Append(pWd, "short"), STATUS_SUCCESS);
            ASSERT_EQ(Append(pWd, Long), STATUS_SUCCESS);
            ASSERT_EQ(BufferAppendRepeat(pWd, ' ', 3000), STATUS_SUCCESS);
            pWd->ConsoleCursorIndex = (ULONG)Round * 7;
            ASSERT_EQ(BufferDelayedFlush(pWd), STATUS_SUCCESS);
            ASSERT_EQ(Append(pWd, "more"), STATUS_SUCCESS);
            if (Round % 2) {
                ASSERT_EQ(BufferFlush(pWd), STATUS_SUCCESS);
            }
        }
        rt::AdvanceClock(pWd->OutBufDelay);
        Pd.ReturnHeld();
    }
}

} // namespace

TEST(NoAllocation, OutputPathOfARawInstance) {
    RawInstance I({.OutBufCount = 3, .OutBufLength = 1024, .OutBufDelay = 20});
    I.Pd.HoldBuffers(true);          // takers wait; the PD's wait hands the buffers back
    ExerciseOutputPath(I.pWd, I.Pd); // warms up whatever the runtime sets up lazily
    const size_t Calls = rt::AllocationCalls();
    ExerciseOutputPath(I.pWd, I.Pd);
    EXPECT_EQ(rt::AllocationCalls(), Calls);
    EXPECT_GT(I.Pd.WriteCount(), 0u);
}

TEST(NoAllocation, OutputPathAfterWdOpen) {
    Session S({.OutBufCount = 3, .OutBufLength = 1024, .OutBufDelay = 20});
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    NTSTATUS Status = S.Open();
    if (Status == STATUS_NOT_SUPPORTED)
        GTEST_SKIP() << "WdOpen cannot open yet (a part it needs answers not supported)";
    ASSERT_EQ(Status, STATUS_SUCCESS);
    S.pWd->Flags |= WDF_CONNECTED; // the output path itself, without a connect
    S.Pd.HoldBuffers(true);
    ExerciseOutputPath(S.pWd, S.Pd);
    const size_t Calls = rt::AllocationCalls();
    ExerciseOutputPath(S.pWd, S.Pd);
    EXPECT_EQ(rt::AllocationCalls(), Calls);
}
