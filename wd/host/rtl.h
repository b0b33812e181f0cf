// The host runtime library every driver of the session stack imports:
// memory, one-shot timers and the trace channel.
#pragma once

#include "nt.h"

typedef void (*PTIMER_PROCEDURE)(PVOID pContext);

extern "C" {

// On success *ppBlock holds a new block of at least Size bytes.
NTSTATUS MemoryAllocate(ULONG Size, PVOID* ppBlock);
void MemoryFree(PVOID pBlock);

// One-shot timers. TimerStart returns TRUE when the timer was already pending
// (its due time is replaced) and FALSE when it was idle and is now pending.
// TimerCancel and TimerClose return TRUE when a pending expiry was stopped;
// neither waits for a run that has already begun.
NTSTATUS TimerCreate(ULONG Reserved, HANDLE* phTimer);
BOOLEAN TimerStart(HANDLE hTimer, PTIMER_PROCEDURE pProcedure, PVOID pContext, ULONG Milliseconds);
BOOLEAN TimerCancel(HANDLE hTimer);
BOOLEAN TimerClose(HANDLE hTimer);

// Formats like printf and emits the line when Flags is enabled for Class.
void DbgTrace(ULONG Class, ULONG Flags, const char* Format, ...)
    __attribute__((format(printf, 3, 4)));
// True when any bit of Flags is enabled for Class: lets callers skip the
// formatting of lines nobody reads.
BOOLEAN DbgTraceEnabled(ULONG Class, ULONG Flags);

} // extern "C"
