/*
 * Brings a session up to a set video mode and drives virtual channel writes against flow control.
 * Sessions are connected on a helper thread while the caller moves the simulated clock. Writes,
 * flushes and waiter counts take the instance's locks themselves, whereas the flow setters and the
 * append procedure take none. A blocked write is observed by polling the waiter count from another
 * thread.
 */
#include "lifecycle.h"

#include "wd/common/buffer.h"
#include "wd/common/wdapi.h"

#include <cstdio>
#include <cstdlib>

namespace wdtest {

NTSTATUS Connect(Session& S) {
    if (!rt::ClockIsSimulated())
        return S.Connect();
    std::atomic<bool> fDone{false};
    NTSTATUS Status = STATUS_SUCCESS;
    std::thread Host([&] {
        Status = S.Connect();
        fDone = true;
    });
    while (!fDone) {
        if (!WaitFor([&] { return fDone.load() || rt::SleepingThreads() > 0; }))
            break;
        // The wait also ends when the step finishes, and the clock must not move on after that.
        if (!fDone)
            rt::AdvanceClock(100);
    }
    Host.join();
    return Status;
}

NTSTATUS StartUp(Session& S, ULONG Rows, ULONG Columns) {
    WD_RETURN_IF_FAILED(S.Load());
    WD_RETURN_IF_FAILED(S.Open());
    WD_RETURN_IF_FAILED(Connect(S));
    WD_RETURN_IF_FAILED(S.Connected());
    return S.SetVideoMode(Rows, Columns);
}

// Channel 3 with "ab" gives "<3>ab"; empty data gives the bare mark.
std::string ChannelBytes(ULONG Channel, std::string_view Data) {
    return "<" + std::to_string(Channel) + ">" + std::string(Data);
}

NTSTATUS AppendChannelData(PWD pWd, ULONG Channel, PVOID pData, ULONG ByteCount) {
    std::string Mark = ChannelBytes(Channel, "");
    WD_RETURN_IF_FAILED(
        BufferAppend(pWd, reinterpret_cast<const UCHAR*>(Mark.data()), (ULONG)Mark.size()));
    return BufferAppend(pWd, static_cast<const UCHAR*>(pData), ByteCount);
}

void SetWindowFlow(PWD pWd, ULONG Channel, USHORT Window, USHORT Credit) {
    WDFLOWDESCRIPTOR& Flow = pWd->Virtual[Channel].FlowDescriptor;
    // Clearing the whole descriptor keeps values of an earlier delay or window set-up from
    // lingering.
    Flow = {};
    Flow.FlowType = FLOW_WINDOW;
    Flow.FlowWindow = Window;
    Flow.FlowCredit = Credit;
}

void SetDelayFlow(PWD pWd, ULONG Channel, ULONG Delay) {
    WDFLOWDESCRIPTOR& Flow = pWd->Virtual[Channel].FlowDescriptor;
    Flow = {};
    Flow.FlowType = FLOW_DELAY;
    Flow.FlowDelay = Delay;
}

NTSTATUS VirtualWrite(PWD pWd, ULONG Channel, std::string_view Data, UCHAR fFlush,
                      UCHAR fForceFlush) {
    Locks Guard(pWd);
    WDVIRTUALWRITE Write{Channel, const_cast<char*>(Data.data()), (ULONG)Data.size(), fFlush,
                         fForceFlush};
    return WdVirtualWrite(pWd, &Write);
}

NTSTATUS FlushChannel(PWD pWd, ULONG Channel) {
    Locks Guard(pWd);
    WDCHANNEL Record{Channel};
    WDSETINFORMATION Set{WdVirtualFlushOutput, &Record, sizeof Record, 0};
    return WdSetInformation(pWd, &Set);
}

ULONG WaitingWriters(PWD pWd, ULONG Channel) {
    PdWdLock Guard(pWd);
    return pWd->VirtualWaiterCount[Channel];
}

bool WaitForWaitingWriters(PWD pWd, ULONG Channel, ULONG Count) {
    // The lock is taken afresh for each check, so writers can get it in between; the count must
    // match exactly.
    return WaitFor([&] { return WaitingWriters(pWd, Channel) == Count; });
}

// Thread_ is declared last, so both atomics exist before the thread runs. Status_ is stored before
// fDone_, so once Done() is true the status is final.
ChannelWriter::ChannelWriter(PWD pWd, ULONG Channel, std::string Data, UCHAR fFlush,
                             UCHAR fForceFlush)
    : Thread_([this, pWd, Channel, Data = std::move(Data), fFlush, fForceFlush] {
          Status_ = VirtualWrite(pWd, Channel, Data, fFlush, fForceFlush);
          fDone_ = true;
      }) {}

ChannelWriter::~ChannelWriter() {
    if (!WaitDone()) {
        fprintf(stderr, "a channel writer never returned from WdVirtualWrite\n");
        std::abort();
    }
    Thread_.join();
}

bool ChannelWriter::WaitDone() {
    return WaitFor([&] { return fDone_.load(); });
}

} // namespace wdtest
