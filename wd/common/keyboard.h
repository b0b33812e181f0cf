// Keyboard input: PC scan codes into keyboard input records for the host.
#pragma once

#include "wd.h"

NTSTATUS ProcessKeyboardInput(PWD pWd, PUCHAR pBytes, ULONG ByteCount);
