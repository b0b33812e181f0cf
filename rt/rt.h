// Hooks of the Linux runtime that tests and the host use beside the services
// the driver imports (wd/host/nt.h, wd/host/rtl.h).
#pragma once

#include "../wd/host/nt.h"
#include "../wd/host/rtl.h"

#include <cstddef>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------- events

// Fail the Nth CreateEventW from now, leaving Status for the calling thread.
void FailEventCreationAfter(unsigned Nth, NTSTATUS Status = STATUS_INSUFFICIENT_RESOURCES);

// ---------------------------------------------------------------- clock and timers

// Milliseconds on the runtime clock (real or simulated).
uint64_t Now();
// Switch to a simulated clock starting at 0 (true) or back to the real one.
// Only while no timer is pending and nobody sleeps.
void UseSimulatedClock(bool fSimulated);
bool ClockIsSimulated();
// Simulated clock only: move the clock forward by Milliseconds, running every
// timer that falls due (in due order, on the timer threads) and waking every
// Sleep and timed wait that ends; returns once those timer procedures have run.
void AdvanceClock(uint64_t Milliseconds);
// Blocks until no timer procedure started with pContext is running.
void WaitForTimerProcedures(PVOID pContext);
// Threads currently blocked in Sleep or a timed wait on the simulated clock.
size_t SleepingThreads();

// ---------------------------------------------------------------- code pages

// 437 (the default), 850 or 1252; returns false for any other.
bool SetCodePage(unsigned CodePage);
unsigned CodePage();
// The byte for characters the code page lacks ('?').
UCHAR DefaultChar();
// The wide character a byte of the current code page shows.
WCHAR ByteToWide(UCHAR Byte);

// ---------------------------------------------------------------- assertions

size_t AssertionCount();
void ResetAssertionCount();
// Texts of the failed assertions so far (expression text only).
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
