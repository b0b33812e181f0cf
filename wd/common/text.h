// Screen update translation: changed regions into strings, runs and erases.
#pragma once

#include "wd.h"

[[nodiscard]] NTSTATUS AppendWriteRegion(PWD pWd, PSCREENINFO pScreenInfo, const CELLRECT* pRegion);
// The run under Column among the RunCount runs of a row, and the cells from
// Column to the run's end; false when Column is negative, the runs end before
// it, or a negative run length comes first. Nothing is read past RunCount.
[[nodiscard]] bool FindAttrRun(const ATTRRUN* pRuns, LONG RunCount, SHORT Column,
                               const ATTRRUN** ppRun, SHORT* pCells);
[[nodiscard]] NTSTATUS AppendRunLengthEncodeW(PWD pWd, ULONG Row, ULONG Column, const WCHAR* pChars,
                                              ULONG Count, USHORT Attribute);
[[nodiscard]] NTSTATUS xAppendStringAttr(PWD pWd, ULONG Index, const UCHAR* pBytes, ULONG Length,
                                         USHORT Attribute);
