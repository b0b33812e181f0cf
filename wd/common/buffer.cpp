#include "buffer.h"

NTSTATUS BufferPoolAlloc(PWD pWd, ULONG Count, ULONG Length) {
    (void)pWd;
    (void)Count;
    (void)Length;
    return STATUS_NOT_SUPPORTED;
}

void BufferPoolFree(PWD pWd) {
    (void)pWd;
}

NTSTATUS BufferAlloc(PWD pWd, ULONG fWait, ULONG fControl, POUTBUF* ppOutBuf) {
    (void)pWd;
    (void)fWait;
    (void)fControl;
    (void)ppOutBuf;
    return STATUS_NOT_SUPPORTED;
}

void BufferFree(PWD pWd, POUTBUF pOutBuf) {
    (void)pWd;
    (void)pOutBuf;
}

NTSTATUS BufferAppend(PWD pWd, const UCHAR* pBytes, ULONG ByteCount) {
    (void)pWd;
    (void)pBytes;
    (void)ByteCount;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BufferAppendRepeat(PWD pWd, UCHAR Byte, ULONG Count) {
    (void)pWd;
    (void)Byte;
    (void)Count;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BufferPdWrite(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BufferFlush(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BufferDelayedFlush(PWD pWd) {
    (void)pWd;
    return STATUS_NOT_SUPPORTED;
}

void BufferTimer(PVOID pContext) {
    (void)pContext;
}
