// What the fuzz targets of the driver do with one input, shared with the
// tests that replay inputs the fuzzers found. Each returns the violated
// invariants (empty when all held); a sanitizer report ends the process on
// its own.
//
//   ConsoleInput   a console screen-information record built from the input
//                  (sizes, window, ring index, rows with truthful or hostile
//                  extents and runs, characters), then requests until the
//                  input ends: regions, scrolls of any kind, beeps, video
//                  modes, information requests and queries with short or
//                  null data, virtual writes, edits of the record between
//                  requests, and keys.
//   ScanCodeInput  blocks of scan codes from the PD, with screen requests
//                  between them that use up the flush-now state.
//
// Every array the driver may read (the row table, each row's characters and
// runs, every information record) is a heap block of exactly the size the
// record claims, so that a read past it is caught.
#pragma once

#include "fuzz/harness.h"

#include <memory>
#include <vector>

namespace fuzz {

// A screen-information record whose every array is exactly as long as the
// record says.
class HostileConsole {
  public:
    explicit HostileConsole(Reader& In) {
        Info.pConsole = &Console;
        uint8_t Flags = In.U8();
        Info.Flags = (Flags & 0x80) ? 0 : CONSOLE_TEXTMODE_BUFFER;
        Info.UpdateFlags = Flags & 1;
        // Mostly sizes a console has; now and then empty or negative ones.
        Info.BufferWidth = (SHORT)((int)(In.U16() % 424) - 4);
        Info.BufferHeight = (SHORT)((int)(In.U8() % 204) - 4);
        Info.WindowLeft = (Flags & 2) ? In.I16() : (SHORT)(In.U8() % 64);
        Info.WindowTop = (Flags & 4) ? In.I16() : (SHORT)(In.U8() % 64);
        Info.TopRowIndex = (Flags & 8) ? In.I16() : (SHORT)In.U8();
        Info.ClearAttribute = In.U16();
        int Width = std::max<int>(Info.BufferWidth, 0);
        int Height = std::max<int>(Info.BufferHeight, 0);
        Rows_ = std::make_unique<SCREENROW[]>(Height);
        Chars_.resize(Height);
        Runs_.resize(Height);
        for (int k = 0; k < Height; k++)
            BuildRow(In, k, Width);
        Info.pRows = Height ? Rows_.get() : nullptr;
    }

    // Changes one row's extents or one run's length, as a careless host might
    // between requests.
    void Edit(Reader& In) {
        int Height = std::max<int>(Info.BufferHeight, 0);
        if (Height == 0)
            return;
        SCREENROW& Row = Rows_[In.U8() % Height];
        switch (In.U8() % 6) {
        case 0:
            Row.Left = In.I16();
            break;
        case 1:
            Row.Right = In.I16();
            break;
        case 2:
            Row.OldLeft = In.I16();
            break;
        case 3:
            Row.OldRight = In.I16();
            break;
        case 4:
            if (Row.RunCount > 0)
                Row.pRuns[In.U8() % Row.RunCount].Length = In.I16();
            break;
        case 5:
            Info.UpdateFlags ^= UPDATE_BY_EXTENT;
            break;
        }
    }

    SCREENINFO Info{};
    CONSOLE Console{};

  private:
    void BuildRow(Reader& In, int k, int Width) {
        uint8_t Kind = In.U8();
        Chars_[k] = std::make_unique<WCHAR[]>(std::max(Width, 1));
        WCHAR* pChars = Chars_[k].get();
        for (int x = 0; x < Width; x++)
            pChars[x] = L' ';
        // Characters: a stretch of glyphs from the input, or a run of one.
        int From = Width ? In.U8() % Width : 0;
        int Count = Width ? In.U8() % (Width - From + 1) : 0;
        if (Kind & 1) {
            WCHAR Char = In.U16();
            for (int x = From; x < From + Count; x++)
                pChars[x] = Char;
        } else {
            for (int x = From; x < From + Count; x++) {
                uint8_t Byte = In.U8();
                pChars[x] = Byte < 0x20 || Byte >= 0x7F ? rt::ByteToWide(Byte) : (WCHAR)Byte;
                if (Byte == 0)
                    pChars[x] = 0;
            }
        }
        SCREENROW& Row = Rows_[k];
        Row.pChars = Width ? pChars : nullptr;
        // Runs: truthful ones covering the row, or any number of any length.
        int RunCount;
        if (Kind & 2) {
            RunCount = In.U8() % 12;
            Runs_[k] = std::make_unique<ATTRRUN[]>(std::max(RunCount, 1));
            for (int r = 0; r < RunCount; r++)
                Runs_[k][r] = ATTRRUN{In.I16(), In.U16()};
        } else {
            RunCount = 1 + In.U8() % 4;
            Runs_[k] = std::make_unique<ATTRRUN[]>(RunCount);
            int Left = Width;
            for (int r = 0; r < RunCount; r++) {
                int Length = r + 1 == RunCount ? Left : std::min<int>(Left, In.U8());
                Runs_[k][r] = ATTRRUN{(SHORT)Length, In.U16()};
                Left -= Length;
            }
        }
        Row.RunCount = (SHORT)RunCount;
        Row.pRuns = RunCount ? Runs_[k].get() : nullptr;
        // Extents: the truthful ones, or anything.
        SHORT Left = (SHORT)Width, Right = 0;
        for (int x = 0; x < Width; x++)
            if (pChars[x] != L' ') {
                if (Left == Width)
                    Left = (SHORT)x;
                Right = (SHORT)(x + 1);
            }
        if (Kind & 4) {
            Row.Left = In.I16();
            Row.Right = In.I16();
            Row.OldLeft = In.I16();
            Row.OldRight = In.I16();
        } else {
            Row.Left = Left;
            Row.Right = Right;
            Row.OldLeft = (Kind & 8) ? (SHORT)(In.U8() % (Width + 1)) : (SHORT)-1;
            Row.OldRight = (Kind & 16) ? (SHORT)(In.U8() % (Width + 1)) : (SHORT)-1;
        }
    }

    std::unique_ptr<SCREENROW[]> Rows_;
    std::vector<std::unique_ptr<WCHAR[]>> Chars_;
    std::vector<std::unique_ptr<ATTRRUN[]>> Runs_;
};

inline CELLRECT ReadRect(Reader& In, bool fWide) {
    if (fWide)
        return CELLRECT{In.I16(), In.I16(), In.I16(), In.I16()};
    // Small coordinates most of the time: where the pages are.
    return CELLRECT{(SHORT)In.U8(), (SHORT)In.U8(), (SHORT)In.U8(), (SHORT)In.U8()};
}

// An information record of the length the request claims, filled from the
// input; null when asked for. Records that carry a pointer get the console's
// record there, as a host always passes its own.
inline std::unique_ptr<uint8_t[]> ReadInformation(Reader& In, ULONG Class, ULONG& Length,
                                                  bool& fNull, SCREENINFO* pInfo) {
    uint8_t Shape = In.U8();
    fNull = (Shape & 0xC0) == 0xC0;
    Length = (Shape & 0x20) ? In.U8() % 48 : Shape % 32;
    auto pData = std::make_unique<uint8_t[]>(std::max<ULONG>(Length, 1));
    std::string Bytes = In.Bytes(Length);
    memcpy(pData.get(), Bytes.data(), Bytes.size());
    if (Class == WdSetCursorPosition && Length >= sizeof(PSCREENINFO))
        memcpy(pData.get(), &pInfo, sizeof pInfo);
    return pData;
}

inline std::string ConsoleInput(const uint8_t* pData, size_t Size) {
    Reader In(pData, Size);
    SessionShape Shape;
    const WD_TEXTMODE& Mode = TextModes[In.U8() % TEXTMODE_COUNT];
    Shape.Rows = Mode.Rows;
    Shape.Columns = Mode.Columns;
    uint8_t Options = In.U8();
    Shape.OutBufLength = (Options & 1) ? 256 : 2048;
    Shape.OutBufCount = 2 + (Options >> 1) % 4;
    Shape.fRestricted = (Options & 0x10) ? 1 : 0;
    FuzzSession S;
    if (!S.Start(Shape))
        return S.Violations();
    HostileConsole Console(In);
    while (!In.Done()) {
        uint8_t Op = In.U8();
        UCHAR fFlush = (Op & 0x80) ? 1 : 0;
        switch (Op % 12) {
        case 0:
        case 1:
        case 2: {
            CELLRECT Region = ReadRect(In, Op & 0x40);
            WDWRITEREGION Request{&Console.Info, &Region, fFlush};
            (void)S.Call(WD_WRITEREGION, &Request);
            break;
        }
        case 3:
        case 4: {
            bool fWide = Op & 0x40;
            CELLRECT Scroll = ReadRect(In, fWide), FillX = ReadRect(In, fWide),
                     FillY = ReadRect(In, fWide);
            uint8_t Which = In.U8();
            WDSCROLL Request{};
            Request.pScreenInfo = &Console.Info;
            Request.pScrollRect = &Scroll;
            Request.pFillRectX = (Which & 1) ? &FillX : nullptr;
            Request.pFillRectY = (Which & 2) ? &FillY : nullptr;
            Request.Destination =
                fWide ? CELLPOS{In.I16(), In.I16()} : CELLPOS{(SHORT)In.U8(), (SHORT)In.U8()};
            Request.FillChar = In.U16();
            Request.FillAttribute = In.U16();
            Request.ScrollKind = (Which & 0x80) ? In.U32() : (Which >> 2) % 4;
            Request.fFlush = fFlush;
            (void)S.Call(WD_SCROLL, &Request);
            break;
        }
        case 5: {
            WDBEEP Request{In.U32(), In.U32(), fFlush};
            (void)S.Call(WD_BEEP, &Request);
            break;
        }
        case 6: { // a video mode, of any size and index
            WDVIDEOMODE Mode{In.U32(), 0, 0, 0, 437};
            if (Op & 0x40) {
                Mode.Rows = In.U32();
                Mode.Columns = In.U32();
                Mode.ModeIndex = In.U32();
            } else {
                const WD_TEXTMODE& Next = TextModes[In.U8() % TEXTMODE_COUNT];
                Mode.Rows = Next.Rows;
                Mode.Columns = Next.Columns;
                Mode.ModeIndex = Next.ModeIndex;
            }
            WDSETINFORMATION Set{WdSetVideoMode, &Mode, sizeof Mode, fFlush};
            (void)S.Call(WD_SETINFORMATION, &Set);
            break;
        }
        case 7: { // any information class, the data short, long or null
            ULONG Class = In.U8() % 32;
            ULONG Length;
            bool fNull;
            auto pRecord = ReadInformation(In, Class, Length, fNull, &Console.Info);
            WDSETINFORMATION Set{Class, fNull ? nullptr : pRecord.get(), Length, fFlush};
            (void)S.Call(WD_SETINFORMATION, &Set);
            break;
        }
        case 8: {
            ULONG Class = In.U8() % 8;
            ULONG Length;
            bool fNull;
            auto pRecord = ReadInformation(In, Class, Length, fNull, &Console.Info);
            WDQUERYINFORMATION Query{Class, fNull ? nullptr : pRecord.get(), Length};
            (void)S.Call(WD_QUERYINFORMATION, &Query);
            break;
        }
        case 9: {
            ULONG Channel = In.U8() % 40;
            std::string Bytes = In.Bytes(In.U8() % 64);
            auto pBytes = std::make_unique<uint8_t[]>(std::max<size_t>(Bytes.size(), 1));
            memcpy(pBytes.get(), Bytes.data(), Bytes.size());
            WDVIRTUALWRITE Write{Channel, pBytes.get(), (ULONG)Bytes.size(), fFlush,
                                 (UCHAR)(In.U8() & 1)};
            (void)S.Call(WD_VIRTUALWRITE, &Write);
            break;
        }
        case 10:
            Console.Edit(In);
            break;
        case 11: {
            std::string Keys = In.Bytes(In.U8() % 16);
            (void)S.Input(Keys.data(), (ULONG)Keys.size());
            break;
        }
        }
    }
    S.Stop();
    return S.Violations();
}

inline std::string ScanCodeInput(const uint8_t* pData, size_t Size) {
    Reader In(pData, Size);
    SessionShape Shape;
    Shape.InputBufferLength = 16 + In.U8();
    FuzzSession S;
    if (!S.Start(Shape))
        return S.Violations();
    SCREENROW Rows[1] = {};
    WCHAR Chars[1] = {L'x'};
    ATTRRUN Run{1, 7};
    CONSOLE Console{};
    SCREENINFO Info{};
    Info.pConsole = &Console;
    Info.Flags = CONSOLE_TEXTMODE_BUFFER;
    Info.BufferWidth = 1;
    Info.BufferHeight = 1;
    Info.pRows = Rows;
    Rows[0] = SCREENROW{1, -1, 0, -1, Chars, 1, &Run};
    while (!In.Done()) {
        uint8_t Length = In.U8();
        if (Length == 0xFF) { // a screen update between blocks, with its flush
            CELLRECT Region{0, 0, 0, 0};
            WDWRITEREGION Request{&Info, &Region, 1};
            (void)S.Call(WD_WRITEREGION, &Request);
            continue;
        }
        std::string Block = In.Bytes(Length % 64);
        auto pBlock = std::make_unique<uint8_t[]>(std::max<size_t>(Block.size(), 1));
        memcpy(pBlock.get(), Block.data(), Block.size());
        (void)S.Input(pBlock.get(), (ULONG)Block.size());
    }
    S.Stop();
    return S.Violations();
}

} // namespace fuzz
