// The output buffer pool and the output stream, driven through the real
// driver code on a hand-wired instance.
#include "support/fixture.h"

#include "wd/common/buffer.h"
#include "wd/common/callup.h"

#include <algorithm>
#include <random>
#include <thread>

using namespace wdtest;

namespace {

// The PD's status is expected back unchanged from the driver, and the trace checks below look for
// it printed as 0xc0000185.
constexpr NTSTATUS kPdFailure = (NTSTATUS)0xC0000185L; // a device I/O error from the PD

// Follows Flink from the list head until it comes round to the head again, so an empty pool gives
// an empty vector. The cast from link to buffer holds only while Links is the first member of the
// buffer record. The result is in hand-out order, the front being the next buffer BufferAlloc
// takes.
std::vector<POUTBUF> FreeList(PWD pWd) {
    std::vector<POUTBUF> List;
    for (PLIST_ENTRY p = pWd->OutBufFreeList.Flink; p != &pWd->OutBufFreeList; p = p->Flink)
        List.push_back(reinterpret_cast<POUTBUF>(p));
    return List;
}

// The bytes depend only on Length and Seed, so a failing run repeats exactly. Zero bytes can
// occur, which is why the callers pass the length along and never treat the result as a C string.
std::string Pattern(size_t Length, unsigned Seed) {
    std::mt19937 Random(Seed);
    std::string Bytes(Length, '\0');
    for (char& c : Bytes)
        c = (char)(Random() & 0xFF);
    return Bytes;
}

// The length comes from the view, so patterns holding zero bytes go through whole.
NTSTATUS Append(PWD pWd, std::string_view Bytes) {
    return BufferAppend(pWd, reinterpret_cast<const UCHAR*>(Bytes.data()), (ULONG)Bytes.size());
}

// Reads from pData, which lies past the header room, and not from pBuffer. The result is empty
// both without a current buffer and with one that holds no bytes; tests that care about the
// difference look at pOutBufCurrent itself.
std::string Current(PWD pWd) {
    POUTBUF p = pWd->pOutBufCurrent;
    return p ? std::string(reinterpret_cast<const char*>(p->pData), p->ByteCount) : std::string();
}

// Gives one entry per PD_WRITE in call order, which shows where the buffer boundaries fell; the
// joined bytes of Written() can't show that.
std::vector<size_t> WriteSizes(const ScriptedPd& Pd) {
    std::vector<size_t> Sizes;
    for (const PdCall& Call : Pd.Calls())
        if (Call.Index == PD_WRITE)
            Sizes.push_back(Call.Payload.size());
    return Sizes;
}

} // namespace

// ---------------------------------------------------------------- building

TEST(BufferPool, BuildLeavesEveryBufferFreeAndOneTraceLine) {
    // With fTakeCurrent off no buffer is out after setup. The pool starts with 2 buffers, so the
    // call below replaces an existing pool with one of other sizes.
    RawInstance I({.OutBufCount = 2, .OutBufParamLength = 24, .fTakeCurrent = false});
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    Locks Guard(I.pWd);
    // Started after the setup, so the single line expected below belongs to the second build alone
    // and the teardown of the first pool adds none.
    TraceCapture Trace(TRACE_BUFFER);

    ASSERT_EQ(BufferPoolAlloc(I.pWd, 5, 300), STATUS_SUCCESS);
    EXPECT_EQ(Trace.Lines(), std::vector<std::string>{"BufferPoolAlloc: count 5, length 300\n"});
    EXPECT_EQ(I.pWd->OutBufCount, 5u);
    EXPECT_EQ(I.pWd->OutBufLength, 300u);
    EXPECT_EQ(I.pWd->OutBufAvailCount, 5);
    EXPECT_EQ(I.pWd->pOutBufCurrent, nullptr);
    EXPECT_NE(I.pWd->hOutBufTimer, nullptr);
    auto List = FreeList(I.pWd);
    ASSERT_EQ(List.size(), 5u);
    for (POUTBUF p : List) {
        EXPECT_NE(p->pBuffer, nullptr);
        EXPECT_NE(p->pParam, nullptr);
        EXPECT_NE(p->hEvent, nullptr);
        // A timeout of 0 only polls: WAIT_TIMEOUT means that the event is not signalled.
        EXPECT_EQ(WaitForSingleObject(p->hEvent, 0), WAIT_TIMEOUT) << "created signalled";
        EXPECT_EQ(p->RefCount, 0);
        EXPECT_EQ(p->BufferFlags, 0u);
        EXPECT_EQ(p->PdReserved0, 0u);
        EXPECT_EQ(p->PdReserved1[0], 0u);
        EXPECT_EQ(p->PdReserved1[1], 0u);
    }
}

TEST(BufferPool, SameSizesKeepPoolAndQueuedBytes) {
    RawInstance I({.OutBufCount = 3, .OutBufLength = 512});
    Locks Guard(I.pWd);
    ASSERT_EQ(Append(I.pWd, "queued"), STATUS_SUCCESS);
    POUTBUF pCurrent = I.pWd->pOutBufCurrent;
    HANDLE hTimer = I.pWd->hOutBufTimer;
    // Counts calls, not live blocks: a pool freed and built again at the same size would leave the
    // live count equal but raise this one.
    size_t Calls = rt::AllocationCalls();
    TraceCapture Trace(~0u);

    EXPECT_EQ(BufferPoolAlloc(I.pWd, 3, 512), STATUS_SUCCESS);
    EXPECT_TRUE(Trace.Lines().empty());
    EXPECT_EQ(rt::AllocationCalls(), Calls);
    EXPECT_EQ(I.pWd->pOutBufCurrent, pCurrent);
    EXPECT_EQ(I.pWd->hOutBufTimer, hTimer);
    EXPECT_BYTES(Current(I.pWd), "queued");
}

TEST(BufferPool, RebuildWithOtherCountDropsQueuedBytesAndKeepsReserve) {
    RawInstance I({.OutBufCount = 3});
    Locks Guard(I.pWd);
    // The third argument of BufferAlloc marks a control request and the second allows waiting.
    // This one may not wait, and the full pool serves it at once.
    POUTBUF pControl = nullptr;
    ASSERT_EQ(BufferAlloc(I.pWd, 0, 1, &pControl), STATUS_SUCCESS);
    EXPECT_EQ(I.pWd->OutBufReserve, 2) << "a control request served at once still sets it";
    // Has to come back before the rebuild, because a pool torn down with a buffer still out
    // asserts and counts that buffer as an orphan.
    BufferFree(I.pWd, pControl);

    ASSERT_EQ(BufferPoolAlloc(I.pWd, 6, 256), STATUS_SUCCESS);
    EXPECT_EQ(I.pWd->OutBufCount, 6u);
    EXPECT_EQ(I.pWd->OutBufAvailCount, 6);
    EXPECT_EQ(I.pWd->pOutBufCurrent, nullptr);
    // The reserve belongs to the instance and not to a pool, so neither the rebuild nor the
    // teardown below resets it.
    EXPECT_EQ(I.pWd->OutBufReserve, 2);
    BufferPoolFree(I.pWd);
    EXPECT_EQ(I.pWd->OutBufReserve, 2);
}

// Every allocation and every event creation of a build, failed in turn: the
// failing status comes back and the pool is left empty with nothing leaked.
TEST(BufferPool, FailureAtEachStepOfABuildLeavesAnEmptyPool) {
    RawInstance I({.OutBufParamLength = 16, .fTakeCurrent = false});
    Locks Guard(I.pWd);
    // The setup's pool goes first, so that the two counts below describe an instance with no pool.
    // Every failed build has to come back to exactly these numbers.
    BufferPoolFree(I.pWd);
    const size_t Live = rt::LiveBlocks();
    const size_t Events = rt::LiveEvents();
    constexpr ULONG Count = 3;

    // One injected failure: fEvent chooses between event creation and allocation, and Nth counts
    // from 1 within that kind.
    struct Step {
        bool fEvent;
        unsigned Nth;
        NTSTATUS Expected;
    };
    // For 3 buffers this makes 1 + 3 * 3 = 10 allocation failures and 3 event failures. Allocation
    // 1 is the timer, 2 to 4 belong to the first buffer, so allocation 6 fails the data area of
    // the second one.
    std::vector<Step> Steps;
    // The timer, then per buffer: the record, its data area, its parameter block.
    for (unsigned Nth = 1; Nth <= 1 + 3 * Count; Nth++)
        Steps.push_back({false, Nth, STATUS_NO_MEMORY});
    constexpr NTSTATUS kEventStatus = (NTSTATUS)0xC000012DL; // as left by the failed creation
    for (unsigned Nth = 1; Nth <= Count; Nth++)
        Steps.push_back({true, Nth, kEventStatus});

    for (const Step& S : Steps) {
        SCOPED_TRACE((S.fEvent ? "event " : "allocation ") + std::to_string(S.Nth));
        if (S.fEvent)
            rt::FailEventCreationAfter(S.Nth, kEventStatus);
        else
            rt::FailAllocationAfter(S.Nth);
        NTSTATUS Status = BufferPoolAlloc(I.pWd, Count, 256);
        // Passing 0 disarms the injection, so that nothing after the build under test, such as the
        // checks or the next step, can run into it.
        rt::FailAllocationAfter(0);
        rt::FailEventCreationAfter(0);
        EXPECT_EQ(Status, S.Expected);
        // Count and length must both be back at 0. A build asked for the sizes already recorded
        // keeps the pool as it is, so sizes left over from a failure could make the retry with the
        // same numbers do nothing.
        EXPECT_EQ(I.pWd->OutBufCount, 0u);
        EXPECT_EQ(I.pWd->OutBufLength, 0u);
        EXPECT_EQ(I.pWd->OutBufAvailCount, 0);
        EXPECT_EQ(I.pWd->hOutBufTimer, nullptr);
        EXPECT_TRUE(FreeList(I.pWd).empty());
        EXPECT_EQ(rt::LiveBlocks(), Live);
        EXPECT_EQ(rt::LiveEvents(), Events);
    }
    // Nothing was left half-built: a build without failures still works.
    ASSERT_EQ(BufferPoolAlloc(I.pWd, Count, 256), STATUS_SUCCESS);
    EXPECT_EQ(FreeList(I.pWd).size(), Count);
}

// Header and trailer room must leave at least one payload byte.
TEST(BufferPool, PayloadRoomIsChecked) {
    // MaxByteCount is the length less both rooms: 256 - 16 - 8 = 232, and 256 - 200 - 55 = 1 is
    // the smallest that passes, while 200 + 56 leaves 0 and is refused. In the last case a 32-bit
    // sum of the rooms would be 1 and seem to leave 255 bytes.
    struct Case {
        ULONG Header, Trailer, Length;
        NTSTATUS Expected;
        ULONG MaxByteCount;
    } const Cases[] = {
        {0, 0, 256, STATUS_SUCCESS, 256},
        {16, 8, 256, STATUS_SUCCESS, 232},
        {200, 55, 256, STATUS_SUCCESS, 1},
        {200, 56, 256, STATUS_INVALID_PARAMETER, 0},
        {256, 0, 256, STATUS_INVALID_PARAMETER, 0},
        {0, 300, 256, STATUS_INVALID_PARAMETER, 0},
        {0xFFFFFFFFu, 2, 256, STATUS_INVALID_PARAMETER, 0}, // would wrap in 32 bits
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE("header " + std::to_string(C.Header) + " trailer " +
                     std::to_string(C.Trailer));
        // The old pool differs from the requested one in count and length, so the call below can't
        // end early as a request for unchanged sizes.
        RawInstance I({.OutBufCount = 2, .OutBufLength = 512});
        Locks Guard(I.pWd);
        ASSERT_EQ(Append(I.pWd, "kept"), STATUS_SUCCESS);
        POUTBUF pOld = I.pWd->pOutBufCurrent;
        // The build reads both rooms from the instance, so they are changed behind the existing
        // pool's back, just before the call.
        I.pWd->OutBufHeader = C.Header;
        I.pWd->OutBufTrailer = C.Trailer;

        EXPECT_EQ(BufferPoolAlloc(I.pWd, 3, C.Length), C.Expected);
        // The room check has to come before the teardown: a refused request leaves the old pool,
        // its current buffer and the queued bytes usable.
        if (C.Expected != STATUS_SUCCESS) {
            // Nothing was torn down.
            EXPECT_EQ(I.pWd->OutBufCount, 2u);
            EXPECT_EQ(I.pWd->OutBufLength, 512u);
            EXPECT_EQ(I.pWd->pOutBufCurrent, pOld);
            EXPECT_BYTES(Current(I.pWd), "kept");
            // The old pool stays in place until the instance goes, so the rooms return to the
            // values its buffers were set up with.
            I.pWd->OutBufHeader = I.pWd->OutBufTrailer = 0;
            continue;
        }
        POUTBUF p = nullptr;
        ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &p), STATUS_SUCCESS);
        // The room is worked out when a buffer is taken, so one has to be taken to see it.
        EXPECT_EQ(p->MaxByteCount, C.MaxByteCount);
        EXPECT_EQ(p->pData, p->pBuffer + C.Header);
        BufferFree(I.pWd, p);
    }
}

TEST(BufferPool, OneBytePayloadStillCarriesEveryByte) {
    // With 256-byte buffers this leaves 256 - 200 - 55 = 1 payload byte, so each byte appended
    // fills a buffer and is written at once.
    RawInstance I({.OutBufCount = 2, .OutBufHeader = 200, .OutBufTrailer = 55});
    Locks Guard(I.pWd);
    ASSERT_EQ(Append(I.pWd, "\x1b[3;6H"), STATUS_SUCCESS);
    EXPECT_BYTES(I.Written(), "\x1b[3;6H");
    // The parentheses matter: this is six elements of value 1, one write for each byte of the
    // sequence, where braces would give the two elements 6 and 1.
    EXPECT_EQ(WriteSizes(I.Pd), (std::vector<size_t>(6, 1)));
}

TEST(BufferPool, CountZeroBuildsAPoolThatFailsAtOnce) {
    // Has to exist before the instance, because the assertion is raised while the setup builds the
    // pool.
    AssertionWatch Watch;
    RawInstance I({.OutBufCount = 0, .fTakeCurrent = false});
    EXPECT_EQ(I.SetupStatus, STATUS_SUCCESS);
    EXPECT_EQ(Watch.Texts(), std::vector<std::string>{"Count > 0"});
    Locks Guard(I.pWd);
    // A non-null start value shows that a failing BufferAlloc clears the caller's pointer itself.
    // The other failure tests use the same trick.
    POUTBUF p = reinterpret_cast<POUTBUF>(1);
    // Waiting is allowed here, yet no buffer could ever come back to a pool of none, so the
    // request fails with its own status and without asking the PD.
    EXPECT_EQ(BufferAlloc(I.pWd, 1, 0, &p), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(I.Pd.CallCount(PD_SETINFORMATION, PdClassWaitOutBuf), 0u) << "it must not wait";
}

TEST(BufferPool, TornDownPoolFailsAtOnceInsteadOfWaiting) {
    RawInstance I;
    Locks Guard(I.pWd);
    BufferPoolFree(I.pWd);
    // Neither a control request nor an ordinary one may wait on a pool that is gone.
    for (ULONG fControl : {0u, 1u}) {
        POUTBUF p = reinterpret_cast<POUTBUF>(1);
        EXPECT_EQ(BufferAlloc(I.pWd, 1, fControl, &p), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(I.Pd.Calls().size(), 0u);
    // This failure is not counted as a wait, unlike a request that finds an existing pool with
    // nothing to take.
    EXPECT_EQ(I.Host.Statistics.OutBufWaitCount, 0u);
}

// ---------------------------------------------------------------- taking and returning

// How many buffers a run of non-waiting requests gets from a full pool.
TEST(BufferPool, ReserveRule) {
    // With 4 buffers and the reserve set, an ordinary request takes at 4 and at 3 free and is
    // refused at 2, so 2 are served. With 2 buffers it takes at 2 and is refused at 1: the reserve
    // of 2 acts as at most Count - 1, which also lets a pool of 1 serve its only buffer.
    struct Case {
        ULONG Count;
        bool fControlSeen;
        ULONG fControl;
        unsigned Served;
    } const Cases[] = {
        {4, false, 0, 4},                  // before any control request the last buffer goes too
        {4, true, 0, 2},                   // afterwards only while 3 or more are free
        {4, true, 1, 4},                   // a control request takes while 1 or more is free
        {3, true, 0, 1},  {2, true, 0, 1}, // the reserve never takes the whole pool
        {1, true, 0, 1},  {1, true, 1, 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE("count " + std::to_string(C.Count) + (C.fControlSeen ? " after control" : "") +
                     (C.fControl ? ", control" : ""));
        RawInstance I({.OutBufCount = C.Count, .fTakeCurrent = false});
        Locks Guard(I.pWd);
        // One control request, taken and given back, leaves the pool full but the reserve set,
        // which is all that separates the cases before and after control.
        if (C.fControlSeen) {
            POUTBUF p = nullptr;
            ASSERT_EQ(BufferAlloc(I.pWd, 0, 1, &p), STATUS_SUCCESS);
            BufferFree(I.pWd, p);
        }
        std::vector<POUTBUF> Taken;
        NTSTATUS Status;
        for (;;) {
            POUTBUF p = reinterpret_cast<POUTBUF>(1);
            Status = BufferAlloc(I.pWd, 0, C.fControl, &p);
            if (!NT_SUCCESS(Status)) {
                EXPECT_EQ(p, nullptr);
                break;
            }
            Taken.push_back(p);
            // Ends the loop if the pool hands out more buffers than it has; without this a request
            // that never fails would keep the test running.
            ASSERT_LE(Taken.size(), C.Count);
        }
        EXPECT_EQ(Status, STATUS_IO_TIMEOUT);
        EXPECT_EQ(Taken.size(), C.Served);
        // The one refused request at the end counts as a wait although it was not allowed to wait.
        EXPECT_EQ(I.Host.Statistics.OutBufWaitCount, 1u);
        EXPECT_EQ(I.Pd.Calls().size(), 0u) << "no wait was asked for";
        // Buffers still out when the pool is torn down would be reported as held by the PD.
        for (POUTBUF p : Taken)
            BufferFree(I.pWd, p);
    }
}

TEST(BufferPool, TakeSetsTheBufferUpAndHandsOutInReturnOrder) {
    RawInstance I({.OutBufCount = 4,
                   .OutBufHeader = 10,
                   .OutBufTrailer = 6,
                   .OutBufParamLength = 12,
                   .fTakeCurrent = false});
    Locks Guard(I.pWd);
    POUTBUF a, b, c, d;
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &a), STATUS_SUCCESS);
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &b), STATUS_SUCCESS);
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &c), STATUS_SUCCESS);
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &d), STATUS_SUCCESS);
    for (POUTBUF p : {a, b, c, d}) {
        // Links that point at the buffer itself are the mark of a taken buffer, by which
        // BufferFree tells a first return from a second.
        EXPECT_EQ(p->Links.Flink, &p->Links);
        EXPECT_EQ(p->Links.Blink, &p->Links);
        // Fills the whole data area, header and trailer room included, so that the 0xCC check
        // below covers all 256 bytes and not just the 240 of payload.
        memset(p->pBuffer, 'x', 256);
        memset(p->pParam, 'y', 12);
    }
    // The order differs from the order of taking, so the list check below tells a queue from a
    // stack: a return goes to the tail and a take comes from the head.
    for (POUTBUF p : {c, a, d, b})
        BufferFree(I.pWd, p);
    for (POUTBUF p : {c, a, d, b}) {
        for (ULONG i = 0; i < 256; i++)
            ASSERT_EQ(p->pBuffer[i], 0xCC) << "data byte " << i;
        for (ULONG i = 0; i < 12; i++)
            ASSERT_EQ(static_cast<PUCHAR>(p->pParam)[i], 0xCC) << "parameter byte " << i;
    }
    EXPECT_EQ(FreeList(I.pWd), (std::vector<POUTBUF>{c, a, d, b}));

    // The flags of every take: the taker's two bits, the PD's 0x4 cleared and
    // 0x8 set, everything above left alone.
    struct Flags {
        // Worked through: 0x07 taken with wait only keeps 0x1, loses 0x2 and 0x4 and gains 0x8,
        // giving 0x09. 0xF5 taken with control only loses 0x1 and 0x4 and gains 0x2 and 0x8,
        // giving 0xFA. In 0x104 the bit 0x100 survives, giving 0x10B.
        ULONG fWait, fControl, Before, After;
    } const Table[] = {
        {0, 0, 0x00, 0x08},
        {1, 0, 0x07, 0x09},
        {0, 1, 0xF5, 0xFA},
        {1, 1, 0x104, 0x10B},
    };
    for (const Flags& F : Table) {
        // The front buffer is the next to be taken, so stale flags, reference count and byte count
        // can be planted in it to prove that the take resets them.
        POUTBUF pNext = FreeList(I.pWd).front();
        pNext->BufferFlags = F.Before;
        pNext->RefCount = 7;
        pNext->ByteCount = 99;
        POUTBUF p = nullptr;
        ASSERT_EQ(BufferAlloc(I.pWd, F.fWait, F.fControl, &p), STATUS_SUCCESS);
        ASSERT_EQ(p, pNext);
        EXPECT_EQ(p->BufferFlags, F.After) << "wait " << F.fWait << " ctl " << F.fControl;
        EXPECT_EQ(p->RefCount, 0);
        EXPECT_EQ(p->ByteCount, 0u);
        EXPECT_EQ(p->MaxByteCount, 240u);
        EXPECT_EQ(p->pData, p->pBuffer + 10);
        BufferFree(I.pWd, p);
    }
}

TEST(BufferPool, FreeOfNullDoesNothing) {
    RawInstance I;
    Locks Guard(I.pWd);
    TraceCapture Trace(~0u);
    LONG Avail = I.pWd->OutBufAvailCount;
    BufferFree(I.pWd, nullptr);
    EXPECT_EQ(I.pWd->OutBufAvailCount, Avail);
    EXPECT_TRUE(Trace.Lines().empty());
}

// A buffer returned twice goes on the free list once: with a pool of one,
// the lone free buffer's links both point at the list head, so only links
// that point at the buffer itself mark it as taken.
TEST(BufferPool, SecondReturnOfABufferIsReportedAndRefused) {
    for (ULONG Count : {1u, 3u}) {
        SCOPED_TRACE("pool of " + std::to_string(Count));
        RawInstance I({.OutBufCount = Count, .fTakeCurrent = false});
        Locks Guard(I.pWd);
        POUTBUF a = nullptr;
        ASSERT_EQ(BufferAlloc(I.pWd, 0, 0, &a), STATUS_SUCCESS);
        AssertionWatch Watch;
        TraceCapture Trace(TRACE_ERROR);

        BufferFree(I.pWd, a);
        // By now the links of a point into the free list and no longer at a, so this return is
        // refused. Linking it again would corrupt the list and raise the available count above the
        // pool size.
        BufferFree(I.pWd, a);

        EXPECT_EQ(Watch.Count(), 1u);
        EXPECT_EQ(Trace.CountContaining("is free already"), 1u);
        EXPECT_EQ(I.pWd->OutBufAvailCount, (LONG)Count);
        EXPECT_EQ(FreeList(I.pWd).size(), Count);
        // Draining the pool shows that the list itself is sound: exactly Count takes succeed and
        // one more times out, where a list with a double entry would go on handing out buffers.
        std::vector<POUTBUF> Taken;
        for (ULONG i = 0; i < Count; i++) {
            POUTBUF p = nullptr;
            ASSERT_EQ(BufferAlloc(I.pWd, 0, 0, &p), STATUS_SUCCESS);
            Taken.push_back(p);
        }
        POUTBUF Extra = reinterpret_cast<POUTBUF>(1);
        EXPECT_EQ(BufferAlloc(I.pWd, 0, 0, &Extra), STATUS_IO_TIMEOUT);
        EXPECT_EQ(Extra, nullptr);
        // std::unique only finds equal neighbours, so the pointers have to be sorted first.
        std::sort(Taken.begin(), Taken.end());
        EXPECT_EQ(std::unique(Taken.begin(), Taken.end()), Taken.end())
            << "a buffer handed out twice";
        for (POUTBUF p : Taken)
            BufferFree(I.pWd, p);
    }
}

// ---------------------------------------------------------------- waiting for a buffer

// Every check that finds nothing takeable counts once and asks the PD to
// wait once more; the first check after a buffer is back takes it.
TEST(BufferWait, EachFailedCheckCountsAndAsksThePdAgain) {
    RawInstance I({.OutBufCount = 2, .fTakeCurrent = false});
    Locks Guard(I.pWd);
    POUTBUF a, b;
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &a), STATUS_SUCCESS);
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &b), STATUS_SUCCESS);
    int Waits = 0;
    // Runs inside BufferAlloc, on the same thread and with the locks held. Checks 1 to 3 fail and
    // each asks the PD; the third call returns b, so check 4 succeeds. As a is still out, only b
    // can come back.
    I.Pd.OnWait = [&] {
        if (++Waits == 3)
            BufferFree(I.pWd, b);
        return STATUS_SUCCESS;
    };
    POUTBUF p = nullptr;
    EXPECT_EQ(BufferAlloc(I.pWd, 1, 0, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, b);
    EXPECT_EQ(Waits, 3);
    EXPECT_EQ(I.Host.Statistics.OutBufWaitCount, 3u);
    for (const PdCall& Call : I.Pd.Calls()) {
        EXPECT_EQ(Call.Index, PD_SETINFORMATION);
        EXPECT_EQ(Call.Class, PdClassWaitOutBuf);
        EXPECT_EQ(Call.pData, nullptr);
        EXPECT_EQ(Call.Length, 0u);
    }
    BufferFree(I.pWd, a);
    BufferFree(I.pWd, p);
}

TEST(BufferWait, PdFailureEndsTheWait) {
    RawInstance I({.OutBufCount = 1, .fTakeCurrent = false});
    Locks Guard(I.pWd);
    POUTBUF a;
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &a), STATUS_SUCCESS);
    // The PD answers the wait with an error; BufferAlloc hands on that status after a single try.
    I.Pd.SetWaitRule(ScriptedPd::WaitRule::Fail, kPdFailure);
    TraceCapture Trace(TRACE_BUFFER);
    POUTBUF p = reinterpret_cast<POUTBUF>(1);
    EXPECT_EQ(BufferAlloc(I.pWd, 1, 0, &p), kPdFailure);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Trace.Count("BufferAlloc: Status=0xc0000185\n"), 1u);
    EXPECT_EQ(I.Pd.CallCount(PD_SETINFORMATION, PdClassWaitOutBuf), 1u);
    BufferFree(I.pWd, a);
}

// A PD whose wait returns success after the line broke must not make the
// taker ask again for ever.
TEST(BufferWait, InstanceClosedDuringThePdWaitEndsIt) {
    RawInstance I({.OutBufCount = 1, .fTakeCurrent = false});
    POUTBUF a;
    {
        // The scope ends both locks here, so that below the thread can hold the PD/WD lock alone.
        Locks Guard(I.pWd);
        ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &a), STATUS_SUCCESS);
    }
    int Waits = 0;
    I.Pd.OnWait = [&] {
        // Without this bound a taker that trusted the PD's success would loop here for good; with
        // it the test fails on the status and the number of waits.
        if (++Waits > 50)
            return kPdFailure;    // ends a taker that would ask for ever
        WdBrokenProcedure(I.pWd); // the PD's own report, on the taker's thread
        return STATUS_SUCCESS;
    };
    PdWdLock Guard(I.pWd); // the PD's allocation call-up holds only this lock
    POUTBUF p = reinterpret_cast<POUTBUF>(1);
    // The PD reported success, so this status shows that BufferAlloc looks at the state of the
    // instance again after each wait and before asking once more.
    EXPECT_EQ(BufferAlloc(I.pWd, 1, 0, &p), STATUS_CTX_CLOSE_PENDING);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(I.Pd.CallCount(PD_SETINFORMATION, PdClassWaitOutBuf), 1u);
    EXPECT_EQ(I.Host.BrokenCalls(), std::vector<ULONG>{0});
    BufferFree(I.pWd, a);
}

TEST(BufferWait, LockHeldTwiceGivesUpInsteadOfSleeping) {
    RawInstance I({.OutBufCount = 1, .fTakeCurrent = false});
    Locks Guard(I.pWd);
    POUTBUF a;
    ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &a), STATUS_SUCCESS);
    I.Pd.SetWaitRule(ScriptedPd::WaitRule::CantWait);
    TraceCapture Trace(~0u);
    POUTBUF p = reinterpret_cast<POUTBUF>(1);
    {
        // The second hold makes the lock recursive. Releasing it once for the sleep would leave it
        // owned, so no other thread could return a buffer; the request gives up with a timeout
        // although it may wait.
        PdWdLock Again(I.pWd);
        EXPECT_EQ(BufferAlloc(I.pWd, 1, 0, &p), STATUS_IO_TIMEOUT);
    }
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Trace.CountContaining("cannot wait"), 1u);
    EXPECT_EQ(Trace.CountContaining("UNLOCK"), 0u);
    // Again has gone by now, so only the hold of Guard is left. A stray release or an extra take
    // inside BufferAlloc would show here.
    EXPECT_EQ(I.Host.PdWdCritSec.RecursionCount, 1) << "the lock was left alone";
    BufferFree(I.pWd, a);
}

// The PD cannot wait, so the taker sleeps 200 ms at a time with the PD/WD
// lock released; another thread returns a buffer meanwhile.
TEST(BufferWait, SleepReleasesTheLockAndTakesTheReturnedBuffer) {
    for (bool fHostThread : {true, false}) {
        SCOPED_TRACE(fHostThread ? "host thread, both locks" : "PD thread, PD/WD lock only");
        RawInstance I({.OutBufCount = 1, .fTakeCurrent = false});
        POUTBUF a;
        {
            // The locks are dropped again before the taker starts, as it could not get them from
            // this thread otherwise.
            Locks Guard(I.pWd);
            ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &a), STATUS_SUCCESS);
        }
        I.Pd.SetWaitRule(ScriptedPd::WaitRule::CantWait);
        AssertionWatch Watch;
        TraceCapture Trace(TRACE_LOCK);
        NTSTATUS Status = -1;
        POUTBUF p = nullptr;
        std::thread Taker([&] {
            if (fHostThread) {
                Locks Guard(I.pWd);
                Status = BufferAlloc(I.pWd, 1, 0, &p);
            } else {
                PdWdLock Guard(I.pWd);
                Status = BufferAlloc(I.pWd, 1, 0, &p);
            }
        });
        // The clock may only move once the taker sleeps; moved earlier, the 200 ms could pass
        // before the sleep began and the taker would not wake.
        ASSERT_TRUE(rt::WaitForSleepingThreads(1));
        rt::AdvanceClock(200); // one more sleep, nothing came back
        ASSERT_TRUE(rt::WaitForSleepingThreads(1));
        EXPECT_EQ(I.Host.PdWdCritSec.OwningThread, 0u) << "the sleeper holds the PD/WD lock";
        {
            // Getting this lock at all depends on the sleeper having released it.
            PdWdLock Guard(I.pWd);
            BufferFree(I.pWd, a);
        }
        rt::AdvanceClock(200);
        Taker.join();
        EXPECT_EQ(Status, STATUS_SUCCESS);
        EXPECT_EQ(p, a);
        // The first check and the one after the first sleep fail and are counted; the check after
        // the second sleep finds the buffer.
        EXPECT_EQ(I.Host.Statistics.OutBufWaitCount, 2u);
        EXPECT_EQ(I.Pd.CallCount(PD_SETINFORMATION, PdClassWaitOutBuf), 2u);
        // One release and one retake for each of the two sleeps, in that order. The lines are the
        // same for the host thread, so its I/O lock is not seen to be released.
        EXPECT_EQ(Trace.Lines(), (std::vector<std::string>{"UNLOCK: pWd->pPdWdCritSec\n",
                                                           "LOCK:   pWd->pPdWdCritSec\n",
                                                           "UNLOCK: pWd->pPdWdCritSec\n",
                                                           "LOCK:   pWd->pPdWdCritSec\n"}));
        // Holding the PD/WD lock alone is enough for BufferAlloc, while BufferAppend also asserts
        // the I/O lock.
        EXPECT_EQ(Watch.Count(), 0u);
        PdWdLock Guard(I.pWd);
        BufferFree(I.pWd, p);
    }
}

// A close or a broken line while the taker sleeps: it wakes, gives up with
// 0xC00A0006, and nothing leaks (the teardown checks).
TEST(BufferWait, CloseOrBrokenLineDuringTheSleepEndsIt) {
    for (bool fClose : {true, false}) {
        SCOPED_TRACE(fClose ? "close" : "broken line");
        RawInstance I({.OutBufCount = 1, .fTakeCurrent = false});
        POUTBUF a;
        {
            Locks Guard(I.pWd);
            ASSERT_EQ(BufferAlloc(I.pWd, 1, 0, &a), STATUS_SUCCESS);
        }
        I.Pd.SetWaitRule(ScriptedPd::WaitRule::CantWait);
        NTSTATUS Status = -1;
        POUTBUF p = reinterpret_cast<POUTBUF>(1);
        std::thread Taker([&] {
            PdWdLock Guard(I.pWd); // the PD's allocation call-up
            Status = BufferAlloc(I.pWd, 1, 0, &p);
        });
        ASSERT_TRUE(rt::WaitForSleepingThreads(1));
        if (fClose) {
            // What a close does to the pool: the PD hands back what it holds,
            // the pool goes, fOpen is cleared.
            Locks Guard(I.pWd);
            I.pWd->Flags &= ~(WDF_OPEN | WDF_CONNECTED);
            // The buffer goes back before the pool is freed, otherwise it would become an orphan.
            BufferFree(I.pWd, a);
            BufferPoolFree(I.pWd);
        } else {
            PdWdLock Guard(I.pWd);
            WdBrokenProcedure(I.pWd);
        }
        rt::AdvanceClock(200);
        Taker.join();
        // After the close the pool is gone as well, yet the status is not the one for a missing
        // pool: the closed state is looked at first.
        EXPECT_EQ(Status, STATUS_CTX_CLOSE_PENDING);
        EXPECT_EQ(p, nullptr);
        // After a close the buffer has already gone back and been freed with its pool; after a
        // broken line the pool still stands and is owed it.
        if (!fClose) {
            PdWdLock Guard(I.pWd);
            BufferFree(I.pWd, a);
        }
    }
}

// ---------------------------------------------------------------- buffers that outlive their pool

TEST(BufferOrphan, BufferWithThePdAtTeardownIsReportedAndNeverReused) {
    for (bool fRebuild : {true, false}) {
        SCOPED_TRACE(fRebuild ? "pool rebuilt" : "pool torn down");
        RawInstance I({.OutBufCount = 2, .OutBufLength = 256});
        Locks Guard(I.pWd);
        I.Pd.HoldBuffers(true);
        // Exactly fills the 256-byte buffer, so it is written at once and stays with the PD.
        ASSERT_EQ(Append(I.pWd, std::string(256, 'a')), STATUS_SUCCESS);
        ASSERT_EQ(I.Pd.HeldCount(), 1u);
        POUTBUF pHeld = I.Pd.Calls().back().pOutBuf;

        AssertionWatch Watch;
        TraceCapture Trace(TRACE_ERROR);
        if (fRebuild)
            ASSERT_EQ(BufferPoolAlloc(I.pWd, 3, 1024), STATUS_SUCCESS);
        else
            BufferPoolFree(I.pWd);
        EXPECT_EQ(Watch.Texts(),
                  std::vector<std::string>{"pWd->OutBufAvailCount == (LONG)pWd->OutBufCount"});
        EXPECT_EQ(Trace.Count("BufferPoolFree: 1 buffers still with the PD\n"), 1u);
        EXPECT_EQ(I.pWd->OutBufOrphanCount, 1);
        // The buffer the PD holds is still readable: it was not freed.
        EXPECT_EQ(pHeld->ByteCount, 256u);
        EXPECT_EQ(pHeld->pData[255], 'a');
        const size_t LiveBeforeReturn = rt::LiveBlocks();

        // Clears what the teardown recorded, so that the next check sees only the assertion raised
        // by the late return.
        rt::ResetAssertionCount();
        I.Pd.ReturnHeld();
        EXPECT_EQ(Watch.Texts(), std::vector<std::string>{"BufferOfPool(pWd, pOutBuf)"});
        EXPECT_EQ(Trace.CountContaining("is of a torn-down pool"), 1u);
        EXPECT_EQ(I.pWd->OutBufOrphanCount, 0);
        // The late return frees the buffer instead of listing it, since its size and its pool no
        // longer match what the instance has.
        EXPECT_EQ(rt::LiveBlocks(), LiveBeforeReturn - 2) << "its record and data area are freed";
        auto List = FreeList(I.pWd);
        EXPECT_EQ(std::count(List.begin(), List.end(), pHeld), 0);
        EXPECT_EQ(I.pWd->OutBufAvailCount, fRebuild ? 3 : 0);
        if (fRebuild) {
            // The new pool serves full-length buffers only.
            ASSERT_EQ(Append(I.pWd, std::string(3000, 'b')), STATUS_SUCCESS);
            // The first 256 is the write from before the rebuild. Of the 3000 bytes 2 * 1024 go
            // out and 952 stay queued; a reused orphan would show as another write of 256.
            EXPECT_EQ(WriteSizes(I.Pd), (std::vector<size_t>{256, 1024, 1024}));
            I.Pd.ReturnHeld();
        }
    }
}

// ---------------------------------------------------------------- the output stream

TEST(BufferStream, EmptyAppendsTakeNoBuffer) {
    // No buffer is out at the start, so a buffer taken by an empty append would show in both the
    // current pointer and the available count.
    RawInstance I({.fTakeCurrent = false});
    Locks Guard(I.pWd);
    EXPECT_EQ(BufferAppend(I.pWd, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(BufferAppendRepeat(I.pWd, ' ', 0), STATUS_SUCCESS);
    EXPECT_EQ(I.pWd->pOutBufCurrent, nullptr);
    EXPECT_EQ(I.pWd->OutBufAvailCount, 4);
    // A flush with no current buffer succeeds without calling the PD.
    EXPECT_EQ(BufferPdWrite(I.pWd), STATUS_SUCCESS);
    EXPECT_EQ(I.Pd.Calls().size(), 0u);
}

TEST(BufferStream, FillingTheFreeRoomWritesAtOnce) {
    RawInstance I({.OutBufHeader = 16, .OutBufTrailer = 8}); // 232 payload bytes
    Locks Guard(I.pWd);
    std::string First = Pattern(200, 1), Second = Pattern(32, 2), Third = Pattern(5, 3);
    ASSERT_EQ(Append(I.pWd, First), STATUS_SUCCESS);
    EXPECT_EQ(I.Pd.WriteCount(), 0u);
    // 200 + 32 = 232 fills the buffer to the last byte. The write happens in this append and does
    // not wait for a byte that no longer fits.
    ASSERT_EQ(Append(I.pWd, Second), STATUS_SUCCESS);
    EXPECT_EQ(I.Pd.WriteCount(), 1u);
    EXPECT_EQ(I.pWd->pOutBufCurrent, nullptr) << "the next append takes a new buffer";
    EXPECT_BYTES(I.Written(), First + Second);
    ASSERT_EQ(Append(I.pWd, Third), STATUS_SUCCESS);
    EXPECT_BYTES(Current(I.pWd), Third);
    // Only written bytes are counted: the 5 bytes of the third append are still queued.
    EXPECT_EQ(I.Host.Statistics.OutByteCount, 232u);
}

// Appends of many sizes, with the PD handing buffers back at once and with
// the PD holding them until the taker waits: everything arrives once, in
// order, in full buffers.
TEST(BufferStream, AppendsSpanningBuffersArriveInOrder) {
    for (bool fHold : {false, true}) {
        SCOPED_TRACE(fHold ? "PD holds buffers until asked to wait" : "PD returns at once");
        RawInstance I({.OutBufCount = 3, .OutBufHeader = 4, .OutBufTrailer = 4}); // 248 bytes
        I.Pd.HoldBuffers(fHold);
        Locks Guard(I.pWd);
        std::mt19937 Random(7);
        std::string All;
        for (int i = 0; i < 200; i++) {
            // About one append in five can reach 1999 bytes, more than the 3 * 248 = 744 the pool
            // holds, so a single append has to get buffers back. The others stay below 40 and may
            // be empty.
            size_t Length = Random() % 5 == 0 ? Random() % 2000 : Random() % 40;
            std::string Chunk = Pattern(Length, (unsigned)i);
            ASSERT_EQ(Append(I.pWd, Chunk), STATUS_SUCCESS);
            All += Chunk;
        }
        for (size_t Size : WriteSizes(I.Pd))
            ASSERT_EQ(Size, 248u) << "only full buffers go out during appends";
        // Nothing is lost or doubled between the PD and the current buffer; the flush below then
        // sends the part-filled rest.
        EXPECT_BYTES(I.Written() + Current(I.pWd), All);
        EXPECT_EQ(I.Host.Statistics.OutByteCount, I.Written().size());
        ASSERT_EQ(BufferPdWrite(I.pWd), STATUS_SUCCESS);
        EXPECT_BYTES(I.Written(), All);
        EXPECT_EQ(I.Host.Statistics.OutByteCount, All.size());
        if (fHold) {
            // Proves that the held case really ran the pool dry; otherwise it would test the same
            // path as the other one.
            EXPECT_GT(I.Host.Statistics.OutBufWaitCount, 0u);
            EXPECT_EQ(I.Pd.CallCount(PD_SETINFORMATION, PdClassWaitOutBuf),
                      I.Host.Statistics.OutBufWaitCount);
        }
    }
}

TEST(BufferStream, FailedPdWriteCountsItsBytesAndGivesTheBufferAway) {
    RawInstance I({.OutBufCount = 2});
    Locks Guard(I.pWd);
    TraceCapture Trace(TRACE_ERROR);
    ASSERT_EQ(Append(I.pWd, "first"), STATUS_SUCCESS);
    I.Pd.FailCall(PD_WRITE, ScriptedPd::AnyClass, 1, kPdFailure);
    EXPECT_EQ(BufferPdWrite(I.pWd), kPdFailure);
    EXPECT_EQ(Trace.Count("BufferPdWrite, PD$WRITE, Status=0xc0000185\n"), 1u);
    // The count is raised for a failed write too, by the 5 bytes handed to the PD.
    EXPECT_EQ(I.Host.Statistics.OutByteCount, 5u);
    EXPECT_EQ(I.pWd->pOutBufCurrent, nullptr);
    // The buffer belongs to the PD from the write on, even if the write fails; freeing it in the
    // driver as well would return it twice.
    EXPECT_EQ(I.pWd->OutBufAvailCount, 2) << "the PD handed it back";

    // A failure of the write of a full buffer ends the append there.
    I.Pd.FailCall(PD_WRITE, ScriptedPd::AnyClass, 1, kPdFailure);
    // The first 256 bytes fill a buffer whose write fails, and the other 344 are not queued.
    std::string Long = Pattern(600, 9);
    EXPECT_EQ(Append(I.pWd, Long), kPdFailure);
    EXPECT_EQ(I.Host.Statistics.OutByteCount, 5u + 256u);
    EXPECT_BYTES(I.Written(), "first" + Long.substr(0, 256));
    EXPECT_EQ(I.pWd->pOutBufCurrent, nullptr);
}

TEST(BufferStream, AppendChecksTheIoLock) {
    RawInstance I;
    AssertionWatch Watch;
    // Holds only the PD/WD lock. The missing I/O lock is reported by an assertion, but the append
    // still goes through.
    PdWdLock Guard(I.pWd);
    EXPECT_EQ(Append(I.pWd, "x"), STATUS_SUCCESS);
    EXPECT_EQ(Watch.Texts(), std::vector<std::string>{
                                 "GetCurrentThreadId() == (DWORD)(pWd->pIoCritSec)->OwningThread"});
}

// A run appended in spans leaves exactly what single-byte appends would:
// the same bytes, the same buffer boundaries, the same failure point.
TEST(BufferStream, RepeatMatchesSingleByteAppends) {
    // The cases sit on the edges: 10 + 246 = 256 fills a buffer exactly and 10 + 247 leaves one
    // byte over. With 2000 blanks and held buffers, all 3 buffers go out with 768 bytes before the
    // failing wait ends the run.
    struct Case {
        ULONG Prefix, Count;
        unsigned FailWrite; // fail the Nth PD$WRITE (0: none)
        bool fFailWait;     // PD holds buffers and its wait fails
    } const Cases[] = {
        {0, 1, 0, false},    {0, 256, 0, false},     {10, 246, 0, false},
        {10, 247, 0, false}, {100, 10000, 0, false}, {255, 1, 0, false},
        {3, 2000, 2, false}, {3, 2000, 1, false},    {0, 2000, 0, true},
    };
    // Runs one case on a fresh instance, either as one repeat call or byte by byte, and copies the
    // results out before the instance goes.
    auto Run = [](const Case& C, bool fRepeat, std::string& Written, std::vector<size_t>& Sizes,
                  std::string& Left, NTSTATUS& Status) {
        RawInstance I({.OutBufCount = 3, .fSimulatedClock = false});
        if (C.fFailWait) {
            I.Pd.HoldBuffers(true);
            I.Pd.SetWaitRule(ScriptedPd::WaitRule::Fail, kPdFailure);
        }
        if (C.FailWrite)
            I.Pd.FailCall(PD_WRITE, ScriptedPd::AnyClass, C.FailWrite, kPdFailure);
        Locks Guard(I.pWd);
        Status = Append(I.pWd, std::string(C.Prefix, 'p'));
        if (fRepeat) {
            if (NT_SUCCESS(Status))
                Status = BufferAppendRepeat(I.pWd, ' ', C.Count);
        } else {
            const UCHAR Blank = ' ';
            // Stops at the first failure, which sets the point where the repeat call has to stop
            // too.
            for (ULONG i = 0; i < C.Count && NT_SUCCESS(Status); i++)
                Status = BufferAppend(I.pWd, &Blank, 1);
        }
        Written = I.Written();
        Sizes = WriteSizes(I.Pd);
        Left = Current(I.pWd);
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE("prefix " + std::to_string(C.Prefix) + " count " + std::to_string(C.Count));
        std::string W1, W2, L1, L2;
        std::vector<size_t> S1, S2;
        NTSTATUS R1, R2;
        Run(C, false, W1, S1, L1, R1);
        Run(C, true, W2, S2, L2, R2);
        EXPECT_EQ(R2, R1);
        EXPECT_BYTES(W2, W1);
        EXPECT_EQ(S2, S1);
        EXPECT_BYTES(L2, L1);
        // Only a run without failures delivers everything; for 100 + 10000 that is 39 writes of
        // 256 and 116 bytes left in the current buffer.
        if (!C.FailWrite && !C.fFailWait) {
            EXPECT_EQ(W2.size() + L2.size(), C.Prefix + C.Count);
        }
    }
}
