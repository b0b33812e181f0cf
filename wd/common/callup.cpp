#include "callup.h"

NTSTATUS WdOutBufAllocProcedure(PWD pWd, ULONG fWait, ULONG fControl, POUTBUF* ppOutBuf) {
    (void)pWd;
    (void)fWait;
    (void)fControl;
    (void)ppOutBuf;
    return STATUS_NOT_SUPPORTED;
}

void WdOutBufFreeProcedure(PWD pWd, POUTBUF pOutBuf) {
    (void)pWd;
    (void)pOutBuf;
}

NTSTATUS WdProcessInputProcedure(PWD pWd, PUCHAR pBytes, ULONG ByteCount) {
    (void)pWd;
    (void)pBytes;
    (void)ByteCount;
    return STATUS_NOT_SUPPORTED;
}

void WdBrokenProcedure(PWD pWd) {
    (void)pWd;
}

void WdBuildCallUp(PWD pWd, PWDCALLUP pCallUp) {
    (void)pWd;
    (void)pCallUp;
}

NTSTATUS VirtualFlushOutput(PWD pWd, ULONG Channel) {
    (void)pWd;
    (void)Channel;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendBeep(PWD pWd, ULONG Frequency, ULONG Duration) {
    (void)pWd;
    (void)Frequency;
    (void)Duration;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendVirtualData(PWD pWd, ULONG Channel, PVOID pData, ULONG ByteCount) {
    (void)pWd;
    (void)Channel;
    (void)pData;
    (void)ByteCount;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendVirtualFlushInput(PWD pWd, ULONG Channel) {
    (void)pWd;
    (void)Channel;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendVirtualFlushOutput(PWD pWd, ULONG Channel) {
    (void)pWd;
    (void)Channel;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendMousePosition(PWD pWd, ULONG X, ULONG Y) {
    (void)pWd;
    (void)X;
    (void)Y;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendMouseAttribute(PWD pWd, UCHAR Value) {
    (void)pWd;
    (void)Value;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendEnableGraphics(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendDisableGraphics(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendTerminate(PWD pWd, UCHAR Value) {
    (void)pWd;
    (void)Value;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendCallback(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xVirtualInput(PWD pWd, PVOID pData) {
    (void)pWd;
    (void)pData;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendKeyboardLeds(PWD pWd, ULONG Leds) {
    (void)pWd;
    (void)Leds;
    return STATUS_NOT_SUPPORTED;
}
