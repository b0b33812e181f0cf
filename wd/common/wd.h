// The driver's instance record WD, the output buffer record and the call-up
// record, with the small helpers every unit of the driver uses.
#pragma once

#include "../host/nt.h"
#include "../host/pd.h"
#include "../host/records.h"
#include "../host/rtl.h"

struct _WD;
typedef struct _WD WD, *PWD;

// ---------------------------------------------------------------- output buffer

// Bits of OUTBUF.BufferFlags, all written at every take.
#define OUTBUF_fWait 0x1u
#define OUTBUF_fControl 0x2u
#define OUTBUF_PD_4 0x4u // the PD's: cleared at a take
#define OUTBUF_PD_8 0x8u // the PD's: set at a take

// One output buffer, shared with the PD (thirteen machine words on a 32-bit
// build). The PD's words are zero at creation and never touched afterwards.
typedef struct _OUTBUF {
    LIST_ENTRY Links;   // on OutBufFreeList while free; linked to itself while taken
    PUCHAR pBuffer;     // OutBufLength bytes
    PUCHAR pData;       // pBuffer + OutBufHeader
    ULONG ByteCount;    // payload bytes appended so far
    ULONG MaxByteCount; // OutBufLength - OutBufTrailer - OutBufHeader
    PVOID pParam;       // OutBufParamLength bytes, or null
    HANDLE hEvent;      // manual-reset, for the PD
    ULONG PdReserved0;
    LONG RefCount; // the PD's; 0 at every take and return
    ULONG PdReserved1[2];
    ULONG BufferFlags;
} OUTBUF, *POUTBUF;

// ---------------------------------------------------------------- call-ups

typedef NTSTATUS (*PWDOUTBUFALLOC)(PWD pWd, ULONG fWait, ULONG fControl, POUTBUF* ppOutBuf);
typedef void (*PWDOUTBUFFREE)(PWD pWd, POUTBUF pOutBuf);
typedef NTSTATUS (*PWDPROCESSINPUT)(PWD pWd, PUCHAR pBytes, ULONG ByteCount);
typedef void (*PWDBROKEN)(PWD pWd);

// Handed to the PD at open. 28 bytes on a 32-bit build, where a word is four
// bytes; the driver passes sizeof(WDCALLUP).
typedef struct _WDCALLUP {
    PWD pWd;
    PWDOUTBUFALLOC pOutBufAllocProcedure;
    PWDOUTBUFFREE pOutBufFreeProcedure;
    PWDOUTBUFFREE pOutBufFreeProcedure2;
    PWDPROCESSINPUT pProcessInputProcedure;
    PWDBROKEN pBrokenProcedure;
    PVOID pReserved; // always null
} WDCALLUP, *PWDCALLUP;

// ---------------------------------------------------------------- device procedures

typedef NTSTATUS (*PAPPENDSTRINGATTR)(PWD pWd, ULONG Index, const UCHAR* pBytes, ULONG Length,
                                      USHORT Attribute);
typedef NTSTATUS (*PAPPENDBEEP)(PWD pWd, ULONG Frequency, ULONG Duration);
typedef NTSTATUS (*PAPPENDVIRTUALDATA)(PWD pWd, ULONG Channel, PVOID pData, ULONG ByteCount);
typedef NTSTATUS (*PAPPENDCHANNEL)(PWD pWd, ULONG Channel);
typedef NTSTATUS (*PAPPENDMOUSEPOSITION)(PWD pWd, ULONG X, ULONG Y);
typedef NTSTATUS (*PAPPENDBYTE)(PWD pWd, UCHAR Value);
typedef NTSTATUS (*PAPPENDNOARGS)(PWD pWd);
typedef NTSTATUS (*PAPPENDSCROLLSCREENUP)(PWD pWd, ULONG Lines, UCHAR FillByte,
                                          USHORT FillAttribute);
typedef NTSTATUS (*PAPPENDSCROLLRECT)(PWD pWd, const CELLRECT* pRect, ULONG Count, UCHAR FillByte,
                                      USHORT FillAttribute);
typedef NTSTATUS (*PVIRTUALINPUT)(PWD pWd, PVOID pData);
typedef NTSTATUS (*PPROCESSKEYBOARDINPUT)(PWD pWd, PUCHAR pBytes, ULONG ByteCount);
typedef NTSTATUS (*PAPPENDKEYBOARDLEDS)(PWD pWd, ULONG Leds);

// ---------------------------------------------------------------- instance record

typedef struct _WDVIRTUAL {
    WDFLOWDESCRIPTOR FlowDescriptor; // as the client declared it at connect
    HANDLE hFlowEvent;               // auto-reset; created on the first window wait
} WDVIRTUAL, *PWDVIRTUAL;

// Flags bits.
#define WDF_PENDING_E0 0x2u      // fPendingE0: the next key carries KEY_E0
#define WDF_PENDING_E1 0x4u      // fPendingE1: a following key carries KEY_E1
#define WDF_OPEN 0x8u            // fOpen
#define WDF_CONNECTED 0x10u      // fConnected
#define WDF_FLUSH_NOW 0x20u      // fFlushNow: the next flush goes out at once
#define WDF_CURSOR_VISIBLE 0x40u // fCursorVisible
#define WDF_ATTR_TABLES 0x80u    // fAttrTables: colour attribute tables
#define WDF_RESTRICTED 0x1000u   // fRestricted

struct _WD {
    PWDLOAD pWdLoad;
    PRTL_CRITICAL_SECTION pIoCritSec;   // outer lock
    PRTL_CRITICAL_SECTION pPdWdCritSec; // inner lock
    PWDKEYBOARDPROCEDURE pKeyboardProcedure;
    PWDBROKENPROCEDURE pBrokenProcedure;
    PVOID pPdContext;
    PPDCALL pPdCall;

    // Device procedure slots, in slot order.
    PAPPENDSTRINGATTR pAppendStringAttr;
    PAPPENDBEEP pAppendBeep;
    PAPPENDVIRTUALDATA pAppendVirtualData;
    PAPPENDCHANNEL pAppendVirtualFlushInput;
    PAPPENDCHANNEL pAppendVirtualFlushOutput;
    PAPPENDMOUSEPOSITION pAppendMousePosition;
    PAPPENDBYTE pAppendMouseAttribute;
    PAPPENDNOARGS pAppendEnableGraphics;
    PAPPENDNOARGS pAppendDisableGraphics;
    PAPPENDBYTE pAppendTerminate;
    PAPPENDNOARGS pAppendCallback;
    PAPPENDSCROLLSCREENUP pAppendScrollScreenUp;
    PAPPENDSCROLLRECT pAppendScrollRectRight;
    PAPPENDSCROLLRECT pAppendScrollRectLeft;
    PAPPENDSCROLLRECT pAppendScrollRectDown;
    PAPPENDSCROLLRECT pAppendScrollRectUp;
    PVIRTUALINPUT pVirtualInput;
    PPROCESSKEYBOARDINPUT pProcessKeyboardInput;
    PAPPENDKEYBOARDLEDS pAppendKeyboardLeds;

    PWDCLIENTDATA pClient;
    PWDSTATISTICS pStatus;
    ULONG ScreenRows;    // 0: no mode sent yet
    ULONG ScreenColumns; // also the row stride of every cell index
    ULONG LastCellIndex; // ScreenRows * ScreenColumns - 1, modulo 2^32
    ULONG RepeatThreshold;
    ULONG OutBufCount;
    ULONG OutBufLength;
    ULONG OutBufDelay; // milliseconds; 0 flushes at once
    ULONG OutBufHeader;
    ULONG OutBufTrailer;
    ULONG OutBufParamLength;
    LIST_ENTRY OutBufFreeList;
    LONG OutBufAvailCount;
    LONG OutBufReserve;
    POUTBUF pOutBufCurrent;
    PUCHAR pConvertBuffer;
    ULONG ConvertBufferLength;
    HANDLE hOutBufTimer;
    LONG OutBufTimerArmed; // busy references held for the armed delay timer
    ULONG InputBufferLength;
    PUCHAR pInputBuffer;
    ULONG InputCount;
    USHORT LastAttribute;
    UCHAR LastTermAttributes;
    ULONG CursorIndex;        // where the terminal cursor is
    ULONG ConsoleCursorIndex; // where the session wants it; restored before every flush
    ULONG CursorSize;
    ULONG LastMousePosition; // x low 16 bits, y high 16 bits
    ULONG VirtualFlushMask;  // bit n: channel n was flushed
    WDVIRTUAL Virtual[WD_VIRTUAL_CHANNELS];
    ULONG Flags;

    // Private to the output pool. A buffer the PD still holds when its pool is
    // torn down must be neither freed under the PD nor taken back into a later
    // pool (whose buffers may be of another length): every build stamps its
    // buffers with OutBufPoolId, every teardown moves the id on, and a buffer
    // that comes back with an old stamp is reported and destroyed untouched.
    ULONG OutBufPoolId;     // stamp of the buffers of the current pool
    LONG OutBufOrphanCount; // buffers of torn-down pools not yet back from the PD

    // Private to the terminal unit. CursorIndex alone cannot say that the
    // VT420 holds a wrap pending after a write into a row's last column, nor
    // that a mode change left the cursor somewhere unknown (CURSOR_* values).
    ULONG CursorState;
    // fAttrTables as it was when LastAttribute was translated, so that a switch
    // of attribute tables sends the next rendition instead of trusting the
    // attribute comparison.
    ULONG LastAttrTables;

    // Writers of each channel inside a flow-control wait (both locks
    // released). A close or a broken line must release every one of them,
    // and a channel's event may only be closed once its last waiter has left.
    ULONG VirtualWaiterCount[WD_VIRTUAL_CHANNELS];
    // Bit n: a close found writers waiting on channel n. Each of them gives
    // up, passes the event on to the next, and the last one closes it.
    ULONG VirtualCloseMask;
    // Flushes of each channel so far. A writer notes the count on entry: a
    // change after its wait means a flush cancelled it, whatever writes of
    // the channel ran in between.
    ULONG VirtualFlushCount[WD_VIRTUAL_CHANNELS];
    // Closes so far. A writer that finds it changed after its wait belongs to
    // a closed session and gives up; writers of the next session wait as
    // usual, even while the closed session's writers are still leaving.
    ULONG VirtualSession;
    // Writers of each channel still waiting from a closed session.
    ULONG VirtualStaleWaiterCount[WD_VIRTUAL_CHANNELS];
};

// ---------------------------------------------------------------- helpers

// Every trace line of the driver is written in this class.
#define WD_TRACE_CLASS 4u

#define TRACE_RESULT 0x1u     // results and enter/exit of table procedures and call-ups
#define TRACE_CLASSES 0x2u    // information class names, resize notes
#define TRACE_BUFFER 0x4u     // output buffer events, input buffer size, flow control
#define TRACE_TERMINAL 0x10u  // entry of terminal operations and default procedures
#define TRACE_RENDITION 0x20u // renditions, fills, erases, runs, strings, sync
#define TRACE_DETAIL 0x40u    // per-segment and per-run detail
#define TRACE_LOCK 0x10000u   // each lock the driver takes or releases
#define TRACE_ERROR 0xFFFFFFFFu

// The line is formatted only when someone reads it.
#define WdTrace(Flag, ...)                                                                         \
    do {                                                                                           \
        if (DbgTraceEnabled(WD_TRACE_CLASS, (Flag)))                                               \
            DbgTrace(WD_TRACE_CLASS, (Flag), __VA_ARGS__);                                         \
    } while (0)

// A consistency check: a violation is reported with the expression's text and
// execution goes on.
#define WD_ASSERT(Expression) WD_ASSERT_TEXT(Expression, #Expression)
// The same with the text given, for a check whose expression cannot be
// written the way the report should read it (a saved pointer standing in
// for a field of an instance that may be gone).
#define WD_ASSERT_TEXT(Expression, Text)                                                           \
    do {                                                                                           \
        if (!(Expression))                                                                         \
            RtlAssert((PVOID)(Text), (PVOID)__FILE__, __LINE__, nullptr);                          \
    } while (0)

// The texts of the checks that the caller does not hold a host lock, for
// the places that read the lock through a saved pointer: while the locks are
// released the host may write the instance (a close and a new open), so the
// record's own fields are not read then.
#define WD_IO_NOT_HELD "GetCurrentThreadId() != (DWORD)(pWd->pIoCritSec)->OwningThread"
#define WD_PDWD_NOT_HELD "GetCurrentThreadId() != (DWORD)(pWd->pPdWdCritSec)->OwningThread"

// Propagates a failure status.
#define WD_RETURN_IF_FAILED(Expression)                                                            \
    do {                                                                                           \
        NTSTATUS status_ = (Expression);                                                           \
        if (!NT_SUCCESS(status_))                                                                  \
            return status_;                                                                        \
    } while (0)

// Low 32 bits of an address, for trace formats that print one with "%08x".
inline ULONG WdAddress32(const void* p) {
    return (ULONG)(ULONG_PTR)p;
}

// Busy references on the load record (the caller holds the PD/WD lock).
void WdReference(PWD pWd);
void WdDereference(PWD pWd);
