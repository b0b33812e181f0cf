// Keyboard input: PC scan codes into keyboard input records for the host.
#pragma once

#include "wd.h"

// Called on the PD's thread holding the PD/WD lock once. Holding it more than
// once, nothing is delivered: the bytes are kept in the input buffer for the
// next call, which delivers them first, and the answer is 0xC00000B5.
NTSTATUS ProcessKeyboardInput(PWD pWd, PUCHAR pBytes, ULONG ByteCount);
