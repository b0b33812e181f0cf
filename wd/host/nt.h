// NT user-mode types, status values and services the driver uses.
// On Linux these are provided by the runtime library (rt/).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

typedef int32_t NTSTATUS;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef uint16_t WCHAR;
typedef uintptr_t ULONG_PTR;
typedef void* PVOID;
typedef void* HANDLE;
typedef ULONG* PULONG;
typedef UCHAR* PUCHAR;
typedef CHAR* PCHAR;
typedef WCHAR* PWCHAR;
typedef const WCHAR* PCWCH;

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Status values the driver produces or understands.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_CANT_WAIT ((NTSTATUS)0xC00000D8L)
// The instance is not open or not connected, or was closed or disconnected
// while the caller waited.
#define STATUS_CTX_CLOSE_PENDING ((NTSTATUS)0xC00A0006L)

// Doubly linked list head and links.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// A recursive lock. OwningThread holds the owner's thread id while the lock
// is held and 0 while it is free; other threads may read it at any time (the
// driver's lock checks do), so it is atomic.
struct RtCriticalSectionImpl;
typedef struct _RTL_CRITICAL_SECTION {
    std::atomic<ULONG_PTR> OwningThread;
    LONG RecursionCount;
    RtCriticalSectionImpl* pImpl;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;

// Wait results and time-outs.
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

extern "C" {

NTSTATUS RtlInitializeCriticalSection(PRTL_CRITICAL_SECTION CriticalSection);
NTSTATUS RtlDeleteCriticalSection(PRTL_CRITICAL_SECTION CriticalSection);
NTSTATUS RtlEnterCriticalSection(PRTL_CRITICAL_SECTION CriticalSection);
NTSTATUS RtlLeaveCriticalSection(PRTL_CRITICAL_SECTION CriticalSection);

// Hands out the calling thread's id on its first use and keeps it in
// RtCurrentThreadId; GetCurrentThreadId below calls it only then.
DWORD RtAssignThreadId(void);

// Unnamed events only: lpEventAttributes and lpName must be null.
HANDLE CreateEventW(PVOID lpEventAttributes, BOOLEAN bManualReset, BOOLEAN bInitialState,
                    const WCHAR* lpName);
BOOLEAN SetEvent(HANDLE hEvent);
BOOLEAN ResetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOLEAN CloseHandle(HANDLE hObject);

// The NT status the calling thread's last failed service left behind
// (a failed CreateEventW, for example).
NTSTATUS RtlGetLastNtStatus(void);

void Sleep(DWORD dwMilliseconds);

// Wide characters to bytes of the selected code page, one byte per wide
// character; characters the code page lacks become its default character.
NTSTATUS RtlUnicodeToMultiByteN(PCHAR MultiByteString, ULONG MaxBytesInMultiByteString,
                                PULONG BytesInMultiByteString, PCWCH UnicodeString,
                                ULONG BytesInUnicodeString);

// Reports a failed consistency check and returns.
void RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message);

// The calling thread's id, 0 until the thread's first GetCurrentThreadId.
// The runtime loads with the program, so the word sits in static TLS and is
// read without a call: the lock checks read it on every append.
extern __thread DWORD RtCurrentThreadId __attribute__((tls_model("initial-exec")));

// Ids are unique among live threads and never 0 (0 means "no owner" in a
// critical section).
inline DWORD GetCurrentThreadId(void) {
    DWORD Id = RtCurrentThreadId;
    return Id != 0 ? Id : RtAssignThreadId();
}

} // extern "C"
