// Connecting a terminal: the capability records, the release of what an
// earlier connection left, and the connected sequence that adopts the
// client's flow control, buffers and delay.
#include "support/fixture.h"
#include "support/lifecycle.h"

#include "wd/common/callup.h"
#include "wd/common/wdapi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace wdtest;

namespace {

constexpr ULONG Any = ScriptedPd::AnyClass;
constexpr char kSetup[] = "\x1b[?3l\x1b[2l\x1b[?7h\x1b[2J\x1b[0m\x1b[?1;0r"
                          "\x1b[4l\x1b[20l\x1b[?6l\x1b[?69l\x1b(B\x1b[r";

std::vector<std::pair<ULONG, ULONG>> CallSequence(const ScriptedPd& Pd) {
    std::vector<std::pair<ULONG, ULONG>> Sequence;
    for (const PdCall& c : Pd.Calls())
        Sequence.push_back({c.Index, c.Class});
    return Sequence;
}

// A block from the host's allocator, as the host fills the client data.
template <typename T> T* HostBlock(size_t Size = sizeof(T)) {
    PVOID p = nullptr;
    EXPECT_EQ(MemoryAllocate((ULONG)Size, &p), STATUS_SUCCESS);
    memset(p, 0, Size);
    return static_cast<T*>(p);
}

PWDCHANNELMODULE ChannelModule(UCHAR FlowType, ULONG Value) {
    PWDCHANNELMODULE pModule = HostBlock<WDCHANNELMODULE>();
    pModule->FlowDescriptor.FlowType = FlowType;
    pModule->FlowDescriptor.FlowDelay = Value; // window and credit for FLOW_WINDOW
    return pModule;
}

bool Connected(Session& S) {
    Locks Guard(S.pWd);
    return (S.pWd->Flags & WDF_CONNECTED) != 0;
}

} // namespace

TEST(Connect, FillsTheCapabilityRecords) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    memset(&S.Caps1, 0xAB, sizeof S.Caps1);
    memset(&S.Caps2, 0xAB, sizeof S.Caps2);
    memset(&S.Caps3, 0xAB, sizeof S.Caps3);
    TraceCapture Trace(TRACE_RESULT);

    ASSERT_EQ(Connect(S), STATUS_SUCCESS);

    EXPECT_EQ(S.Caps1.Field1, 4);
    EXPECT_EQ(S.Caps1.Field2, 2);
    EXPECT_EQ(S.Caps1.Field3, 40);
    EXPECT_EQ(S.Caps1.Field4, 0xABAB) << "not the driver's";
    EXPECT_EQ(S.Caps1.Field5, 100u);

    const WDCAPS2& c = S.Caps2;
    EXPECT_EQ(c.Field1, 4);
    EXPECT_EQ(c.Field2, 0);
    EXPECT_EQ(c.Field3, 1);
    EXPECT_EQ(c.Field4, 12);
    EXPECT_EQ(c.Field5, 0);
    EXPECT_EQ(c.Field6, 101);
    EXPECT_EQ(c.Field7, 0xABAB) << "not the driver's";
    EXPECT_EQ(c.Field8, 1200u);
    EXPECT_EQ(c.Field9, 0);
    EXPECT_EQ(c.Field10, 2);
    EXPECT_EQ(c.Field11, 250);
    EXPECT_EQ(c.Field12, 0);
    EXPECT_EQ(c.Field13, 30);
    EXPECT_EQ(c.Field14, 1000);

    EXPECT_EQ(S.Caps3.Field1, 0);
    EXPECT_EQ(S.Caps3.Field2, 2);

    EXPECT_EQ(Trace.Count("WdConnect: success\n"), 1u);
    EXPECT_FALSE(Connected(S)) << "only WdConnected connects";
}

// Without capability records the rest of the connect still happens.
TEST(Connect, NoCapabilityRecords) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    S.Host.Client.pAllocation0 = HostBlock<UCHAR>(16); // left by an earlier connection
    S.ConnectRecord.pCaps1 = nullptr;
    S.ConnectRecord.pCaps2 = nullptr;
    S.ConnectRecord.pCaps3 = nullptr;

    ASSERT_EQ(Connect(S), STATUS_SUCCESS);

    EXPECT_EQ(S.Host.Client.pAllocation0, nullptr);
    EXPECT_NE(S.Host.Client.pWdModule, nullptr);
    EXPECT_EQ(S.Host.Client.TextModeCount, 12u);
}

// Requests WdConnect cannot serve change nothing: not the capability records,
// not the client data, not the output.
TEST(Connect, Refusals) {
    struct Case {
        const char* Name;
        bool fOpen;
        bool fClient;
        NTSTATUS Expected;
    };
    for (Case c : {Case{"not open", false, true, STATUS_CTX_CLOSE_PENDING},
                   Case{"no client data", true, false, STATUS_INVALID_PARAMETER}}) {
        SCOPED_TRACE(c.Name);
        Session S;
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        if (!c.fOpen) {
            ASSERT_EQ(S.Close(), STATUS_SUCCESS);
        }
        if (!c.fClient)
            S.pWd->pClient = nullptr;
        PVOID pLeft = HostBlock<UCHAR>(16);
        S.Host.Client.pAllocation0 = pLeft;
        memset(&S.Caps1, 0xAB, sizeof S.Caps1);

        EXPECT_EQ(Connect(S), c.Expected);

        EXPECT_EQ(S.Caps1.Field1, 0xABAB);
        EXPECT_EQ(S.Host.Client.pAllocation0, pLeft);
        EXPECT_EQ(S.Host.Client.pWdModule, nullptr);
        if (c.fOpen) {
            Locks Guard(S.pWd);
            EXPECT_EQ(S.pWd->pOutBufCurrent->ByteCount, 0u) << "nothing queued";
        }
        S.pWd->pClient = &S.Host.Client;
    }
}

// Every allocation of the client data is released once, and its field
// cleared; a channel record serving several channels is freed once.
TEST(Connect, ClientDataFreeReleasesEverythingOnce) {
    size_t LiveBefore = rt::LiveBlocks();
    WDCLIENTDATA Client{};
    Client.pAllocation0 = HostBlock<UCHAR>(8);
    for (PVOID& p : Client.pAllocations1)
        p = HostBlock<UCHAR>(8);
    Client.pWdModule = HostBlock<UCHAR>(72);
    PWDCHANNELMODULE pShared = ChannelModule(FLOW_DELAY, 10);
    Client.pChannelModule[3] = pShared;
    Client.pChannelModule[7] = pShared;
    Client.pChannelModule[31] = pShared;
    Client.pChannelModule[0] = ChannelModule(FLOW_WINDOW, 0);
    for (PVOID& p : Client.pAllocations2)
        p = HostBlock<UCHAR>(8);
    for (PVOID& p : Client.pAllocations3)
        p = HostBlock<UCHAR>(8);
    static const WD_TEXTMODE Table[1] = {};
    Client.TextModeCount = 1;
    Client.pTextModes = Table; // not an allocation
    Client.HostValue = 0x1234;
    Client.pClientWdSettings = HostBlock<WDSETTINGS>();
    for (PVOID& p : Client.pAllocations4)
        p = HostBlock<UCHAR>(8);
    Client.pAllocation5 = HostBlock<UCHAR>(8);

    ClientDataFree(&Client);

    EXPECT_EQ(rt::LiveBlocks(), LiveBefore);
    WDCLIENTDATA Empty{};
    Empty.HostValue = 0x1234; // the host's value stays
    EXPECT_EQ(memcmp(&Client, &Empty, sizeof Client), 0) << "a field was left set";
}

// The next connect releases what the last one left, the terminal part's
// module record included, before the terminal part makes a new one.
TEST(Connect, ReleasesTheLastConnectionsData) {
    Session S;
    ASSERT_EQ(StartUp(S), STATUS_SUCCESS);
    size_t Live = rt::LiveBlocks();
    PVOID pOldModule = S.Host.Client.pWdModule;
    ASSERT_NE(pOldModule, nullptr);
    S.Host.Client.pChannelModule[4] = ChannelModule(FLOW_DELAY, 5);
    S.SetClientSettings(1024, 6, 0xFFFF);
    AssertionWatch Watch;

    ASSERT_EQ(Connect(S), STATUS_SUCCESS);

    EXPECT_EQ(S.Host.Client.pChannelModule[4], nullptr);
    EXPECT_EQ(S.Host.Client.pClientWdSettings, nullptr);
    EXPECT_NE(S.Host.Client.pWdModule, nullptr);
    EXPECT_EQ(rt::LiveBlocks(), Live) << "old records freed, one new module record";
    EXPECT_EQ(Watch.Count(), 0u) << "the module record was still set at the terminal's connect";
}

// The connected sequence: flow descriptors of channels with a module record,
// PD procedure 5, the setup string flushed, PD class 11, PD procedure 4.
TEST(Connected, AdoptsFlowControlAndSendsTheSetup) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(S), STATUS_SUCCESS);
    WDCLIENTDATA& Client = S.Host.Client;
    Client.pChannelModule[1] = ChannelModule(FLOW_WINDOW, 0x00400080); // window 0x80, credit 0x40
    Client.pChannelModule[3] = ChannelModule(FLOW_DELAY, 25);
    Client.pChannelModule[7] = Client.pChannelModule[3];
    WDFLOWDESCRIPTOR Kept{};
    Kept.FlowType = FLOW_DELAY;
    Kept.FlowDelay = 99;
    S.pWd->Virtual[2].FlowDescriptor = Kept; // no module: stays as it is
    TraceCapture Trace(TRACE_RESULT);

    ASSERT_EQ(S.Connected(), STATUS_SUCCESS);

    Locks Guard(S.pWd);
    PWD pWd = S.pWd;
    EXPECT_EQ(pWd->Virtual[1].FlowDescriptor.FlowType, FLOW_WINDOW);
    EXPECT_EQ(pWd->Virtual[1].FlowDescriptor.FlowWindow, 0x80);
    EXPECT_EQ(pWd->Virtual[1].FlowDescriptor.FlowCredit, 0x40);
    EXPECT_EQ(pWd->Virtual[3].FlowDescriptor.FlowDelay, 25u);
    EXPECT_EQ(pWd->Virtual[7].FlowDescriptor.FlowDelay, 25u);
    EXPECT_EQ(memcmp(&pWd->Virtual[2].FlowDescriptor, &Kept, sizeof Kept), 0);
    EXPECT_EQ(pWd->Virtual[0].FlowDescriptor.FlowType, 0);

    EXPECT_EQ(CallSequence(S.Pd), (std::vector<std::pair<ULONG, ULONG>>{
                                      {PD_SETINFORMATION, PdClassCallUp},
                                      {PD_CALL_5, Any},
                                      {PD_WRITE, Any},
                                      {PD_SETINFORMATION, PdClassConnected},
                                      {PD_CALL_4, Any},
                                  }));
    EXPECT_BYTES(S.Pd.Written(), std::string(kSetup) + "\x1b[?25h");
    EXPECT_TRUE(pWd->Flags & WDF_CONNECTED);
    EXPECT_EQ(Trace.Count("WdConnected: success\n"), 1u);
}

// The client's settings resize the pool and the input buffer and change the
// delay; values equal to the current ones (a count of 0 and a delay of 0xFFFF
// included) change nothing.
TEST(Connected, ClientSettings) {
    struct Case {
        const char* Name;
        USHORT InputBufferLength, OutBufCount, OutBufDelay;
        ULONG ExpectedCount, ExpectedInput, ExpectedDelay;
        bool fPoolTrace, fInputTrace;
    };
    const Case Cases[] = {
        {"all new", 512, 3, 30, 3, 512, 30, true, true},
        {"all the same", 2048, 6, 0xFFFF, 6, 2048, 50, false, false},
        {"count 0 keeps the pool", 2048, 0, 0xFFFF, 6, 2048, 50, false, false},
        {"delay 0 flushes at once", 2048, 6, 0, 6, 2048, 0, false, false},
        {"only the input buffer", 100, 6, 50, 6, 100, 50, false, true},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        SessionOptions Options;
        Options.OutBufDelay = 50;
        Session S(Options);
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        ASSERT_EQ(Connect(S), STATUS_SUCCESS);
        S.SetClientSettings(c.InputBufferLength, c.OutBufCount, c.OutBufDelay);
        TraceCapture Trace(TRACE_CLASSES | TRACE_BUFFER);

        ASSERT_EQ(S.Connected(), STATUS_SUCCESS);

        Locks Guard(S.pWd);
        EXPECT_EQ(S.pWd->OutBufCount, c.ExpectedCount);
        EXPECT_EQ(S.pWd->OutBufLength, 2048u);
        EXPECT_EQ(S.pWd->InputBufferLength, c.ExpectedInput);
        EXPECT_NE(S.pWd->pInputBuffer, nullptr);
        EXPECT_EQ(S.pWd->OutBufDelay, c.ExpectedDelay);
        EXPECT_EQ(Trace.Count("WdConnected: resize outbuf pool\n"), c.fPoolTrace ? 1u : 0u);
        EXPECT_EQ(Trace.CountContaining("BufferPoolAlloc"), c.fPoolTrace ? 1u : 0u);
        EXPECT_EQ(Trace.Count("WdConnected: resize vek buffer\n"), c.fInputTrace ? 1u : 0u);
    }
}

// A failing step ends the sequence with its status; the instance stays
// unconnected and what the steps before did stays done.
TEST(Connected, FailureAtEachStep) {
    constexpr NTSTATUS PdFailure = (NTSTATUS)0xC0000185L;
    struct Case {
        const char* Name;
        ULONG Index, Class; // the PD call to fail, or 0 for an allocation
        USHORT SettingsCount, SettingsInput;
        NTSTATUS Expected;
        bool fDelayAdopted;
    };
    const Case Cases[] = {
        {"PD procedure 5", PD_CALL_5, Any, 6, 2048, PdFailure, false},
        {"flush of the setup", PD_WRITE, Any, 6, 2048, PdFailure, false},
        {"PD class 11", PD_SETINFORMATION, PdClassConnected, 6, 2048, PdFailure, false},
        {"pool rebuild", 0, 0, 3, 2048, STATUS_NO_MEMORY, false},
        {"input buffer", 0, 0, 6, 512, STATUS_NO_MEMORY, false},
        {"PD procedure 4", PD_CALL_4, Any, 6, 2048, PdFailure, true},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.Name);
        Session S;
        ASSERT_EQ(S.Load(), STATUS_SUCCESS);
        ASSERT_EQ(S.Open(), STATUS_SUCCESS);
        ASSERT_EQ(Connect(S), STATUS_SUCCESS);
        S.Host.Client.pChannelModule[1] = ChannelModule(FLOW_DELAY, 5);
        S.SetClientSettings(c.SettingsInput, c.SettingsCount, 77);
        if (c.Index)
            S.Pd.FailCall(c.Index, c.Class, 1, PdFailure);
        TraceCapture Trace(TRACE_ERROR);
        if (!c.Index)
            rt::FailAllocationAfter(1);
        NTSTATUS Status = S.Connected();
        rt::FailAllocationAfter(0);

        EXPECT_EQ(Status, c.Expected);
        EXPECT_FALSE(Connected(S));
        char Line[64];
        snprintf(Line, sizeof Line, "WdConnected: Status=0x%x\n", (ULONG)c.Expected);
        EXPECT_EQ(Trace.Count(Line), 1u);
        Locks Guard(S.pWd);
        EXPECT_EQ(S.pWd->Virtual[1].FlowDescriptor.FlowDelay, 5u) << "copied before the failure";
        EXPECT_EQ(S.pWd->OutBufDelay == 77, c.fDelayAdopted);
    }
}

// With a PD that writes asynchronously the setup string's buffer is still out
// when the pool is rebuilt: the rebuild waits until the PD has handed it back.
TEST(Connected, RebuildWaitsForTheBuffersThePdHolds) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(S), STATUS_SUCCESS);
    S.SetClientSettings(2048, 3, 0xFFFF);
    S.Pd.HoldBuffers(true); // handed back when the driver waits for one
    AssertionWatch Watch;

    ASSERT_EQ(S.Connected(), STATUS_SUCCESS);

    EXPECT_EQ(Watch.Count(), 0u) << (Watch.Texts().empty() ? "" : Watch.Texts()[0]);
    auto Sequence = CallSequence(S.Pd);
    auto Write =
        std::find(Sequence.begin(), Sequence.end(), std::pair<ULONG, ULONG>{PD_WRITE, Any});
    auto Wait = std::find(Sequence.begin(), Sequence.end(),
                          std::pair<ULONG, ULONG>{PD_SETINFORMATION, PdClassWaitOutBuf});
    EXPECT_TRUE(Write < Wait) << "the driver waited for the setup string's buffer";
    EXPECT_EQ(S.Pd.HeldCount(), 0u);
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->OutBufCount, 3u);
    EXPECT_EQ(S.pWd->OutBufAvailCount, 3);
    EXPECT_EQ(S.pWd->OutBufOrphanCount, 0);
}

// The wait for the PD's buffers gives up when the line breaks meanwhile.
TEST(Connected, RebuildWaitEndsWhenTheLineBreaks) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(S), STATUS_SUCCESS);
    S.SetClientSettings(2048, 3, 0xFFFF);
    S.Pd.HoldBuffers(true);
    S.Pd.SetWaitRule(ScriptedPd::WaitRule::CantWait); // the driver sleeps itself

    NTSTATUS Status = 0;
    std::thread Host([&] { Status = S.Connected(); });
    ASSERT_TRUE(rt::WaitForSleepingThreads(1));
    {
        PdWdLock Guard(S.pWd); // the PD's thread, while the host sleeps
        WdBrokenProcedure(S.pWd);
    }
    rt::AdvanceClock(200);
    Host.join();

    EXPECT_EQ(Status, STATUS_CTX_CLOSE_PENDING);
    EXPECT_FALSE(Connected(S));
    Locks Guard(S.pWd);
    EXPECT_EQ(S.pWd->OutBufCount, 6u) << "not rebuilt";
}

// Both procedures check that the caller holds both host locks.
TEST(Connected, LockChecks) {
    SessionOptions Options;
    Options.fSimulatedClock = false; // the terminal's settling wait runs on its own
    Session S(Options);
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    AssertionWatch Watch;
    {
        PdWdLock Guard(S.pWd); // the I/O lock is missing
        (void)WdConnect(S.pWd, &S.ConnectRecord);
    }
    std::vector<std::string> Texts = Watch.Texts();
    ASSERT_FALSE(Texts.empty());
    EXPECT_EQ(Texts[0], "GetCurrentThreadId() == (DWORD)(pWd->pIoCritSec)->OwningThread");
}

// A closed instance refuses before doing anything.
TEST(Connected, NotOpen) {
    Session S;
    ASSERT_EQ(S.Load(), STATUS_SUCCESS);
    ASSERT_EQ(S.Open(), STATUS_SUCCESS);
    ASSERT_EQ(Connect(S), STATUS_SUCCESS);
    ASSERT_EQ(S.Close(), STATUS_SUCCESS);
    S.Pd.ClearRecord();
    EXPECT_EQ(S.Connected(), STATUS_CTX_CLOSE_PENDING);
    EXPECT_TRUE(S.Pd.Calls().empty());
    EXPECT_FALSE(S.pWd->Flags & WDF_CONNECTED);
}
