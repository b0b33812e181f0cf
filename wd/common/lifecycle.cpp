#include "wdapi.h"

#include "buffer.h"
#include "callup.h"
#include "keyboard.h"
#include "text.h"
#include "../vt420/terminal.h"

#include <cstring>

// A PD information call (procedure 9); a class without data passes a null
// pointer and length 0.
NTSTATUS PdSetInformation(PWD pWd, ULONG Class, PVOID pData, ULONG Length) {
    PDSETINFORMATION Information;
    Information.PdInformationClass = Class;
    Information.pPdInformation = pData;
    Information.PdInformationLength = Length;
    return pWd->pPdCall(pWd->pPdContext, PD_SETINFORMATION, &Information);
}

void InstallDefaultProcedures(PWD pWd) {
    pWd->pAppendStringAttr = xAppendStringAttr;
    pWd->pAppendBeep = xAppendBeep;
    pWd->pAppendVirtualData = xAppendVirtualData;
    pWd->pAppendVirtualFlushInput = xAppendVirtualFlushInput;
    pWd->pAppendVirtualFlushOutput = xAppendVirtualFlushOutput;
    pWd->pAppendMousePosition = xAppendMousePosition;
    pWd->pAppendMouseAttribute = xAppendMouseAttribute;
    pWd->pAppendEnableGraphics = xAppendEnableGraphics;
    pWd->pAppendDisableGraphics = xAppendDisableGraphics;
    pWd->pAppendTerminate = xAppendTerminate;
    pWd->pAppendCallback = xAppendCallback;
    pWd->pAppendScrollScreenUp = xAppendScrollScreenUp;
    pWd->pAppendScrollRectRight = xAppendScrollRectRight;
    pWd->pAppendScrollRectLeft = xAppendScrollRectLeft;
    pWd->pAppendScrollRectDown = xAppendScrollRectDown;
    pWd->pAppendScrollRectUp = xAppendScrollRectUp;
    pWd->pVirtualInput = xVirtualInput;
    pWd->pProcessKeyboardInput = ProcessKeyboardInput;
    pWd->pAppendKeyboardLeds = xAppendKeyboardLeds;
}

// Scratch area for converting wide characters to bytes, in bytes.
static constexpr ULONG CONVERT_BUFFER_LENGTH = 200;

// Builds everything the instance needs from the host's open record. A failing
// step unwinds what the steps before it built, in reverse order.
NTSTATUS WdOpen(PWD pWd, PWDOPEN pOpen) {
    NTSTATUS Status;
    PVOID pConvertBuffer = nullptr;
    WDCALLUP CallUp;

    pWd->OutBufFreeList.Flink = &pWd->OutBufFreeList;
    pWd->OutBufFreeList.Blink = &pWd->OutBufFreeList;

    pWd->pIoCritSec = pOpen->pIoCritSec;
    pWd->pPdWdCritSec = pOpen->pPdWdCritSec;
    pWd->pClient = pOpen->pClient;
    pWd->pStatus = pOpen->pStatus;
    pWd->OutBufDelay = pOpen->OutBufDelay;
    pWd->OutBufHeader = pOpen->OutBufHeader;
    pWd->OutBufTrailer = pOpen->OutBufTrailer;
    pWd->OutBufParamLength = pOpen->OutBufParamLength;
    pWd->pKeyboardProcedure = pOpen->pKeyboardProcedure;
    pWd->pBrokenProcedure = pOpen->pBrokenProcedure;
    pWd->pPdContext = pOpen->pPdContext;
    pWd->pPdCall = pOpen->pPdCall;
    if (pOpen->fRestricted & 1)
        pWd->Flags |= WDF_RESTRICTED;
    else
        pWd->Flags &= ~WDF_RESTRICTED;
    // A prefix or a key release the last session left pending belongs to it,
    // not to the keys and updates of this one.
    pWd->Flags &= ~(WDF_PENDING_E0 | WDF_PENDING_E1 | WDF_FLUSH_NOW);

    InstallDefaultProcedures(pWd);

    Status = TerminalOpen(pWd);
    if (!NT_SUCCESS(Status))
        goto FailTerminal;
    pWd->Flags |= WDF_ATTR_TABLES;
    pWd->LastCellIndex = pWd->ScreenRows * pWd->ScreenColumns - 1;

    Status = BufferPoolAlloc(pWd, pOpen->OutBufCount, pOpen->OutBufLength);
    if (!NT_SUCCESS(Status))
        goto FailPool;
    Status = BufferAlloc(pWd, 1, 0, &pWd->pOutBufCurrent);
    if (!NT_SUCCESS(Status))
        goto FailBuffers;

    Status = MemoryAllocate(CONVERT_BUFFER_LENGTH, &pConvertBuffer);
    if (!NT_SUCCESS(Status))
        goto FailBuffers;
    pWd->pConvertBuffer = static_cast<PUCHAR>(pConvertBuffer);
    pWd->ConvertBufferLength = CONVERT_BUFFER_LENGTH;

    Status = AllocateInputBuffer(pWd, pOpen->InputBufferLength);
    if (!NT_SUCCESS(Status))
        goto FailInputBuffer;

    // The PD keeps its own copy of the record.
    WdBuildCallUp(pWd, &CallUp);
    Status = PdSetInformation(pWd, PdClassCallUp, &CallUp, sizeof(WDCALLUP));
    if (!NT_SUCCESS(Status))
        goto FailCallUp;

    pOpen->Result0 = 0;
    pOpen->Result1 = 0;
    pWd->Flags |= WDF_OPEN;
    WdTrace(TRACE_RESULT, "WdOpen: success\n");
    return STATUS_SUCCESS;

FailCallUp:
    MemoryFree(pWd->pInputBuffer);
    pWd->pInputBuffer = nullptr;
FailInputBuffer:
    MemoryFree(pWd->pConvertBuffer);
    pWd->pConvertBuffer = nullptr;
FailBuffers:
    BufferPoolFree(pWd); // returns the current buffer too, if one was taken
FailPool:
    (void)TerminalClose(pWd);
FailTerminal:
    WdTrace(TRACE_ERROR, "WdOpen: Status=0x%x\n", (ULONG)Status);
    return Status;
}

// Lets the terminal say goodbye when it is connected, detaches from the PD,
// releases every writer still waiting on a channel and frees what WdOpen built
// and what the last connection left in the client data.
//
// A connected instance needs the close record for the terminate value. Without
// one nothing is said to the terminal and the request is answered with
// 0xC000000D, but the instance is closed all the same: a host that ignores
// the answer goes on to unload, and nothing may outlive that.
NTSTATUS WdClose(PWD pWd, PWDCLOSE pClose) {
    WdTrace(TRACE_RESULT, "WdClose (enter)\n");

    NTSTATUS Result = STATUS_SUCCESS;
    if ((pWd->Flags & WDF_CONNECTED) && !pClose) {
        WdTrace(TRACE_ERROR, "WdClose: no close record\n");
        Result = STATUS_INVALID_PARAMETER;
    } else if ((pWd->Flags & WDF_CONNECTED) && !(pWd->Flags & WDF_RESTRICTED)) {
        if (NT_SUCCESS(pWd->pAppendTerminate(pWd, pClose->TerminateValue)))
            (void)BufferFlush(pWd);
    }

    pWd->Flags &= ~WDF_OPEN;
    pWd->Flags &= ~WDF_CONNECTED;

    (void)PdSetInformation(pWd, PdClassCancelWrite, nullptr, 0);
    (void)PdSetInformation(pWd, PdClassDetach, nullptr, 0);

    VirtualReleaseWaiters(pWd, 1 /* close the events */);

    (void)TerminalClose(pWd);
    BufferPoolFree(pWd);

    if (pWd->pInputBuffer) {
        MemoryFree(pWd->pInputBuffer);
        pWd->pInputBuffer = nullptr;
    }
    pWd->InputCount = 0; // kept keys of this session go with it
    if (pWd->pConvertBuffer) {
        MemoryFree(pWd->pConvertBuffer);
        pWd->pConvertBuffer = nullptr;
    }

    // Nothing of the last connection outlives the instance's close.
    ClientDataFree(pWd->pClient);

    WdTrace(TRACE_RESULT, "WdClose (exit)\n");
    return Result;
}

// Fixed capability values the host hands on to the client.
static void FillCapabilities(PWDCONNECT pConnect) {
    if (PWDCAPS1 pCaps = pConnect->pCaps1) {
        pCaps->Field1 = 4;
        pCaps->Field2 = 2;
        pCaps->Field3 = 40;
        pCaps->Field5 = 100;
    }
    if (PWDCAPS2 pCaps = pConnect->pCaps2) {
        pCaps->Field1 = 4;
        pCaps->Field2 = 0;
        pCaps->Field3 = 1;
        pCaps->Field4 = 12;
        pCaps->Field5 = 0;
        pCaps->Field6 = 101;
        pCaps->Field8 = 1200;
        pCaps->Field9 = 0;
        pCaps->Field10 = 2;
        pCaps->Field11 = 250;
        pCaps->Field12 = 0;
        pCaps->Field13 = 30;
        pCaps->Field14 = 1000;
    }
    if (PWDCAPS3 pCaps = pConnect->pCaps3) {
        pCaps->Field1 = 0;
        pCaps->Field2 = 2;
    }
}

// First half of a connection: answers the host's questions, drops what an
// earlier connection left and queues the terminal's setup, which WdConnected
// flushes.
NTSTATUS WdConnect(PWD pWd, PWDCONNECT pConnect) {
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pIoCritSec)->OwningThread);
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    if (!(pWd->Flags & WDF_OPEN))
        return STATUS_CTX_CLOSE_PENDING;

    // Everything below works on the client data.
    if (!pWd->pClient) {
        WdTrace(TRACE_ERROR, "WdConnect: Status=0x%x\n", (ULONG)STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    FillCapabilities(pConnect);
    ClientDataFree(pWd->pClient);

    NTSTATUS Status = TerminalConnect(pWd);
    if (!NT_SUCCESS(Status)) {
        WdTrace(TRACE_ERROR, "WdConnect: Status=0x%x\n", (ULONG)Status);
        return Status;
    }
    WdTrace(TRACE_RESULT, "WdConnect: success\n");
    return STATUS_SUCCESS;
}

// Before the pool is rebuilt, every buffer the PD holds must be back (the
// setup string just flushed may still be on its way out). Waits as BufferAlloc
// waits for a free buffer: the PD is asked to wait, and when it cannot, the
// driver sleeps without the PD/WD lock so that the PD's threads can hand
// buffers back. Gives up with 0xC00A0006 when the instance is closed or the
// line breaks meanwhile.
[[nodiscard]] static NTSTATUS WaitForPdBuffers(PWD pWd) {
    while (BufferOutCount(pWd) != 0) {
        NTSTATUS Status = PdSetInformation(pWd, PdClassWaitOutBuf, nullptr, 0);
        if (Status == STATUS_CANT_WAIT) {
            // A caller holding the lock more than once could not let go of it.
            if (pWd->pPdWdCritSec->RecursionCount > 1)
                return STATUS_IO_TIMEOUT;
            BufferSleepUnlocked(pWd);
        } else if (!NT_SUCCESS(Status)) {
            return Status;
        }
        if (!(pWd->Flags & WDF_OPEN))
            return STATUS_CTX_CLOSE_PENDING;
    }
    return STATUS_SUCCESS;
}

// A PD call whose parameter is one 32-bit word, 0, not read back.
[[nodiscard]] static NTSTATUS PdCallWord(PWD pWd, ULONG ProcIndex) {
    ULONG Word = 0;
    return pWd->pPdCall(pWd->pPdContext, ProcIndex, &Word);
}

// Adopts what the client declared between WdConnect and this call: flow
// control per channel, buffer count, input buffer length and output delay.
// A failing step ends the sequence; what earlier steps did stays done.
[[nodiscard]] static NTSTATUS ConnectedSteps(PWD pWd, PVOID Value) {
    PWDCLIENTDATA pClient = pWd->pClient;
    for (ULONG Channel = 0; Channel < WD_VIRTUAL_CHANNELS; Channel++) {
        if (PWDCHANNELMODULE pModule = pClient->pChannelModule[Channel])
            pWd->Virtual[Channel].FlowDescriptor = pModule->FlowDescriptor;
    }

    WD_RETURN_IF_FAILED(PdCallWord(pWd, PD_CALL_5));
    WD_RETURN_IF_FAILED(TerminalConnected(pWd, (ULONG)(ULONG_PTR)Value));
    WD_RETURN_IF_FAILED(BufferFlush(pWd)); // the setup queued by WdConnect
    WD_RETURN_IF_FAILED(PdSetInformation(pWd, PdClassConnected, nullptr, 0));

    if (PWDSETTINGS pSettings = pClient->pClientWdSettings) {
        // A count of 0 keeps the pool, as a delay of 0xFFFF keeps the delay.
        if (pSettings->OutBufCount != 0 && pSettings->OutBufCount != pWd->OutBufCount) {
            WdTrace(TRACE_CLASSES, "WdConnected: resize outbuf pool\n");
            // The setup string may still be with the PD.
            WD_RETURN_IF_FAILED(WaitForPdBuffers(pWd));
            WD_RETURN_IF_FAILED(BufferPoolAlloc(pWd, pSettings->OutBufCount, pWd->OutBufLength));
        }
        if (pSettings->InputBufferLength != pWd->InputBufferLength) {
            WdTrace(TRACE_CLASSES, "WdConnected: resize vek buffer\n");
            // Keys kept from before the connection was complete do not move
            // into the new buffer.
            if (pWd->InputCount != 0) {
                WdTrace(TRACE_ERROR, "WdConnected: %u kept input bytes dropped\n", pWd->InputCount);
                pWd->InputCount = 0;
            }
            WD_RETURN_IF_FAILED(AllocateInputBuffer(pWd, pSettings->InputBufferLength));
        }
        if (pSettings->OutBufDelay != 0xFFFF)
            pWd->OutBufDelay = pSettings->OutBufDelay;
    }

    return PdCallWord(pWd, PD_CALL_4);
}

NTSTATUS WdConnected(PWD pWd, PVOID Value) {
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pIoCritSec)->OwningThread);
    WD_ASSERT(GetCurrentThreadId() == (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    if (!(pWd->Flags & WDF_OPEN))
        return STATUS_CTX_CLOSE_PENDING;

    NTSTATUS Status = pWd->pClient ? ConnectedSteps(pWd, Value) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(Status)) {
        WdTrace(TRACE_ERROR, "WdConnected: Status=0x%x\n", (ULONG)Status);
        return Status;
    }
    pWd->Flags |= WDF_CONNECTED;
    WdTrace(TRACE_RESULT, "WdConnected: success\n");
    return STATUS_SUCCESS;
}

// Replaces the input buffer. A failed allocation leaves a zero-length one.
NTSTATUS AllocateInputBuffer(PWD pWd, ULONG Length) {
    WD_ASSERT(pWd->InputCount == 0);
    if (pWd->pInputBuffer) {
        MemoryFree(pWd->pInputBuffer);
        pWd->pInputBuffer = nullptr;
    }
    PVOID pBuffer = nullptr;
    NTSTATUS Status = MemoryAllocate(Length, &pBuffer);
    if (!NT_SUCCESS(Status)) {
        Length = 0;
        pBuffer = nullptr;
    }
    pWd->pInputBuffer = static_cast<PUCHAR>(pBuffer);
    pWd->InputBufferLength = Length;
    pWd->InputCount = 0;
    WdTrace(TRACE_BUFFER, "AllocateInputBuffer: %u\n", Length);
    return Status;
}

// Frees one allocation of the client data and clears its field.
static void FreeClientField(PVOID* ppField) {
    if (*ppField) {
        MemoryFree(*ppField);
        *ppField = nullptr;
    }
}

// Releases every allocation hanging from the client data, in field order.
// One channel module record may serve several channels: it is freed once.
void ClientDataFree(PWDCLIENTDATA pClient) {
    if (!pClient)
        return;
    FreeClientField(&pClient->pAllocation0);
    for (PVOID& pAllocation : pClient->pAllocations1)
        FreeClientField(&pAllocation);
    FreeClientField(&pClient->pWdModule);
    for (ULONG Channel = 0; Channel < WD_VIRTUAL_CHANNELS; Channel++) {
        PWDCHANNELMODULE pModule = pClient->pChannelModule[Channel];
        if (!pModule)
            continue;
        for (ULONG Later = Channel + 1; Later < WD_VIRTUAL_CHANNELS; Later++) {
            if (pClient->pChannelModule[Later] == pModule)
                pClient->pChannelModule[Later] = nullptr;
        }
        MemoryFree(pModule);
        pClient->pChannelModule[Channel] = nullptr;
    }
    for (PVOID& pAllocation : pClient->pAllocations2)
        FreeClientField(&pAllocation);
    for (PVOID& pAllocation : pClient->pAllocations3)
        FreeClientField(&pAllocation);
    if (pClient->pClientWdSettings) {
        MemoryFree(pClient->pClientWdSettings);
        pClient->pClientWdSettings = nullptr;
    }
    for (PVOID& pAllocation : pClient->pAllocations4)
        FreeClientField(&pAllocation);
    FreeClientField(&pClient->pAllocation5);
    // The text mode table is the driver's own constant data.
    pClient->TextModeCount = 0;
    pClient->pTextModes = nullptr;
}
