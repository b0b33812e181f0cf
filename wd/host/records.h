// Records the host owns and shares with the driver: the load, open and
// connect records, the client data, the information and output requests, the
// console's screen information and the keyboard input records.
#pragma once

#include "nt.h"
#include "pd.h"

// ---------------------------------------------------------------- load

// The host fills the fields it names; the driver touches only the four marked.
//
// Before it frees an instance and its two locks, a host must make sure that
// no thread of the driver can still reach them. The delay timer's procedure
// gives back its busy reference while it still holds the PD/WD lock and
// leaves that lock afterwards, and a timer run may also be on its way in. So,
// after WdClose:
//  1. wait until BusyCount is 0: under the PD/WD lock look at BusyCount; if it
//     is not 0, reset hBusyEvent, leave the lock, wait on the event and look
//     again under the lock (the event may have been set at any earlier drop
//     to 0, so a set event alone proves nothing);
//  2. take and release both locks once more (I/O lock first), so that the
//     thread that gave back the last reference has left them;
//  3. call WdUnload;
//  4. free the locks only once rt::WaitForTimerProcedures(pWd) has returned,
//     so that no timer procedure of the instance is still running.
// Every buffer the PD holds must be back (the PD hands them back before its
// close call returns) before WdClose tears the pool down.
typedef struct _WDLOAD {
    PVOID HostReserved0;
    PVOID pProcedures; // out: the driver's procedure table
    PVOID pWd;         // out: the instance record
    PVOID HostReserved1;
    LONG BusyCount;    // raised and lowered by the driver under the PD/WD lock
    HANDLE hBusyEvent; // may be null; set when BusyCount drops to zero
} WDLOAD, *PWDLOAD;

// Procedure table: ten procedures taking the instance and one argument.
typedef NTSTATUS (*PWDPROCEDURE)(PVOID pWd, PVOID pArgument);
#define WD_PROCEDURE_COUNT 10
enum : ULONG {
    WD_OPEN = 0,
    WD_CLOSE = 1,
    WD_CONNECT = 2,
    WD_QUERYINFORMATION = 3,
    WD_SETINFORMATION = 4,
    WD_WRITEREGION = 5,
    WD_SCROLL = 6,
    WD_BEEP = 7,
    WD_VIRTUALWRITE = 8,
    WD_CONNECTED = 9,
};

// ---------------------------------------------------------------- statistics

// The driver only adds to five of these 32-bit counters, at fixed positions.
typedef struct _WDSTATISTICS {
    ULONG OutByteCount;      // word 1
    ULONG DelayedFlushCount; // word 2
    ULONG OutBufWaitCount;   // word 3
    ULONG HostReserved[20];  // words 4 to 23
    ULONG InByteCount;       // word 24
    ULONG InBlockCount;      // word 25
} WDSTATISTICS, *PWDSTATISTICS;

// ---------------------------------------------------------------- open and close

// Keyboard records as the keyboard class delivers them; see keyboard input.
struct _KEYBOARD_INPUT_DATA;
// Called with no host lock held; the host tells its sessions apart by the
// thread (the PD's) or by which session's PD/WD lock the thread holds.
typedef NTSTATUS (*PWDKEYBOARDPROCEDURE)(struct _KEYBOARD_INPUT_DATA* pData, ULONG Count);
// Always called with 0 when the connection breaks, holding the session's
// PD/WD lock, on the PD's thread or on a runtime timer thread.
typedef NTSTATUS (*PWDBROKENPROCEDURE)(ULONG Reason);

struct _WDCLIENTDATA;

typedef struct _WDOPEN {
    PRTL_CRITICAL_SECTION pIoCritSec;
    PRTL_CRITICAL_SECTION pPdWdCritSec;
    struct _WDCLIENTDATA* pClient;
    PWDSTATISTICS pStatus;
    ULONG HostValue0;
    ULONG InputBufferLength;
    ULONG OutBufLength;
    ULONG OutBufCount;
    ULONG OutBufDelay; // milliseconds; 0 flushes at once
    ULONG OutBufHeader;
    ULONG OutBufTrailer;
    ULONG OutBufParamLength;
    PWDKEYBOARDPROCEDURE pKeyboardProcedure;
    ULONG HostValues1[4];
    PWDBROKENPROCEDURE pBrokenProcedure;
    ULONG HostValues2[2];
    PVOID pPdContext;
    PPDCALL pPdCall;
    ULONG Result0; // set to 0 by a successful open
    ULONG Result1; // set to 0 by a successful open
    UCHAR fRestricted;
} WDOPEN, *PWDOPEN;

// The driver reads only the first byte: the value for the terminate sequence.
typedef struct _WDCLOSE {
    UCHAR TerminateValue;
} WDCLOSE, *PWDCLOSE;

// ---------------------------------------------------------------- connect

typedef struct _WDCAPS1 {
    USHORT Field1;
    USHORT Field2;
    USHORT Field3;
    USHORT Field4; // not written by the driver
    ULONG Field5;
} WDCAPS1, *PWDCAPS1;

typedef struct _WDCAPS2 {
    UCHAR Field1;
    UCHAR Field2;
    USHORT Field3;
    USHORT Field4;
    USHORT Field5;
    USHORT Field6;
    USHORT Field7; // not written by the driver
    ULONG Field8;
    USHORT Field9;
    USHORT Field10;
    USHORT Field11;
    USHORT Field12;
    USHORT Field13;
    USHORT Field14;
} WDCAPS2, *PWDCAPS2;

typedef struct _WDCAPS3 {
    USHORT Field1;
    USHORT Field2;
} WDCAPS3, *PWDCAPS3;

typedef struct _WDCONNECT {
    ULONG HostValue0;
    ULONG HostValue1;
    PWDCAPS1 pCaps1; // may be null
    PWDCAPS2 pCaps2; // may be null
    PWDCAPS3 pCaps3; // may be null
} WDCONNECT, *PWDCONNECT;

// ---------------------------------------------------------------- client data

// A channel's flow control as the client declared it (8 bytes).
enum : UCHAR { FLOW_WINDOW = 1, FLOW_DELAY = 2 };
typedef struct _WDFLOWDESCRIPTOR {
    UCHAR Reserved0;
    UCHAR FlowType; // FLOW_WINDOW, FLOW_DELAY, anything else: none
    UCHAR Reserved1[2];
    union {
        ULONG FlowDelay; // FLOW_DELAY: milliseconds to wait before every write
        struct {
            USHORT FlowWindow; // FLOW_WINDOW: the largest write ever allowed
            USHORT FlowCredit; // bytes that may still be written before a wait
        };
    };
} WDFLOWDESCRIPTOR, *PWDFLOWDESCRIPTOR;
static_assert(sizeof(WDFLOWDESCRIPTOR) == 8);

typedef struct _WDCHANNELMODULE {
    UCHAR HostData[40];
    WDFLOWDESCRIPTOR FlowDescriptor;
} WDCHANNELMODULE, *PWDCHANNELMODULE;
static_assert(offsetof(WDCHANNELMODULE, FlowDescriptor) == 40);

typedef struct _WDSETTINGS {
    UCHAR HostData[8];
    USHORT InputBufferLength;
    USHORT OutBufCount;
    USHORT HostValue;
    USHORT OutBufDelay; // milliseconds; 0xFFFF keeps the current delay
} WDSETTINGS, *PWDSETTINGS;

#define WD_VIRTUAL_CHANNELS 32

struct _WD_TEXTMODE;

// Every pointer marked as an allocation refers to memory from MemoryAllocate,
// so that the driver can release it at the next connect.
typedef struct _WDCLIENTDATA {
    PVOID pAllocation0;
    PVOID pAllocations1[5];
    PVOID pWdModule;                                      // the terminal part's module record
    PWDCHANNELMODULE pChannelModule[WD_VIRTUAL_CHANNELS]; // may share records
    PVOID pAllocations2[16];
    PVOID pAllocations3[3];
    ULONG TextModeCount;
    const struct _WD_TEXTMODE* pTextModes; // the driver's own table, not an allocation
    ULONG HostValue;
    PWDSETTINGS pClientWdSettings;
    PVOID pAllocations4[16];
    PVOID pAllocation5;
} WDCLIENTDATA, *PWDCLIENTDATA;

// ---------------------------------------------------------------- text modes

typedef struct _WD_TEXTMODE {
    UCHAR ModeIndex;
    UCHAR Reserved;
    USHORT Columns;
    USHORT Rows;
    USHORT PixelWidth;
    USHORT PixelHeight;
    UCHAR CellWidth;
    UCHAR CellHeight;
} WD_TEXTMODE, *PWD_TEXTMODE;
static_assert(sizeof(WD_TEXTMODE) == 12);

// 12 bytes on a 32-bit build, 16 here; the code passes sizeof(WD_TEXTMODES).
typedef struct _WD_TEXTMODES {
    ULONG HostValue;
    ULONG TextModeCount;
    const WD_TEXTMODE* pTextModes;
} WD_TEXTMODES, *PWD_TEXTMODES;

// ---------------------------------------------------------------- information requests

typedef struct _WDQUERYINFORMATION {
    ULONG WdInformationClass;
    PVOID pWdInformation;
    ULONG WdInformationLength;
} WDQUERYINFORMATION, *PWDQUERYINFORMATION;

typedef struct _WDSETINFORMATION {
    ULONG WdInformationClass;
    PVOID pWdInformation;
    ULONG WdInformationLength;
    UCHAR fFlush;
} WDSETINFORMATION, *PWDSETINFORMATION;

enum : ULONG {
    WdQueryTextModes = 1,
    WdSetVideoMode = 2,
    WdResetState = 3,
    WdFontCodePage = 4,
    WdEnableGraphics = 5,
    WdDisableGraphics = 6,
    WdSetCursorAttributes = 7,
    WdSetCursorPosition = 8,
    WdKeyboardIndicators = 10,
    WdKeyboardTypematic = 11,
    WdSetMouseAttribute = 13,
    WdSetMousePosition = 14,
    WdSetMouseAttributeDirect = 15,
    WdVirtualInput = 16,
    WdSyncOutput = 20,
    WdSyncThread = 21,
    WdCancelIo = 22,
    WdCallback = 23,
    WdSetConnected = 24,
    WdKeyboardLedFlag = 25,
    WdVirtualFlushInput = 26,
    WdVirtualFlushOutput = 27,
    WdEncryptionOff = 28,
    WdEncryptionPerm = 29,
};

struct _SCREENINFO;

typedef struct _WDVIDEOMODE { // class 2
    ULONG HostValue;
    ULONG Rows;
    ULONG Columns;
    ULONG ModeIndex;
    ULONG CodePage;
} WDVIDEOMODE, *PWDVIDEOMODE;

typedef struct _WDCURSORATTRIBUTES { // class 7
    ULONG HostValue;
    ULONG CursorSize;
    UCHAR fVisible;
} WDCURSORATTRIBUTES, *PWDCURSORATTRIBUTES;

typedef struct _WDCURSORPOSITION {   // class 8
    struct _SCREENINFO* pScreenInfo; // only the window's left column and top row are read
    SHORT X;
    SHORT Y;
    UCHAR fVisible;
    UCHAR fMoveNow;
} WDCURSORPOSITION, *PWDCURSORPOSITION;

typedef struct _WDMOUSEATTRIBUTE { // class 13
    ULONG HostValue;
    UCHAR Attribute;
} WDMOUSEATTRIBUTE, *PWDMOUSEATTRIBUTE;

typedef struct _WDMOUSEPOSITION { // class 14, each a 16-bit value
    ULONG X;
    ULONG Y;
} WDMOUSEPOSITION, *PWDMOUSEPOSITION;

typedef struct _WDKEYBOARDLEDS { // class 25
    ULONG Leds;
} WDKEYBOARDLEDS, *PWDKEYBOARDLEDS;

typedef struct _WDCHANNEL { // classes 26 and 27
    ULONG Channel;
} WDCHANNEL, *PWDCHANNEL;

// ---------------------------------------------------------------- virtual channels

typedef struct _WDVIRTUALWRITE {
    ULONG Channel;
    PVOID pData;
    ULONG ByteCount;
    UCHAR fFlush;      // flush after the write, with the usual delay
    UCHAR fForceFlush; // flush at once after the write
} WDVIRTUALWRITE, *PWDVIRTUALWRITE;

// ---------------------------------------------------------------- console

// A rectangle of cells, bounds inclusive.
typedef struct _CELLRECT {
    SHORT Left;
    SHORT Top;
    SHORT Right;
    SHORT Bottom;
} CELLRECT, *PCELLRECT;

typedef struct _CELLPOS {
    SHORT X; // column
    SHORT Y; // row
} CELLPOS, *PCELLPOS;

typedef struct _ATTRRUN {
    SHORT Length;     // cells
    USHORT Attribute; // console attribute
} ATTRRUN, *PATTRRUN;

typedef struct _SCREENROW {
    SHORT Right;    // one past the last non-blank column
    SHORT OldRight; // Right before the latest change; -1 when none is recorded
    SHORT Left;     // first non-blank column; Left >= Right: no characters
    SHORT OldLeft;  // Left before the latest change; -1 when none is recorded
    PWCHAR pChars;  // BufferWidth characters
    SHORT RunCount;
    PATTRRUN pRuns; // RunCount runs in column order covering the row
} SCREENROW, *PSCREENROW;

// The host's console record; the driver stores each segment's attribute in
// WriteAttribute and touches nothing else.
typedef struct _CONSOLE {
    USHORT WriteAttribute;
} CONSOLE, *PCONSOLE;

#define CONSOLE_TEXTMODE_BUFFER 0x1u
#define UPDATE_BY_EXTENT 0x1u

typedef struct _SCREENINFO {
    PCONSOLE pConsole;
    ULONG Flags; // CONSOLE_TEXTMODE_BUFFER
    SHORT BufferWidth;
    SHORT BufferHeight;
    SHORT WindowLeft; // buffer column shown in terminal column 0
    SHORT WindowTop;  // buffer row shown in terminal row 0
    USHORT ClearAttribute;
    PSCREENROW pRows;  // BufferHeight rows
    SHORT TopRowIndex; // index in pRows of buffer row 0
    ULONG UpdateFlags; // UPDATE_BY_EXTENT
} SCREENINFO, *PSCREENINFO;

// ---------------------------------------------------------------- output requests

typedef struct _WDWRITEREGION {
    PSCREENINFO pScreenInfo;
    PCELLRECT pRegion; // buffer coordinates, bounds inclusive
    UCHAR fFlush;
} WDWRITEREGION, *PWDWRITEREGION;

enum : ULONG { SCROLL_SCREEN_UP = 0, SCROLL_RECTANGLE = 1, SCROLL_REDRAW = 2 };

typedef struct _WDSCROLL {
    PSCREENINFO pScreenInfo;
    PCELLRECT pScrollRect; // moved in place by the driver
    PCELLRECT pFillRectX;  // may be null; valid when Left <= Right
    PCELLRECT pFillRectY;  // may be null; valid when Top <= Bottom
    CELLPOS Destination;
    WCHAR FillChar;
    USHORT FillAttribute;
    ULONG ScrollKind;
    UCHAR fFlush;
} WDSCROLL, *PWDSCROLL;

typedef struct _WDBEEP {
    ULONG Frequency;
    ULONG Duration;
    UCHAR fFlush;
} WDBEEP, *PWDBEEP;

// ---------------------------------------------------------------- keyboard input

#define KEY_BREAK 0x1
#define KEY_E0 0x2
#define KEY_E1 0x4

typedef struct _KEYBOARD_INPUT_DATA {
    USHORT UnitId;
    USHORT MakeCode; // the received byte, release bit left in place
    USHORT Flags;    // KEY_BREAK, KEY_E0, KEY_E1
    USHORT Reserved;
    ULONG ExtraInformation;
} KEYBOARD_INPUT_DATA, *PKEYBOARD_INPUT_DATA;
static_assert(sizeof(KEYBOARD_INPUT_DATA) == 12);
