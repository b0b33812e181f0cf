// Helpers for tests of the instance's life and of virtual channel writes:
// connecting a session on the simulated clock, a channel device procedure
// whose writes show in the PD's byte stream, flow-control set-up, and a
// writer that runs on its own host thread so that a test can watch it wait.
#pragma once

#include "fixture.h"

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

namespace wdtest {

// The terminal part waits a moment after its setup string, and on the
// simulated clock that wait ends only when the clock moves. These run the
// step on a thread of its own and move the clock whenever a thread sleeps,
// until the step has returned.
NTSTATUS Connect(Session& S);
// Load, Open, Connect, Connected and a video mode of Rows x Columns.
NTSTATUS StartUp(Session& S, ULONG Rows = 24, ULONG Columns = 80);

// A channel device procedure for pAppendVirtualData: appends "<channel>" and
// the data to the output, so that everything a channel wrote is visible,
// in order, in what the PD received.
NTSTATUS AppendChannelData(PWD pWd, ULONG Channel, PVOID pData, ULONG ByteCount);

// The expected output of one write through AppendChannelData.
std::string ChannelBytes(ULONG Channel, std::string_view Data);

// Flow control as a client would declare it (the caller holds the PD/WD lock
// or no other thread uses the instance).
void SetWindowFlow(PWD pWd, ULONG Channel, USHORT Window, USHORT Credit);
void SetDelayFlow(PWD pWd, ULONG Channel, ULONG Delay);

// WdVirtualWrite holding both locks, as a host thread calls it.
NTSTATUS VirtualWrite(PWD pWd, ULONG Channel, std::string_view Data, UCHAR fFlush = 0,
                      UCHAR fForceFlush = 1);
// Information class 27 for Channel, holding both locks.
NTSTATUS FlushChannel(PWD pWd, ULONG Channel);

// Writers of Channel inside a flow-control wait, read under the PD/WD lock.
ULONG WaitingWriters(PWD pWd, ULONG Channel);
// Waits until Count writers of Channel are inside a flow-control wait (and so
// have released both locks); false when the hang bound ran out.
bool WaitForWaitingWriters(PWD pWd, ULONG Channel, ULONG Count);

// One WdVirtualWrite on a thread of its own.
class ChannelWriter {
  public:
    ChannelWriter(PWD pWd, ULONG Channel, std::string Data, UCHAR fFlush = 0,
                  UCHAR fForceFlush = 1);
    // Ends the process with a message if the writer is still blocked after
    // the hang bound: a hung writer cannot be joined.
    ~ChannelWriter();
    ChannelWriter(const ChannelWriter&) = delete;
    ChannelWriter& operator=(const ChannelWriter&) = delete;

    // Waits until the write has returned; false when the hang bound ran out.
    bool WaitDone();
    bool Done() const { return fDone_.load(); }
    NTSTATUS Status() const { return Status_.load(); }

  private:
    std::atomic<bool> fDone_{false};
    std::atomic<NTSTATUS> Status_{0};
    std::thread Thread_;
};

} // namespace wdtest
