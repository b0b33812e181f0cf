// Screen update translation: changed regions into strings, runs and erases.
#pragma once

#include "wd.h"

[[nodiscard]] NTSTATUS AppendWriteRegion(PWD pWd, PSCREENINFO pScreenInfo,
                                         const CELLRECT* pRegion);
void FindAttrRun(const ATTRRUN* pRuns, SHORT Column, const ATTRRUN** ppRun, SHORT* pCells);
[[nodiscard]] NTSTATUS AppendRunLengthEncodeW(PWD pWd, ULONG Row, ULONG Column,
                                              const WCHAR* pChars, ULONG Count,
                                              USHORT Attribute);
[[nodiscard]] NTSTATUS xAppendStringAttr(PWD pWd, ULONG Index, const UCHAR* pBytes, ULONG Length,
                                         USHORT Attribute);
