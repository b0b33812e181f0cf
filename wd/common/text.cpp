#include "text.h"

NTSTATUS AppendWriteRegion(PWD pWd, PSCREENINFO pScreenInfo, const CELLRECT* pRegion) {
    (void)pWd;
    (void)pScreenInfo;
    (void)pRegion;
    return STATUS_NOT_SUPPORTED;
}

void FindAttrRun(const ATTRRUN* pRuns, SHORT Column, const ATTRRUN** ppRun, SHORT* pCells) {
    (void)pRuns;
    (void)Column;
    (void)ppRun;
    (void)pCells;
}

NTSTATUS AppendRunLengthEncodeW(PWD pWd, ULONG Row, ULONG Column, const WCHAR* pChars, ULONG Count, USHORT Attribute) {
    (void)pWd;
    (void)Row;
    (void)Column;
    (void)pChars;
    (void)Count;
    (void)Attribute;
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS xAppendStringAttr(PWD pWd, ULONG Index, const UCHAR* pBytes, ULONG Length, USHORT Attribute) {
    (void)pWd;
    (void)Index;
    (void)pBytes;
    (void)Length;
    (void)Attribute;
    return STATUS_NOT_SUPPORTED;
}
