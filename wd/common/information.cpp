#include "wdapi.h"

#include "buffer.h"
#include "../vt420/terminal.h"

#include <cstddef>

NTSTATUS WdQueryInformation(PWD pWd, PWDQUERYINFORMATION pQuery) {
    if (!(pWd->Flags & WDF_CONNECTED))
        return STATUS_CTX_CLOSE_PENDING;

    NTSTATUS Status = STATUS_SUCCESS;
    if (pQuery->WdInformationClass == WdQueryTextModes) {
        PWDQUERYINFORMATION pWdQueryInformation = pQuery;
        WD_ASSERT(pWdQueryInformation->WdInformationLength == sizeof(WD_TEXTMODES));
        PWD_TEXTMODES pTextModes = static_cast<PWD_TEXTMODES>(pQuery->pWdInformation);
        // The two fields written end with the table pointer.
        constexpr ULONG Needed =
            offsetof(WD_TEXTMODES, pTextModes) + sizeof(pTextModes->pTextModes);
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

// The bytes a host must pass for a data record: up to the end of its last
// field. sizeof would also count the padding after that field, and refuse a
// host that passes exactly the fields.
#define FIELDS_LENGTH(RECORD, LastField) (offsetof(RECORD, LastField) + sizeof(RECORD::LastField))
template <typename RECORD> constexpr ULONG FieldsLength = 0; // every record names its last field
template <> constexpr ULONG FieldsLength<WDVIDEOMODE> = FIELDS_LENGTH(WDVIDEOMODE, CodePage);
template <>
constexpr ULONG FieldsLength<WDCURSORATTRIBUTES> = FIELDS_LENGTH(WDCURSORATTRIBUTES, fVisible);
template <>
constexpr ULONG FieldsLength<WDCURSORPOSITION> = FIELDS_LENGTH(WDCURSORPOSITION, fMoveNow);
template <>
constexpr ULONG FieldsLength<WDMOUSEATTRIBUTE> = FIELDS_LENGTH(WDMOUSEATTRIBUTE, Attribute);
template <> constexpr ULONG FieldsLength<WDMOUSEPOSITION> = FIELDS_LENGTH(WDMOUSEPOSITION, Y);
template <> constexpr ULONG FieldsLength<WDKEYBOARDLEDS> = FIELDS_LENGTH(WDKEYBOARDLEDS, Leds);
template <> constexpr ULONG FieldsLength<WDCHANNEL> = FIELDS_LENGTH(WDCHANNEL, Channel);

// The data record of a set-information class, or null when the host passed
// none or one shorter than the record's fields.
template <typename RECORD> static RECORD* InformationRecord(PWDSETINFORMATION pSet) {
    static_assert(FieldsLength<RECORD> != 0);
    if (!pSet->pWdInformation || pSet->WdInformationLength < FieldsLength<RECORD>)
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

// After a change of the page size the console cursor's index still counts
// cells of the old row length: it is taken apart with that length and put
// back together inside the new page, so a flush never sends the cursor off
// the page.
static void KeepConsoleCursorOnPage(PWD pWd, ULONG OldColumns) {
    if (OldColumns == 0 || pWd->ScreenColumns == 0 || pWd->ScreenRows == 0)
        return;
    ULONG Row = pWd->ConsoleCursorIndex / OldColumns;
    ULONG Column = pWd->ConsoleCursorIndex % OldColumns;
    if (Row >= pWd->ScreenRows)
        Row = pWd->ScreenRows - 1;
    if (Column >= pWd->ScreenColumns)
        Column = pWd->ScreenColumns - 1;
    pWd->ConsoleCursorIndex = Row * pWd->ScreenColumns + Column;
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
        if (!pVideoMode || pSet->WdInformationLength < FieldsLength<WDVIDEOMODE>)
            return STATUS_INVALID_PARAMETER;
        ULONG OldColumns = pWd->ScreenColumns;
        Status = AppendVideoMode(pWd, pVideoMode->Rows, pVideoMode->Columns, pVideoMode->ModeIndex,
                                 pVideoMode->CodePage);
        WdTrace(TRACE_TERMINAL, "AppendVideoMode, (%u,%u), index %u, cp %u\n", pVideoMode->Rows,
                pVideoMode->Columns, pVideoMode->ModeIndex, pVideoMode->CodePage);
        pWd->LastCellIndex = pWd->ScreenRows * pWd->ScreenColumns - 1;
        KeepConsoleCursorOnPage(pWd, OldColumns);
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
        // Without a delay only output queued without a flush, or a cursor
        // away from the console's, is left to send.
        if (pWd->OutBufDelay == 0 && !BufferFlushPending(pWd))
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
        Status =
            PdSetInformation(pWd, PdClassCallback, pSet->pWdInformation, pSet->WdInformationLength);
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
