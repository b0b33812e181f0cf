// Output buffering: the buffer pool shared with the PD, the output stream and
// the immediate and delayed flushes.
#pragma once

#include "wd.h"

// Pool. All four are called holding the PD/WD lock.
[[nodiscard]] NTSTATUS BufferPoolAlloc(PWD pWd, ULONG Count, ULONG Length);
void BufferPoolFree(PWD pWd);
[[nodiscard]] NTSTATUS BufferAlloc(PWD pWd, ULONG fWait, ULONG fControl, POUTBUF* ppOutBuf);
void BufferFree(PWD pWd, POUTBUF pOutBuf);
// The driver's own wait when the PD cannot wait for a buffer: leaves the
// PD/WD lock (held exactly once) for 200 ms so that the PD's threads can hand
// buffers back, then takes it again.
void BufferSleepUnlocked(PWD pWd);
// Buffers of the pool that are neither free nor the current buffer: handed to
// the PD with PD$WRITE or taken by the PD through the allocation call-up.
ULONG BufferOutCount(PWD pWd);

// Stream. The caller holds both host locks.
[[nodiscard]] NTSTATUS BufferAppend(PWD pWd, const UCHAR* pBytes, ULONG ByteCount);
[[nodiscard]] NTSTATUS BufferAppendRepeat(PWD pWd, UCHAR Byte, ULONG Count);
[[nodiscard]] NTSTATUS BufferPdWrite(PWD pWd);

// Flushing.
[[nodiscard]] NTSTATUS BufferFlush(PWD pWd);
[[nodiscard]] NTSTATUS BufferDelayedFlush(PWD pWd);
// True when a flush would send something: bytes in the current buffer, or a
// terminal cursor not known to be where the console wants it.
bool BufferFlushPending(PWD pWd);
void BufferTimer(PVOID pContext); // the timer procedure; pContext is the PWD
