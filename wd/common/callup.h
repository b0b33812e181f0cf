// The procedures the PD calls back, the broken connection, and the default
// device procedures.
#pragma once

#include "wd.h"

// Call-ups.
[[nodiscard]] NTSTATUS WdOutBufAllocProcedure(PWD pWd, ULONG fWait, ULONG fControl,
                                              POUTBUF* ppOutBuf);
void WdOutBufFreeProcedure(PWD pWd, POUTBUF pOutBuf);
// Returns STATUS_SUCCESS even when the keyboard procedure could only keep or drop the bytes. The
// PD/WD lock may be released during delivery, so callers must recheck state read earlier.
NTSTATUS WdProcessInputProcedure(PWD pWd, PUCHAR pBytes, ULONG ByteCount);
// Clearing WDF_OPEN too means a later WdSetConnected cannot mark the instance connected again.
void WdBrokenProcedure(PWD pWd);
void WdBuildCallUp(PWD pWd, PWDCALLUP pCallUp);

// Default device procedures.
[[nodiscard]] NTSTATUS xAppendBeep(PWD pWd, ULONG Frequency, ULONG Duration);
[[nodiscard]] NTSTATUS xAppendVirtualData(PWD pWd, ULONG Channel, PVOID pData, ULONG ByteCount);
[[nodiscard]] NTSTATUS xAppendVirtualFlushInput(PWD pWd, ULONG Channel);
[[nodiscard]] NTSTATUS xAppendVirtualFlushOutput(PWD pWd, ULONG Channel);
[[nodiscard]] NTSTATUS xAppendMousePosition(PWD pWd, ULONG X, ULONG Y);
[[nodiscard]] NTSTATUS xAppendMouseAttribute(PWD pWd, UCHAR Value);
[[nodiscard]] NTSTATUS xAppendEnableGraphics(PWD pWd);
// Failing here makes WdDisableGraphics skip both its flush and the reset of the remembered
// terminal state.
[[nodiscard]] NTSTATUS xAppendDisableGraphics(PWD pWd);
// WdCancelIo skips its flush on this failure but still passes the cancel to the PD.
[[nodiscard]] NTSTATUS xAppendTerminate(PWD pWd, UCHAR Value);
[[nodiscard]] NTSTATUS xAppendCallback(PWD pWd);
[[nodiscard]] NTSTATUS xVirtualInput(PWD pWd, PVOID pData);
[[nodiscard]] NTSTATUS xAppendKeyboardLeds(PWD pWd, ULONG Leds);
