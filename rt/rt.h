// Hooks of the Linux runtime that tests and the host use beside the services
// the driver imports (wd/host/nt.h, wd/host/rtl.h).
#pragma once

#include "../wd/host/nt.h"
#include "../wd/host/rtl.h"

#include <cstddef>
#include <string>
#include <vector>

// Left by waits, sets and closes on a handle that is not open.
#ifndef STATUS_INVALID_HANDLE
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#endif

namespace rt {

// ---------------------------------------------------------------- memory

// Live blocks from MemoryAllocate not yet freed, for leak checks.
size_t LiveBlocks();
// Fail the Nth MemoryAllocate from now (1 = the next one) with
// STATUS_NO_MEMORY; 0 turns the injector off.
void FailAllocationAfter(unsigned Nth);
// Fail every MemoryAllocate until turned off again.
void FailAllAllocations(bool fFail);
// MemoryAllocate calls made so far, successful or not.
size_t AllocationCalls();
// TimerCreate takes its record from MemoryAllocate, so the injector can fail
// it and an unclosed timer shows as a live block. New blocks are filled with
// a non-zero pattern so that code relying on zeroed memory shows up.

// ---------------------------------------------------------------- events

// Fail the Nth CreateEventW from now (1 = the next one; 0 turns the injector
// off), leaving Status for the calling thread.
void FailEventCreationAfter(unsigned Nth, NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES);
// Events created and not yet closed, for leak checks.
size_t LiveEvents();
// A wait on an event that is closed while the wait is in progress returns
// WAIT_FAILED (STATUS_INVALID_HANDLE) unless the event released it first; the
// event itself lives until the last such wait has returned.

// ---------------------------------------------------------------- clock and timers

// Milliseconds on the runtime clock (real or simulated).
uint64_t Now();
// Switch to a simulated clock starting at 0 (true) or back to the real one
// (not while an AdvanceClock is in progress). Switching rebases pending
// timers and timed waits: each keeps the time it had left.
// UseSimulatedClock(true) on a simulated clock restarts it at 0.
void UseSimulatedClock(bool fSimulated);
bool ClockIsSimulated();
//
// Simulated clock only: move the clock forward by Milliseconds (0 runs what
// is due now). The clock steps from one due time to the next. At each step it
// wakes the Sleep calls and timed waits whose time has come (equal deadlines
// in the order the waits began), then starts the timer procedures that are
// due (equal due times in the order of their TimerStart), one at a time, each
// on a timer thread. After each wake or start, and before it returns, it
// waits until every procedure it started has returned or is blocked in a
// runtime wait (a critical section another thread holds, WaitForSingleObject,
// Sleep, WaitForTimerProcedures), and until every woken sleeper has left its
// wait. So a procedure that needs a lock the caller holds does not deadlock
// the advance: it goes on once the caller lets go, by itself, as does any
// procedure that blocked and is released later. Timers that procedures start
// and that fall due within the advance run within it. What a woken sleeper
// does after its wait runs alongside. Not to be called from a timer
// procedure.
void AdvanceClock(uint64_t Milliseconds);
// Blocks until no timer procedure started with pContext is running (a
// procedure counts from the moment its expiry is taken off the pending list
// until it returns). Called from a procedure of that context, it does not
// wait for that procedure itself.
void WaitForTimerProcedures(PVOID pContext);
// Threads currently blocked in Sleep or a timed wait (finite time-out) and
// not yet woken: lets a test wait until another thread sleeps before it
// advances the simulated clock.
size_t SleepingThreads();
// Blocks until at least Count threads are in SleepingThreads(); false when
// that has not happened within RealMilliseconds of real time (a bound that
// only ends a hung test).
bool WaitForSleepingThreads(size_t Count, uint64_t RealMilliseconds = 60000);

// ---------------------------------------------------------------- code pages

// 437 (the default), 850 or 1252; returns false for any other.
bool SetCodePage(unsigned CodePage);
unsigned CodePage();
// The byte for characters the code page lacks ('?').
UCHAR DefaultChar();
// The wide character a byte of the current code page shows; in 437 and 850
// the control bytes 0x01-0x1F and 0x7F show their glyphs (U+263A ... U+2302),
// and RtlUnicodeToMultiByteN turns those glyphs back into the same bytes.
WCHAR ByteToWide(UCHAR Byte);

// ---------------------------------------------------------------- assertions

size_t AssertionCount();
void ResetAssertionCount();
// Texts of the failed assertions so far (expression text only): the first
// kAssertionTextLimit of them. Later ones are counted by AssertionCount and
// reported, but their texts are not kept, so that a check failing on every
// call cannot grow the process without bound.
constexpr size_t kAssertionTextLimit = 256;
std::vector<std::string> AssertionTexts();
// Silence the report on stderr (tests that provoke violations).
void QuietAssertions(bool fQuiet);

// ---------------------------------------------------------------- trace

// Enable Flags for Class (class 4 is the driver's). Also set from the
// environment variable WD_TRACE (a flag mask for class 4) at load.
void SetTraceMask(ULONG Class, ULONG Flags);
ULONG TraceMask(ULONG Class);
// Capture trace lines in memory instead of writing them to stderr.
void CaptureTrace(bool fCapture);
std::vector<std::string> CapturedTrace();
void ClearCapturedTrace();

} // namespace rt
