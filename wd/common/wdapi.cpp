#include "wdapi.h"

#include "buffer.h"
#include "callup.h"
#include "keyboard.h"
#include "text.h"
#include "../vt420/terminal.h"

#include <cstddef>
#include <cstring>

// ---------------------------------------------------------------- entry points

// The table holds procedures of one type, (instance, argument); each entry
// hands its argument on as the record its procedure takes.
template <typename Argument, NTSTATUS (*Procedure)(PWD, Argument)>
NTSTATUS TableEntryOf(PVOID pWd, PVOID pArgument) {
    return Procedure(static_cast<PWD>(pWd), static_cast<Argument>(pArgument));
}
template <auto Procedure> constexpr PWDPROCEDURE TableEntry = nullptr;
template <typename Argument, NTSTATUS (*Procedure)(PWD, Argument)>
constexpr PWDPROCEDURE TableEntry<Procedure> = TableEntryOf<Argument, Procedure>;

NTSTATUS WdLoad(PWDLOAD pWdLoad) {
    PVOID pTable = nullptr;
    WD_RETURN_IF_FAILED(MemoryAllocate(WD_PROCEDURE_COUNT * sizeof(PWDPROCEDURE), &pTable));
    pWdLoad->pProcedures = pTable;
    PWDPROCEDURE* pProcedures = static_cast<PWDPROCEDURE*>(pTable);
    pProcedures[WD_OPEN] = TableEntry<WdOpen>;
    pProcedures[WD_CLOSE] = TableEntry<WdClose>;
    pProcedures[WD_CONNECT] = TableEntry<WdConnect>;
    pProcedures[WD_QUERYINFORMATION] = TableEntry<WdQueryInformation>;
    pProcedures[WD_SETINFORMATION] = TableEntry<WdSetInformation>;
    pProcedures[WD_WRITEREGION] = TableEntry<WdWriteRegion>;
    pProcedures[WD_SCROLL] = TableEntry<WdScroll>;
    pProcedures[WD_BEEP] = TableEntry<WdBeep>;
    pProcedures[WD_VIRTUALWRITE] = TableEntry<WdVirtualWrite>;
    pProcedures[WD_CONNECTED] = TableEntry<WdConnected>;

    PVOID pInstance = nullptr;
    NTSTATUS Status = MemoryAllocate(sizeof(WD), &pInstance);
    if (!NT_SUCCESS(Status)) {
        MemoryFree(pTable);
        pWdLoad->pProcedures = nullptr;
        return Status;
    }
    memset(pInstance, 0, sizeof(WD));
    PWD pWd = static_cast<PWD>(pInstance);
    pWd->pWdLoad = pWdLoad;
    pWdLoad->pWd = pWd;
    return STATUS_SUCCESS;
}

// The host calls this after WdClose, once the busy count is 0. The pointers
// are cleared so that a second unload of the same record does nothing.
NTSTATUS WdUnload(PWDLOAD pWdLoad) {
    MemoryFree(pWdLoad->pWd);
    pWdLoad->pWd = nullptr;
    MemoryFree(pWdLoad->pProcedures);
    pWdLoad->pProcedures = nullptr;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- busy count

void WdReference(PWD pWd) { pWd->pWdLoad->BusyCount++; }

void WdDereference(PWD pWd) {
    PWDLOAD pWdLoad = pWd->pWdLoad;
    if (--pWdLoad->BusyCount == 0 && pWdLoad->hBusyEvent)
        SetEvent(pWdLoad->hBusyEvent);
}

// ---------------------------------------------------------------- table procedures

// A PD information call (procedure 9); a class without data passes a null
// pointer and length 0.
[[nodiscard]] static NTSTATUS PdSetInformation(PWD pWd, ULONG Class, PVOID pData, ULONG Length) {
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
NTSTATUS WdClose(PWD pWd, PWDCLOSE pClose) {
    WdTrace(TRACE_RESULT, "WdClose (enter)\n");

    if ((pWd->Flags & WDF_CONNECTED) && !(pWd->Flags & WDF_RESTRICTED)) {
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
    if (pWd->pConvertBuffer) {
        MemoryFree(pWd->pConvertBuffer);
        pWd->pConvertBuffer = nullptr;
    }

    // Nothing of the last connection outlives the instance's close.
    ClientDataFree(pWd->pClient);

    WdTrace(TRACE_RESULT, "WdClose (exit)\n");
    return STATUS_SUCCESS;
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

NTSTATUS WdQueryInformation(PWD pWd, PWDQUERYINFORMATION pQuery) {
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_CTX_CLOSE_PENDING;

    NTSTATUS Status = STATUS_SUCCESS;
    if (pQuery->WdInformationClass == WdQueryTextModes) {
        PWDQUERYINFORMATION pWdQueryInformation = pQuery;
        WD_ASSERT(pWdQueryInformation->WdInformationLength == sizeof(WD_TEXTMODES));
        PWD_TEXTMODES pTextModes = static_cast<PWD_TEXTMODES>(pQuery->pWdInformation);
        // The two fields written end with the table pointer.
        constexpr ULONG Needed = offsetof(WD_TEXTMODES, pTextModes) + sizeof(pTextModes->pTextModes);
        if (!pTextModes || !pWd->pClient)
            Status = STATUS_INVALID_PARAMETER;
        else if (pQuery->WdInformationLength < Needed)
            Status = STATUS_BUFFER_TOO_SMALL;
        else {
            pTextModes->TextModeCount = pWd->pClient->TextModeCount;
            pTextModes->pTextModes = pWd->pClient->pTextModes;
        }
    }

    WdTrace(TRACE_RESULT, "WdQueryInformation(%u): Status=0x%x\n", pQuery->WdInformationClass,
            (ULONG)Status);
    return Status;
}

// The data record of a set-information class, or null when the host passed
// none or one shorter than the record.
template <typename RECORD> static RECORD* InformationRecord(PWDSETINFORMATION pSet) {
    if (!pSet->pWdInformation || pSet->WdInformationLength < sizeof(RECORD))
        return nullptr;
    return static_cast<RECORD*>(pSet->pWdInformation);
}

// Classes that produce output flush after the usual delay when the host asks
// for it and the output was appended.
[[nodiscard]] static NTSTATUS DelayedFlushIfAsked(PWD pWd, PWDSETINFORMATION pSet,
                                                  NTSTATUS Status) {
    if (NT_SUCCESS(Status) && pSet->fFlush)
        return BufferDelayedFlush(pWd);
    return Status;
}

// Forgets what the driver knows of the terminal's page, cursor and rendition,
// so that the next video mode and cursor requests send everything again.
static void ResetTerminalState(PWD pWd) {
    pWd->ScreenRows = 0;
    pWd->ScreenColumns = 0;
    pWd->LastCellIndex = pWd->ScreenRows * pWd->ScreenColumns - 1; // no last cell
    pWd->CursorIndex = 0;
    pWd->ConsoleCursorIndex = 0;
    pWd->CursorSize = 0;
    pWd->Flags &= ~(WDF_CURSOR_VISIBLE | WDF_ATTR_TABLES);
}

// Keeps a window coordinate inside 0 .. Count - 1.
static ULONG ClipToWindow(LONG Value, ULONG Count) {
    if (Value < 0 || Count == 0)
        return 0;
    if ((ULONG)Value >= Count)
        return Count - 1;
    return (ULONG)Value;
}

// Where the session wants the cursor, relative to the console window; every
// later flush puts it there, and with move-now it goes there at once.
[[nodiscard]] static NTSTATUS SetCursorPosition(PWD pWd, PWDSETINFORMATION pSet) {
    PWDCURSORPOSITION pPosition = InformationRecord<WDCURSORPOSITION>(pSet);
    if (!pPosition || !pPosition->pScreenInfo)
        return STATUS_INVALID_PARAMETER;
    const SCREENINFO* pScreenInfo = pPosition->pScreenInfo;
    ULONG Column = ClipToWindow((LONG)pPosition->X - pScreenInfo->WindowLeft, pWd->ScreenColumns);
    ULONG Row = ClipToWindow((LONG)pPosition->Y - pScreenInfo->WindowTop, pWd->ScreenRows);
    pWd->ConsoleCursorIndex = Row * pWd->ScreenColumns + Column;

    NTSTATUS Status = AppendCursorAttributes(pWd, pWd->CursorSize, pPosition->fVisible);
    if (NT_SUCCESS(Status) && pPosition->fMoveNow)
        Status = AppendCursorPosition(pWd, Row, Column);
    return DelayedFlushIfAsked(pWd, pSet, Status);
}

// A position already passed on is not sent again; a failed send leaves the
// remembered one, so the same position is offered next time.
[[nodiscard]] static NTSTATUS SetMousePosition(PWD pWd, PWDSETINFORMATION pSet) {
    PWDMOUSEPOSITION pPosition = InformationRecord<WDMOUSEPOSITION>(pSet);
    if (!pPosition)
        return STATUS_INVALID_PARAMETER;
    ULONG X = pPosition->X;
    ULONG Y = pPosition->Y;
    if (X == (pWd->LastMousePosition & 0xFFFF) && Y == (pWd->LastMousePosition >> 16))
        return STATUS_SUCCESS;
    NTSTATUS Status = pWd->pAppendMousePosition(pWd, X, Y);
    if (!NT_SUCCESS(Status))
        return Status;
    pWd->LastMousePosition = (Y << 16) | (X & 0xFFFF);
    return DelayedFlushIfAsked(pWd, pSet, Status);
}

// The channel of classes 26 and 27, or null when the record is missing or
// names a channel the instance keeps no state for.
static PWDCHANNEL ChannelRecord(PWDSETINFORMATION pSet) {
    PWDCHANNEL pChannel = InformationRecord<WDCHANNEL>(pSet);
    if (!pChannel || pChannel->Channel >= WD_VIRTUAL_CHANNELS)
        return nullptr;
    return pChannel;
}

[[nodiscard]] static NTSTATUS SetInformationClass(PWD pWd, PWDSETINFORMATION pSet) {
    NTSTATUS Status = STATUS_SUCCESS;
    switch (pSet->WdInformationClass) {
    case WdSetVideoMode: {
        PWDVIDEOMODE pVideoMode = static_cast<PWDVIDEOMODE>(pSet->pWdInformation);
        WD_ASSERT(pVideoMode);
        if (!pVideoMode || pSet->WdInformationLength < sizeof(WDVIDEOMODE))
            return STATUS_INVALID_PARAMETER;
        Status = AppendVideoMode(pWd, pVideoMode->Rows, pVideoMode->Columns,
                                 pVideoMode->ModeIndex, pVideoMode->CodePage);
        WdTrace(TRACE_TERMINAL, "AppendVideoMode, (%u,%u), index %u, cp %u\n", pVideoMode->Rows,
                pVideoMode->Columns, pVideoMode->ModeIndex, pVideoMode->CodePage);
        pWd->LastCellIndex = pWd->ScreenRows * pWd->ScreenColumns - 1;
        return DelayedFlushIfAsked(pWd, pSet, Status);
    }
    case WdResetState:
        (void)BufferFlush(pWd);
        ResetTerminalState(pWd);
        return STATUS_SUCCESS;
    case WdFontCodePage:
        WdTrace(TRACE_CLASSES, "WdFontCodePage\n");
        return STATUS_SUCCESS;
    case WdEnableGraphics:
        WdTrace(TRACE_CLASSES, "WdEnableGraphics\n");
        Status = pWd->pAppendEnableGraphics(pWd);
        return DelayedFlushIfAsked(pWd, pSet, Status);
    case WdDisableGraphics:
        WdTrace(TRACE_CLASSES, "WdDisableGraphics\n");
        Status = pWd->pAppendDisableGraphics(pWd);
        if (NT_SUCCESS(Status)) {
            (void)BufferFlush(pWd);
            ResetTerminalState(pWd);
        }
        return Status;
    case WdSetCursorAttributes: {
        PWDCURSORATTRIBUTES pAttributes = InformationRecord<WDCURSORATTRIBUTES>(pSet);
        if (!pAttributes)
            return STATUS_INVALID_PARAMETER;
        Status = AppendCursorAttributes(pWd, pAttributes->CursorSize, pAttributes->fVisible);
        return DelayedFlushIfAsked(pWd, pSet, Status);
    }
    case WdSetCursorPosition:
        return SetCursorPosition(pWd, pSet);
    case WdKeyboardIndicators:
        WdTrace(TRACE_CLASSES, "WdKeyboardIndicators\n");
        return STATUS_SUCCESS;
    case WdKeyboardTypematic:
        WdTrace(TRACE_CLASSES, "WdKeyboardTypematic\n");
        return STATUS_SUCCESS;
    case WdSetMouseAttribute: {
        PWDMOUSEATTRIBUTE pAttribute = InformationRecord<WDMOUSEATTRIBUTE>(pSet);
        if (!pAttribute)
            return STATUS_INVALID_PARAMETER;
        Status = pWd->pAppendMouseAttribute(pWd, pAttribute->Attribute);
        return DelayedFlushIfAsked(pWd, pSet, Status);
    }
    case WdSetMousePosition:
        return SetMousePosition(pWd, pSet);
    case WdSetMouseAttributeDirect:
        // The attribute travels in the length field; there is no record.
        Status = pWd->pAppendMouseAttribute(pWd, (UCHAR)pSet->WdInformationLength);
        return DelayedFlushIfAsked(pWd, pSet, Status);
    case WdVirtualInput:
        WdTrace(TRACE_CLASSES, "WdVirtualInput\n");
        return pWd->pVirtualInput(pWd, pSet->pWdInformation);
    case WdSyncOutput:
        // Without a delay everything has gone out already.
        if (pWd->OutBufDelay == 0)
            return STATUS_SUCCESS;
        WdTrace(TRACE_RENDITION, "WdSyncOutput\n");
        return BufferFlush(pWd);
    case WdSyncThread:
        WdTrace(TRACE_CLASSES, "WdSyncThread\n");
        return PdSetInformation(pWd, PdClassSyncThread, nullptr, 0);
    case WdCancelIo:
        WdTrace(TRACE_CLASSES, "WdCancelIo\n");
        if (NT_SUCCESS(pWd->pAppendTerminate(pWd, 1)))
            (void)BufferFlush(pWd);
        return PdSetInformation(pWd, PdClassCancelIo, nullptr, 0);
    case WdCallback:
        WdTrace(TRACE_RESULT, "WdCallback\n");
        if (NT_SUCCESS(pWd->pAppendCallback(pWd)))
            (void)BufferFlush(pWd);
        (void)PdSetInformation(pWd, PdClassCancelWrite, nullptr, 0);
        Status = PdSetInformation(pWd, PdClassCallback, pSet->pWdInformation,
                                  pSet->WdInformationLength);
        if (!NT_SUCCESS(Status))
            (void)PdSetInformation(pWd, PdClassCancelIo, pSet->pWdInformation,
                                   pSet->WdInformationLength);
        return Status;
    case WdSetConnected:
        WdTrace(TRACE_RESULT, "WdSetConnected\n");
        if (pWd->Flags & WDF_OPEN)
            pWd->Flags |= WDF_CONNECTED;
        return STATUS_SUCCESS;
    case WdKeyboardLedFlag: {
        PWDKEYBOARDLEDS pLeds = InformationRecord<WDKEYBOARDLEDS>(pSet);
        if (!pLeds)
            return STATUS_INVALID_PARAMETER;
        Status = pWd->pAppendKeyboardLeds(pWd, pLeds->Leds);
        Status = DelayedFlushIfAsked(pWd, pSet, Status);
        WdTrace(TRACE_RESULT, "WdKeyboardLedFlag: LED=%04X, Status=%X\n", pLeds->Leds,
                (ULONG)Status);
        return Status;
    }
    case WdVirtualFlushInput: {
        PWDCHANNEL pChannel = ChannelRecord(pSet);
        if (!pChannel)
            return STATUS_INVALID_PARAMETER;
        WdTrace(TRACE_CLASSES, "WdVirtualFlushInput: %u\n", pChannel->Channel);
        Status = pWd->pAppendVirtualFlushInput(pWd, pChannel->Channel);
        if (NT_SUCCESS(Status))
            Status = BufferFlush(pWd);
        return Status;
    }
    case WdVirtualFlushOutput: {
        PWDCHANNEL pChannel = ChannelRecord(pSet);
        if (!pChannel)
            return STATUS_INVALID_PARAMETER;
        return VirtualFlushOutput(pWd, pChannel->Channel);
    }
    case WdEncryptionOff:
        WdTrace(TRACE_CLASSES, "WdEncryptionOff\n");
        return PdSetInformation(pWd, PdClassEncryptionOff, nullptr, 0);
    case WdEncryptionPerm:
        WdTrace(TRACE_CLASSES, "WdEncryptionPerm\n");
        return PdSetInformation(pWd, PdClassEncryptionPerm, nullptr, 0);
    default:
        // Classes this driver accepts without effect.
        return STATUS_SUCCESS;
    }
}

NTSTATUS WdSetInformation(PWD pWd, PWDSETINFORMATION pSet) {
    ULONG Class = pSet->WdInformationClass;
    if (!(pWd->Flags & WDF_CONNECTED) && Class != WdSetConnected)
        return STATUS_CTX_CLOSE_PENDING;
    // A restricted session may neither cancel nor call back.
    if ((pWd->Flags & WDF_RESTRICTED) && (Class == WdCancelIo || Class == WdCallback))
        return STATUS_SUCCESS;

    NTSTATUS Status = SetInformationClass(pWd, pSet);
    WdTrace(TRACE_RESULT, "WdSetInformation(%u): Status=0x%x\n", Class, (ULONG)Status);
    return Status;
}

// Gives up both host locks for a flow-control wait on hEvent, at most
// Milliseconds long (INFINITE: no limit), and takes them back in the host's
// order: inner lock released first, outer lock taken first. Returns the wait's
// result; a missing event ends the wait at once as failed.
static DWORD UnlockedWait(PWD pWd, HANDLE hEvent, DWORD Milliseconds) {
    PRTL_CRITICAL_SECTION pIoCritSec = pWd->pIoCritSec;
    PRTL_CRITICAL_SECTION pPdWdCritSec = pWd->pPdWdCritSec;

    WdTrace(TRACE_LOCK, "UNLOCK: pWd->pPdWdCritSec\n");
    RtlLeaveCriticalSection(pPdWdCritSec);
    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    WdTrace(TRACE_LOCK, "UNLOCK: pWd->pIoCritSec\n");
    RtlLeaveCriticalSection(pIoCritSec);
    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread);

    DWORD Result = hEvent ? WaitForSingleObject(hEvent, Milliseconds) : WAIT_FAILED;

    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread);
    RtlEnterCriticalSection(pIoCritSec);
    WdTrace(TRACE_LOCK, "LOCK:   pWd->pIoCritSec\n");
    WD_ASSERT(GetCurrentThreadId() != (DWORD)(pWd->pPdWdCritSec)->OwningThread);
    RtlEnterCriticalSection(pPdWdCritSec);
    WdTrace(TRACE_LOCK, "LOCK:   pWd->pPdWdCritSec\n");
    return Result;
}

// One flow-control wait of a channel writer: on the channel's event, which a
// flush of the channel sets for a window writer and a close or a broken line
// sets for every writer. Returns 0 when the wait ended normally (the event
// was set, or a delay ran out) and 0xC00A0006 when the writer must give up:
// the instance was closed or the line broke meanwhile, or the wait failed.
//
// The event is auto-reset, so one set releases one writer. When the writers
// are being given up, each one that leaves passes the event on while others
// still wait, and after a close the last one to leave closes the event.
[[nodiscard]] static NTSTATUS VirtualFlowWait(PWD pWd, ULONG Channel, DWORD Milliseconds) {
    PWDVIRTUAL pVirtual = &pWd->Virtual[Channel];
    ULONG Bit = 1u << Channel;

    if (!pVirtual->hFlowEvent) {
        pVirtual->hFlowEvent = CreateEventW(nullptr, 0 /* auto-reset */, 0 /* not set */, nullptr);
        WD_ASSERT(pVirtual->hFlowEvent);
    }
    // The writers of an earlier session are still leaving this event.
    if (pWd->VirtualCloseMask & Bit)
        return STATUS_CTX_CLOSE_PENDING;

    HANDLE hEvent = pVirtual->hFlowEvent;
    pWd->VirtualWaiterCount[Channel]++;
    WdReference(pWd);
    DWORD Result = UnlockedWait(pWd, hEvent, Milliseconds);
    pWd->VirtualWaiterCount[Channel]--;

    BOOLEAN fGivenUp = !(pWd->Flags & WDF_CONNECTED) || (pWd->VirtualCloseMask & Bit);
    if (hEvent) {
        if (fGivenUp && pWd->VirtualWaiterCount[Channel] > 0)
            SetEvent(hEvent);
        if ((pWd->VirtualCloseMask & Bit) && pWd->VirtualWaiterCount[Channel] == 0) {
            CloseHandle(hEvent);
            pVirtual->hFlowEvent = nullptr;
            pWd->VirtualCloseMask &= ~Bit;
        }
    }
    WdDereference(pWd);

    if (Result == WAIT_FAILED || fGivenUp)
        return STATUS_CTX_CLOSE_PENDING;
    return STATUS_SUCCESS;
}

void VirtualReleaseWaiters(PWD pWd, BOOLEAN fClose) {
    for (ULONG Channel = 0; Channel < WD_VIRTUAL_CHANNELS; Channel++) {
        PWDVIRTUAL pVirtual = &pWd->Virtual[Channel];
        if (!pVirtual->hFlowEvent)
            continue;
        if (pWd->VirtualWaiterCount[Channel] == 0) {
            if (fClose) {
                CloseHandle(pVirtual->hFlowEvent);
                pVirtual->hFlowEvent = nullptr;
            }
            continue;
        }
        // The first writer wakes now and passes the event on to the others.
        SetEvent(pVirtual->hFlowEvent);
        if (fClose)
            pWd->VirtualCloseMask |= 1u << Channel;
    }
}

// Channel 9's writes obey the key-release rule of screen updates.
static constexpr ULONG FLUSH_NOW_CHANNEL = 9;
// The one channel a restricted session may write.
static constexpr ULONG RESTRICTED_CHANNEL = 9;

NTSTATUS WdVirtualWrite(PWD pWd, PWDVIRTUALWRITE pWrite) {
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_CTX_CLOSE_PENDING;
    ULONG Channel = pWrite->Channel;
    if (Channel >= WD_VIRTUAL_CHANNELS)
        return STATUS_INVALID_PARAMETER;
    if ((pWd->Flags & WDF_RESTRICTED) && Channel != RESTRICTED_CHANNEL)
        return STATUS_SUCCESS;

    // Only a flush from now on can cancel this write.
    ULONG Bit = 1u << Channel;
    pWd->VirtualFlushMask &= ~Bit;

    PWDFLOWDESCRIPTOR pFlow = &pWd->Virtual[Channel].FlowDescriptor;
    ULONG ByteCount = pWrite->ByteCount;
    if (pFlow->FlowType == FLOW_DELAY) {
        if (pFlow->FlowDelay > 0) {
            WD_RETURN_IF_FAILED(VirtualFlowWait(pWd, Channel, pFlow->FlowDelay));
            if (pWd->VirtualFlushMask & Bit)
                return STATUS_SUCCESS; // flushed meanwhile: the data is dropped
        }
    } else if (pFlow->FlowType == FLOW_WINDOW) {
        for (;;) {
            if (pFlow->FlowCredit >= ByteCount) {
                if (pWd->VirtualFlushMask & Bit)
                    return STATUS_SUCCESS; // flushed during the wait: dropped
                pFlow->FlowCredit = (USHORT)(pFlow->FlowCredit - ByteCount);
                break;
            }
            if (pFlow->FlowWindow < ByteCount)
                return STATUS_BUFFER_OVERFLOW; // can never fit
            WdTrace(TRACE_BUFFER, "WdVirtualWrite: block, bc %u, win %u\n", ByteCount,
                    (ULONG)pFlow->FlowCredit);
            WD_RETURN_IF_FAILED(VirtualFlowWait(pWd, Channel, INFINITE));
        }
    }

    NTSTATUS Status = pWd->pAppendVirtualData(pWd, Channel, pWrite->pData, ByteCount);
    if (NT_SUCCESS(Status)) {
        if (pWrite->fForceFlush) {
            Status = BufferFlush(pWd);
        } else if (pWrite->fFlush) {
            if ((pWd->Flags & WDF_FLUSH_NOW) && Channel == FLUSH_NOW_CHANNEL) {
                pWd->Flags &= ~WDF_FLUSH_NOW;
                Status = BufferFlush(pWd);
            } else {
                Status = BufferDelayedFlush(pWd);
            }
        }
    }
    WdTrace(TRACE_RESULT, "WdVirtualWrite: bc %u, Status=0x%x\n", ByteCount, (ULONG)Status);
    return Status;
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
