#include "keyboard.h"

NTSTATUS ProcessKeyboardInput(PWD pWd, PUCHAR pBytes, ULONG ByteCount) {
    (void)pWd;
    (void)pBytes;
    (void)ByteCount;
    return STATUS_NOT_SUPPORTED;
}
