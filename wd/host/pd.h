// The call interface of the protocol driver (PD) below this driver.
#pragma once

#include "nt.h"

// The PD's call procedure: (PD context, procedure index, parameter record).
typedef NTSTATUS (*PPDCALL)(PVOID pPdContext, ULONG ProcIndex, PVOID pParam);

// Procedure indices.
enum : ULONG {
    PD_CALL_4 = 4,         // parameter: one 32-bit word, 0; last step of connected
    PD_CALL_5 = 5,         // parameter: one 32-bit word, 0; first PD call of connected
    PD_SETINFORMATION = 9, // parameter: PDSETINFORMATION
    PD_WRITE = 10,         // parameter: pointer to a variable holding the OUTBUF pointer
};

// Information classes of PD_SETINFORMATION.
enum : ULONG {
    PdClassCallUp = 0,          // WDCALLUP: register the driver's call-ups
    PdClassDetach = 1,          // close, second call
    PdClassSyncThread = 3,      // information class 21
    PdClassCancelWrite = 4,     // close, first call; callback before class 10
    PdClassCancelIo = 5,        // information class 22; callback after a failed class 10
    PdClassWaitOutBuf = 6,      // wait until an output buffer may be free
    PdClassCallback = 10,       // information class 23, with the host's data
    PdClassConnected = 11,      // connected
    PdClassEncryptionOff = 12,  // information class 28
    PdClassEncryptionPerm = 13, // information class 29
};

// Parameter record of PD_SETINFORMATION. A class without data passes a null
// pointer and length 0.
typedef struct _PDSETINFORMATION {
    ULONG PdInformationClass;
    PVOID pPdInformation;
    ULONG PdInformationLength;
} PDSETINFORMATION, *PPDSETINFORMATION;
