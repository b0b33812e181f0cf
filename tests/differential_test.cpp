// Differential tests: random changes to a console, drawn by the driver, fed
// into the VT420 screen model; after every flush the model's page must show
// the console's window: each cell's byte (0x00 as a blank) and the rendition
// TranslateAttribute gives for its attribute, as far as it can be seen (bold
// and blink not on blanks), and the cursor where the console wants it.
//
// Each test runs a fixed number of random cases; WD_DIFF_CASES sets another
// number and WD_DIFF_SEED the first case's seed. A failing case prints the
// line that replays it alone, and the requests that led up to it.
#include "support/console_builder.h"
#include "support/lifecycle.h"
#include "support/render_support.h"
#include "support/vt420_model.h"

#include "wd/common/buffer.h"
#include "wd/common/wdapi.h"
#include "wd/vt420/terminal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>

namespace {

using namespace wdtest;

// ---------------------------------------------------------------- cases and seeds

uint64_t EnvNumber(const char* pName, uint64_t Default) {
    const char* pValue = getenv(pName);
    if (!pValue || !*pValue)
        return Default;
    return strtoull(pValue, nullptr, 0);
}

struct Plan {
    uint64_t FirstSeed;
    uint64_t Cases;
};

Plan CasePlan(uint64_t DefaultCases) {
    return {EnvNumber("WD_DIFF_SEED", 1), EnvNumber("WD_DIFF_CASES", DefaultCases)};
}

std::string ReplayLine(uint64_t Seed) {
    const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
    return "replay: WD_DIFF_SEED=" + std::to_string(Seed) + " WD_DIFF_CASES=1 differential_test " +
           "--gtest_filter=" + pInfo->test_suite_name() + "." + pInfo->name();
}

class Random {
  public:
    explicit Random(uint64_t Seed) : Engine_(Seed) {}
    // Low to High, both included.
    int Range(int Low, int High) { return std::uniform_int_distribution<int>(Low, High)(Engine_); }
    bool Chance(int Percent) { return Range(0, 99) < Percent; }
    template <typename T, size_t N> T Pick(const T (&Items)[N]) { return Items[Range(0, N - 1)]; }
    uint32_t Word() { return (uint32_t)Engine_(); }

  private:
    std::mt19937_64 Engine_;
};

// ---------------------------------------------------------------- random content

struct PageSize {
    ULONG Rows, Columns;
};

// A text mode of the terminal: mostly the small pages, now and then a tall
// one; 132 columns about as often as 80.
PageSize RandomPage(Random& R) {
    static constexpr ULONG Small[] = {24, 25};
    static constexpr ULONG Middle[] = {36, 48};
    static constexpr ULONG Tall[] = {72, 144};
    int k = R.Range(0, 99);
    ULONG Rows = k < 70 ? R.Pick(Small) : k < 92 ? R.Pick(Middle) : R.Pick(Tall);
    return {Rows, R.Chance(50) ? 132u : 80u};
}

// Glyphs of the control bytes the terminal would act on: they must arrive as
// glyphs all the same.
constexpr UCHAR kActedOn[] = {0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x13, 0x1B};
// Characters code page 437 lacks: the terminal shows its default character.
constexpr WCHAR kUnmapped[] = {0x4E2D, 0xAC00, 0x3042};

WCHAR RandomChar(Random& R) {
    int k = R.Range(0, 99);
    if (k < 50)
        return (WCHAR)R.Range(0x21, 0x7E);
    if (k < 62)
        return L' ';
    if (k < 78)
        return rt::ByteToWide((UCHAR)R.Range(0x80, 0xFF));
    if (k < 90)
        return rt::ByteToWide(R.Pick(kActedOn));
    if (k < 96)
        return 0;
    return R.Pick(kUnmapped);
}

// Console attributes: the everyday ones often, any low byte sometimes, and
// now and then bits 8 to 15, which play no part in the rendition.
USHORT RandomAttribute(Random& R) {
    static constexpr USHORT Common[] = {0x07, 0x07, 0x07, 0x0F, 0x70, 0x1F, 0x17, 0x87,
                                        0x4E, 0x00, 0x01, 0x09, 0x22, 0xF0, 0x79, 0x08};
    int k = R.Range(0, 99);
    if (k < 60)
        return R.Pick(Common);
    if (k < 92)
        return (USHORT)R.Range(0, 0xFF);
    return (USHORT)(R.Range(0, 0xFF) | R.Range(1, 0xFF) << 8);
}

// Fill characters of scrolls: blanks in attribute 7 most often (the cheap
// line-feed scroll), the rest of the palette otherwise.
WCHAR RandomFillChar(Random& R) {
    int k = R.Range(0, 99);
    if (k < 55)
        return L' ';
    if (k < 65)
        return 0;
    if (k < 72)
        return rt::ByteToWide((UCHAR)R.Range(0x80, 0x9F)); // bytes DECFRA does not take
    return RandomChar(R);
}

USHORT RandomFillAttribute(Random& R) {
    return R.Chance(55) ? 7 : RandomAttribute(R);
}

// ---------------------------------------------------------------- comparison

// What a cell must show: its byte, and the renditions that can be seen.
constexpr UCHAR kShownRenditions =
    RENDITION_BOLD | RENDITION_UNDERLINE | RENDITION_BLINK | RENDITION_REVERSE;

UCHAR Visible(UCHAR Rendition, UCHAR Byte) {
    Rendition &= kShownRenditions;
    if (Byte == ' ')
        Rendition &= (UCHAR) ~(RENDITION_BOLD | RENDITION_BLINK);
    return Rendition;
}

std::string ByteText(UCHAR Byte) {
    char Text[8];
    if (Byte >= 0x21 && Byte < 0x7F)
        snprintf(Text, sizeof Text, "'%c'", Byte);
    else
        snprintf(Text, sizeof Text, "%02x", Byte);
    return Text;
}

struct Expectation {
    bool fCursor = true;     // the cursor at ConsoleCursorIndex
    int CursorVisible = -1;  // 0 or 1 when known
    size_t Bells = SIZE_MAX; // BEL count when known
    bool fSetUp = false;     // the setup string went out: PC-Term mode, keyboard unlocked
};

// The model's page against the console's window, with the instance's page
// size, attribute tables and console cursor.
::testing::AssertionResult ShowsWindow(const vtmodel::Screen& Model, const ConsoleBuilder& Console,
                                       PWD pWd, const Expectation& Expect) {
    std::ostringstream Out;
    size_t Faults = 0;
    auto Fault = [&]() -> std::ostringstream& {
        Faults++;
        return Out;
    };
    ULONG Rows = pWd->ScreenRows, Columns = pWd->ScreenColumns;
    if (Model.Rows() != Rows || Model.Columns() != Columns)
        Fault() << "page " << Model.Rows() << "x" << Model.Columns() << ", instance " << Rows << "x"
                << Columns << "\n";
    for (const vtmodel::Unknown& U : Model.Unknowns())
        Fault() << "not understood at " << U.offset << ": \"" << vtmodel::Escape(U.bytes) << "\"\n";
    if (Model.InSequence())
        Fault() << "a control sequence is left open\n";
    if (!Model.Autowrap())
        Fault() << "autowrap left off\n";
    const SCREENINFO& Info = Console.Info;
    size_t CellFaults = 0;
    for (ULONG r = 0; r < Rows && r < Model.Rows(); r++)
        for (ULONG c = 0; c < Columns && c < Model.Columns(); c++) {
            int x = Info.WindowLeft + (int)c, y = Info.WindowTop + (int)r;
            if (x >= Console.Width() || y >= Console.Height())
                continue;
            WCHAR Char = Console.Char(x, y);
            USHORT Attribute = Console.Attribute(x, y);
            UCHAR Byte = ExpectedByte(Char);
            UCHAR Rendition = Visible(TranslateAttribute(pWd, Attribute), Byte);
            const vtmodel::Cell& Shown = Model.At(r, c);
            if (Shown.ch == Byte && Visible(Shown.rendition, Shown.ch) == Rendition)
                continue;
            if (++CellFaults <= 12)
                Fault() << "row " << r << " column " << c << ": shows " << ByteText(Shown.ch)
                        << " rendition " << (int)Visible(Shown.rendition, Shown.ch) << ", console "
                        << ByteText(Byte) << " (char U+" << std::hex << Char << ", attribute 0x"
                        << Attribute << std::dec << ") rendition " << (int)Rendition << "\n";
            else
                Faults++;
        }
    if (Expect.fCursor && Columns != 0) {
        ULONG Row = pWd->ConsoleCursorIndex / Columns, Column = pWd->ConsoleCursorIndex % Columns;
        if (Model.CursorRow() != Row || Model.CursorColumn() != Column)
            Fault() << "cursor at row " << Model.CursorRow() << " column " << Model.CursorColumn()
                    << ", console wants row " << Row << " column " << Column << "\n";
    }
    if (Expect.CursorVisible >= 0 && Model.CursorVisible() != (Expect.CursorVisible != 0))
        Fault() << "cursor " << (Model.CursorVisible() ? "visible" : "hidden")
                << ", console wants it " << (Expect.CursorVisible ? "visible" : "hidden") << "\n";
    if (Expect.fSetUp && (!Model.PcTerm() || Model.KeyboardLocked()))
        Fault() << "terminal " << (Model.PcTerm() ? "in" : "not in") << " PC-Term mode, keyboard "
                << (Model.KeyboardLocked() ? "locked" : "unlocked") << "\n";
    if (Expect.Bells != SIZE_MAX && Model.BellCount() != Expect.Bells)
        Fault() << Model.BellCount() << " bells, " << Expect.Bells << " beeps asked for\n";
    if (Faults == 0)
        return ::testing::AssertionSuccess();
    Out << "--- model:\n"
        << Model.Dump() << "--- console window (window at " << Info.WindowLeft << ","
        << Info.WindowTop << ", buffer " << Console.Width() << "x" << Console.Height() << "):\n";
    for (ULONG r = 0; r < Rows && Info.WindowTop + (int)r < Console.Height(); r++) {
        std::string Text = Console.RowText(Info.WindowTop + (int)r);
        const SCREENROW& Row =
            Info.pRows[((Info.TopRowIndex + Info.WindowTop + (int)r) % Console.Height())];
        Out << r << ": l" << Row.Left << " r" << Row.Right << " ol" << Row.OldLeft << " or"
            << Row.OldRight << " runs " << Row.RunCount << " |"
            << Text.substr(0, std::min<size_t>(Text.size(), 4 * (Info.WindowLeft + Columns)))
            << "|\n";
    }
    return ::testing::AssertionFailure() << Out.str();
}

// ---------------------------------------------------------------- the far end

// Everything the PD was handed, fed into the model; the bytes of the last
// step are kept for failure messages.
struct FarEnd {
    FarEnd(ULONG Rows, ULONG Columns) : Model(Rows, Columns) {}
    void Take(ScriptedPd& Pd) {
        std::string Bytes = Pd.Written();
        Pd.ClearRecord();
        Model.Feed(Bytes);
        StepBytes += Bytes;
    }
    vtmodel::Screen Model;
    std::string StepBytes;
};

// ---------------------------------------------------------------- changes

// A rectangle of buffer cells, bounds inclusive; empty when Left > Right or
// Top > Bottom.
CELLRECT Intersect(CELLRECT A, CELLRECT B) {
    return {std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right),
            std::min(A.Bottom, B.Bottom)};
}
bool Empty(const CELLRECT& A) {
    return A.Left > A.Right || A.Top > A.Bottom;
}

std::string RectText(const CELLRECT& A) {
    return "(l" + std::to_string(A.Left) + ",t" + std::to_string(A.Top) + ",r" +
           std::to_string(A.Right) + ",b" + std::to_string(A.Bottom) + ")";
}

// The buffer cells the terminal shows.
CELLRECT WindowOf(const ConsoleBuilder& Console, PWD pWd) {
    CELLRECT Window{Console.Info.WindowLeft, Console.Info.WindowTop,
                    (SHORT)(Console.Info.WindowLeft + (SHORT)pWd->ScreenColumns - 1),
                    (SHORT)(Console.Info.WindowTop + (SHORT)pWd->ScreenRows - 1)};
    return Intersect(Window, {0, 0, (SHORT)(Console.Width() - 1), (SHORT)(Console.Height() - 1)});
}

// One span of cells on row y from column x: text, a run of one character,
// blanks, or only a new attribute.
void EditSpan(Random& R, ConsoleBuilder& Console, int x, int y, int Length) {
    enum {
        Text,
        Run,
        Blanks,
        AttributeOnly
    } Kind =
        (decltype(Kind))R.Pick((const int[]){Text, Text, Text, Run, Run, Blanks, AttributeOnly});
    int AttributeMode = R.Range(0, 9); // 0-4 keep, 5-8 one new attribute, 9 one per cell
    USHORT Attribute = RandomAttribute(R);
    WCHAR RunChar = R.Chance(70) ? RandomChar(R) : (WCHAR)R.Range(0x21, 0x7E);
    for (int k = 0; k < Length && x + k < Console.Width(); k++) {
        int cx = x + k;
        USHORT A = AttributeMode <= 4   ? Console.Attribute(cx, y)
                   : AttributeMode <= 8 ? Attribute
                                        : RandomAttribute(R);
        WCHAR Char = Console.Char(cx, y);
        switch (Kind) {
        case Text:
            Char = RandomChar(R);
            break;
        case Run:
            Char = RunChar;
            break;
        case Blanks:
            Char = L' ';
            break;
        case AttributeOnly:
            A = AttributeMode <= 4 ? Attribute : A;
            break;
        }
        Console.Set(cx, y, Char, A);
    }
}

// A few random edits inside Area (buffer coordinates).
void RandomEdits(Random& R, ConsoleBuilder& Console, CELLRECT Area) {
    int Edits = R.Range(1, 5);
    int Width = Area.Right - Area.Left + 1, Height = Area.Bottom - Area.Top + 1;
    for (int e = 0; e < Edits; e++) {
        int Kind = R.Range(0, 99);
        if (Kind < 55) { // a span on one row
            int y = Area.Top + R.Range(0, Height - 1);
            int x = Area.Left + R.Range(0, Width - 1);
            int Length = R.Chance(70) ? R.Range(1, 12) : R.Range(1, Width);
            EditSpan(R, Console, x, y, std::min(Length, Area.Right - x + 1));
        } else if (Kind < 70) { // a block of rows
            int y = Area.Top + R.Range(0, Height - 1);
            int Rows = R.Range(1, std::min(6, Area.Bottom - y + 1));
            int x = Area.Left + R.Range(0, Width - 1);
            int Length = R.Range(1, Area.Right - x + 1);
            for (int k = 0; k < Rows; k++)
                EditSpan(R, Console, x, y + k, Length);
        } else if (Kind < 82) { // a whole buffer row: the long row
            int y = Area.Top + R.Range(0, Height - 1);
            EditSpan(R, Console, 0, y, Console.Width());
        } else if (Kind < 90) { // the area's last cells: the screen's last cell
            int Length = R.Range(1, std::min(Width, 20));
            EditSpan(R, Console, Area.Right - Length + 1, Area.Bottom, Length);
        } else { // a row made blank in one attribute
            int y = Area.Top + R.Range(0, Height - 1);
            USHORT A = R.Chance(60) ? 7 : RandomAttribute(R);
            for (int x = 0; x < Console.Width(); x++)
                Console.Set(x, y, L' ', A);
        }
    }
}

// The driver draws a console without a character as a screen cleared in the
// clear attribute, whatever the rows' attributes. Where spaces in a colour do
// not count as characters, a console left wholly blank before a region is
// drawn holds every cell in the clear attribute, as a cleared console does.
void KeepBlankConsoleClear(ConsoleBuilder& Console) {
    if (!Console.WhollyBlank())
        return;
    for (int y = 0; y < Console.Height(); y++)
        for (int x = 0; x < Console.Width(); x++)
            Console.Set(x, y, L' ', Console.Info.ClearAttribute);
}

ConsoleBuilder::OldRule RandomOldRule(Random& R) {
    int k = R.Range(0, 99);
    return k < 60   ? ConsoleBuilder::OldRule::Previous
           : k < 75 ? ConsoleBuilder::OldRule::None
           : k < 88 ? ConsoleBuilder::OldRule::LeftOnly
                    : ConsoleBuilder::OldRule::RightOnly;
}

// Regions that cover the visible part of Changed: its box widened at random,
// one region per row, or the whole window.
std::vector<CELLRECT> RegionsCovering(Random& R, CELLRECT Changed, CELLRECT Window) {
    std::vector<CELLRECT> Regions;
    CELLRECT Visible = Intersect(Changed, Window);
    if (Empty(Visible)) {
        if (R.Chance(50)) { // an unchanged stretch drawn again
            SHORT y = (SHORT)R.Range(Window.Top, Window.Bottom);
            SHORT x = (SHORT)R.Range(Window.Left, Window.Right);
            Regions.push_back({x, y, (SHORT)R.Range(x, Window.Right), y});
        }
        return Regions;
    }
    int k = R.Range(0, 99);
    if (k < 55) {
        auto Widen = [&](SHORT v, int Direction) {
            return (SHORT)(v + Direction * (R.Chance(50) ? 0 : R.Range(0, 6)));
        };
        CELLRECT Box{Widen(Visible.Left, -1), Widen(Visible.Top, -1), Widen(Visible.Right, 1),
                     Widen(Visible.Bottom, 1)};
        if (R.Chance(20)) { // whole rows
            Box.Left = Window.Left;
            Box.Right = Window.Right;
        }
        Regions.push_back(Intersect(Box, Window));
    } else if (k < 85) {
        for (SHORT y = Visible.Top; y <= Visible.Bottom; y++)
            Regions.push_back({Visible.Left, y, Visible.Right, y});
        if (R.Chance(30))
            std::reverse(Regions.begin(), Regions.end());
    } else {
        Regions.push_back(Window);
    }
    return Regions;
}

// ---------------------------------------------------------------- raw instance cases

// One random case on a raw instance with the terminal's procedures: a page,
// ---------------------------------------------------------------- cases

// One random case: a page, a console, and steps of changes, window moves,
// clears and scrolls, each drawn through the driver and compared after its
// flush. Scrolls move buffer cells: with the window anywhere in a buffer as
// large as the page or larger, their rectangles reach across the window's
// edges, from cells the terminal shows to cells it does not and back.
//
// On a raw instance (the terminal's procedures wired by hand) the console's
// cursor and the attribute tables are set in the record directly. A session
// goes through the procedure table from load on, the setup string included,
// and adds the host's other requests: beeps, cursor position and attributes,
// video modes and the state reset.
// LongRows: 132-column pages whose changes are whole rows of text (the
// bottom one, with the page's last cell, among them), in buffers as wide as
// the page or wider than the conversion buffer's 200 cells.
enum class Mode { Regions, Scrolls, Session, LongRows };

class DiffCase {
  public:
    DiffCase(uint64_t Seed, Mode M) : R_(Seed), Mode_(M) {
        Page_ = RandomPage(R_);
        if (Mode_ == Mode::LongRows)
            Page_.Columns = 132;
        ULONG Count = (ULONG)R_.Pick((const int[]){2, 3, 6});
        ULONG Length = (ULONG)R_.Pick((const int[]){256, 300, 2048});
        ULONG Delay = R_.Chance(25) ? 30 : 0;
        if (Mode_ == Mode::Session) {
            SessionOptions Options;
            Options.OutBufCount = Count + 1;
            Options.OutBufLength = Length;
            Options.OutBufDelay = Delay;
            Options.Rows = Page_.Rows;
            Options.Columns = Page_.Columns;
            Session_ = std::make_unique<Session>(Options);
            // The terminal as it comes up; the setup string sets it straight.
            Far_ = std::make_unique<FarEnd>(24, 80);
        } else {
            RawOptions Options;
            Options.OutBufCount = Count;
            Options.OutBufLength = Length;
            Options.OutBufDelay = Delay;
            Options.ScreenRows = Page_.Rows;
            Options.ScreenColumns = Page_.Columns;
            Raw_ = std::make_unique<RawInstance>(Options);
            Far_ = std::make_unique<FarEnd>(Page_.Rows, Page_.Columns);
            OpenTerminal(*Raw_);
            if (Mode_ == Mode::Scrolls && R_.Chance(20)) {
                // Slots that refuse: every scroll ends in the fallbacks.
                PWD pWd = Raw_->pWd;
                pWd->pAppendScrollRectRight = xAppendScrollRectRight;
                pWd->pAppendScrollRectLeft = xAppendScrollRectLeft;
                pWd->pAppendScrollRectDown = xAppendScrollRectDown;
                pWd->pAppendScrollRectUp = xAppendScrollRectUp;
                fRefusingSlots_ = true;
            }
        }
        fColouredSpaces_ = R_.Chance(50);
        NewConsole();
        Log("case: page " + std::to_string(Page_.Rows) + "x" + std::to_string(Page_.Columns) +
            ", out buffers " + std::to_string(Count) + "x" + std::to_string(Length) + ", delay " +
            std::to_string(Delay) + (fColouredSpaces_ ? ", coloured spaces count" : "") +
            (fRefusingSlots_ ? ", refusing scroll slots" : ""));
    }

    // False when the case could not start; Skip() then tells why.
    bool Start() {
        NTSTATUS Status = Raw_ ? Raw_->SetupStatus : StartUp(*Session_, Page_.Rows, Page_.Columns);
        if (Status == STATUS_NOT_SUPPORTED && Session_) {
            Skip_ = "the table procedures of the lifecycle answer STATUS_NOT_SUPPORTED";
            return false;
        }
        if (Status != STATUS_SUCCESS) {
            ADD_FAILURE() << "set-up failed: 0x" << std::hex << Status;
            return false;
        }
        if (Session_) {
            Expect_.CursorVisible = 1; // the connect shows the cursor
            Expect_.fSetUp = true;
        }
        return true;
    }
    const std::string& Skip() const { return Skip_; }

    // False at the first step whose screen differs; the failure is recorded.
    bool Run(int Steps) {
        // The first step draws a random console on the blank terminal.
        RandomContent();
        if (!Draw({WindowOf(*Console_, pWd())}, R_.Chance(50)) || !Check())
            return false;
        for (int Step = 0; Step < Steps; Step++) {
            int Kind = R_.Range(0, 99);
            bool fOk;
            if (Mode_ == Mode::Scrolls && Kind < 50)
                fOk = ScrollStep();
            else if (Mode_ == Mode::Scrolls && Kind < 56 && WindowCanMove())
                fOk = WindowStep();
            else if (Mode_ == Mode::Session && Kind < 12)
                fOk = ScrollStep();
            else if (Mode_ == Mode::Session && Kind < 20)
                fOk = CursorStep();
            else if (Mode_ == Mode::Session && Kind < 24)
                fOk = BeepStep();
            else if (Mode_ == Mode::Session && Kind < 28)
                fOk = VideoModeStep(false);
            else if (Mode_ == Mode::Session && Kind < 30)
                fOk = VideoModeStep(true);
            else if (Mode_ != Mode::Scrolls && Kind < 38 && WindowCanMove())
                fOk = WindowStep();
            else if (Mode_ != Mode::Session && Kind < 41)
                fOk = TablesStep();
            else if (Kind < 45)
                fOk = ClearStep();
            else
                fOk = ChangeStep();
            if (!fOk)
                return false;
            if (Flushed_ && !Check())
                return false;
        }
        return true;
    }

    size_t Compared() const { return Compared_; }
    const std::string& History() const { return History_; }

  private:
    PWD pWd() const { return Raw_ ? Raw_->pWd : Session_->pWd; }
    ScriptedPd& Pd() { return Raw_ ? Raw_->Pd : Session_->Pd; }
    void Log(const std::string& Line) { History_ += Line + "\n"; }

    // A request through the procedure table, as the host makes it.
    NTSTATUS Call(ULONG Slot, PVOID pArgument) {
        if (Session_)
            return Session_->Call(Slot, pArgument);
        Locks Guard(pWd());
        auto pTable = static_cast<PWDPROCEDURE*>(Raw_->Host.Load.pProcedures);
        return pTable[Slot](pWd(), pArgument);
    }
    bool Succeeded(NTSTATUS Status, const std::string& What) {
        if (Status == STATUS_SUCCESS)
            return true;
        ADD_FAILURE() << What << ": 0x" << std::hex << Status;
        return false;
    }

    bool WindowCanMove() const {
        return Console_->Width() > (SHORT)Page_.Columns || Console_->Height() > (SHORT)Page_.Rows;
    }

    // A console for the page: now and then wider (beyond the conversion
    // buffer's 200 cells, too) or taller than the page, with the window
    // anywhere.
    void NewConsole() {
        SHORT Width = (SHORT)Page_.Columns, Height = (SHORT)Page_.Rows;
        if (R_.Chance(Mode_ == Mode::LongRows ? 50 : 40))
            Width = (SHORT)(Width + (R_.Chance(50) ? R_.Range(1, 8) : R_.Range(70, 130)));
        if (R_.Chance(Mode_ == Mode::Session ? 20 : 40))
            Height = (SHORT)(Height + R_.Range(1, 30));
        Console_ = std::make_unique<ConsoleBuilder>(Width, Height,
                                                    R_.Chance(80) ? 7 : RandomAttribute(R_));
        Console_->SetColouredSpacesCount(fColouredSpaces_);
        Console_->Info.TopRowIndex = (SHORT)R_.Range(0, Height - 1);
        Console_->ForgetShown();
        if (R_.Chance(50))
            MoveWindow();
        Log("console: buffer " + std::to_string(Width) + "x" + std::to_string(Height) +
            ", top row index " + std::to_string(Console_->Info.TopRowIndex) + ", window at " +
            std::to_string(Console_->Info.WindowLeft) + "," +
            std::to_string(Console_->Info.WindowTop));
    }

    CELLRECT Buffer() const {
        return {0, 0, (SHORT)(Console_->Width() - 1), (SHORT)(Console_->Height() - 1)};
    }

    void RandomContent() {
        RandomEdits(R_, *Console_, WindowOf(*Console_, pWd()));
        for (int k = 0; k < 3; k++)
            RandomEdits(R_, *Console_, Buffer());
        KeepBlankConsoleClear(*Console_);
        Console_->TakeChanged(&Scratch_);
        Console_->ForgetShown();
    }

    void MoveWindow() {
        SHORT Left = (SHORT)R_.Range(0, Console_->Width() - (int)Page_.Columns);
        SHORT Top = (SHORT)R_.Range(0, Console_->Height() - (int)Page_.Rows);
        if (R_.Chance(30))
            Left = 0;
        if (R_.Chance(20))
            Top = 0;
        Console_->SetWindow(Left, Top);
    }

    // The console's cursor somewhere on the page, now and then at the last
    // cell, as the host's cursor requests leave it; a session sends the
    // request, a raw instance gets the field.
    bool PlaceConsoleCursor() {
        ULONG Cells = Page_.Rows * Page_.Columns;
        ULONG Index = R_.Chance(15) ? Cells - 1 : (ULONG)R_.Range(0, (int)Cells - 1);
        if (Session_) {
            WDCURSORPOSITION Position{
                &Console_->Info, (SHORT)(Console_->Info.WindowLeft + Index % Page_.Columns),
                (SHORT)(Console_->Info.WindowTop + Index / Page_.Columns),
                (UCHAR)(Expect_.CursorVisible == 0 ? 0 : 1), (UCHAR)R_.Chance(30)};
            if (Expect_.CursorVisible < 0)
                Expect_.CursorVisible = 1;
            if (!Succeeded(Session_->Set(WdSetCursorPosition, &Position, sizeof Position, 0),
                           "cursor position"))
                return false;
        } else {
            Locks Guard(pWd());
            pWd()->ConsoleCursorIndex = Index;
        }
        if (R_.Chance(15)) {
            Locks Guard(pWd());
            pWd()->Flags |= WDF_FLUSH_NOW; // as a key release leaves it
        }
        return true;
    }

    // Sends the requests; the last asks for a flush, the others only now and
    // then. Returns false on a failed request.
    bool Draw(const std::vector<CELLRECT>& Regions, bool fExtent) {
        // Whatever came before (scrolls may leave blanks of many attributes),
        // a region drawn over a console without a character clears it.
        KeepBlankConsoleClear(*Console_);
        if (Console_->TakeChanged(&Scratch_))
            Console_->Publish(ConsoleBuilder::OldRule::None);
        Console_->SetUpdateByExtent(fExtent);
        if (!PlaceConsoleCursor())
            return false;
        for (size_t k = 0; k < Regions.size(); k++) {
            CELLRECT Region = Regions[k];
            WDWRITEREGION Request{&Console_->Info, &Region,
                                  (UCHAR)(k + 1 == Regions.size() || R_.Chance(20))};
            Log("  WdWriteRegion " + RectText(Region) + (fExtent ? " extent" : " plain") +
                (Request.fFlush ? " flush" : ""));
            if (!Succeeded(Call(WD_WRITEREGION, &Request), "WdWriteRegion " + RectText(Region)))
                return false;
        }
        Flush();
        return true;
    }

    void Flush() {
        if (pWd()->OutBufDelay != 0)
            rt::AdvanceClock(pWd()->OutBufDelay); // the delayed flush runs on a timer thread
        Far_->Take(Pd());
        Flushed_ = true;
    }

    bool Check() {
        Compared_++;
        ::testing::AssertionResult Result = ShowsWindow(Far_->Model, *Console_, pWd(), Expect_);
        if (!Result) {
            ADD_FAILURE() << Result.message() << "--- bytes of the last step:\n\""
                          << vtmodel::Escape(Far_->StepBytes) << "\"";
            return false;
        }
        Far_->StepBytes.clear();
        return true;
    }

    // Whole buffer rows of text, now and then ending in blanks or in a run,
    // the window's bottom row often among them.
    void LongRowEdits(CELLRECT Window) {
        for (int k = R_.Range(1, 4); k > 0; k--) {
            int y = R_.Chance(40) ? Window.Bottom : R_.Range(Window.Top, Window.Bottom);
            int Text = R_.Chance(60) ? Console_->Width() : R_.Range(1, Console_->Width());
            USHORT Attribute = R_.Chance(50) ? 7 : RandomAttribute(R_);
            WCHAR Run = R_.Chance(30) ? RandomChar(R_) : 0;
            for (int x = 0; x < Console_->Width(); x++) {
                WCHAR Char = x >= Text ? L' ' : Run && x > Text / 2 ? Run : RandomChar(R_);
                Console_->Set(x, y, Char, R_.Chance(5) ? RandomAttribute(R_) : Attribute);
            }
        }
    }

    bool ChangeStep() {
        CELLRECT Window = WindowOf(*Console_, pWd());
        if (Mode_ == Mode::LongRows)
            LongRowEdits(Window);
        else
            RandomEdits(R_, *Console_, R_.Chance(85) ? Window : Buffer());
        KeepBlankConsoleClear(*Console_);
        CELLRECT Changed{};
        if (!Console_->TakeChanged(&Changed))
            Changed = {1, 1, 0, 0};
        Console_->Publish(RandomOldRule(R_), R_.Chance(15), R_.Word());
        Log("change " + RectText(Changed));
        std::vector<CELLRECT> Regions = RegionsCovering(R_, Changed, Window);
        if (Regions.empty()) {
            Flushed_ = false;
            return true;
        }
        return Draw(Regions, R_.Chance(50));
    }

    // The window moves (and the buffer may change anywhere): the terminal's
    // rows no longer match the rows' records, and the whole window is drawn.
    bool WindowStep() {
        if (R_.Chance(50))
            RandomEdits(R_, *Console_, Buffer());
        KeepBlankConsoleClear(*Console_);
        Console_->TakeChanged(&Scratch_);
        MoveWindow();
        Console_->ForgetShown();
        Log("window at " + std::to_string(Console_->Info.WindowLeft) + "," +
            std::to_string(Console_->Info.WindowTop));
        return Draw({WindowOf(*Console_, pWd())}, R_.Chance(50));
    }

    // The other attribute tables: every rendition may change, so the host
    // draws the whole window again.
    bool TablesStep() {
        {
            Locks Guard(pWd());
            pWd()->Flags ^= WDF_ATTR_TABLES;
        }
        KeepBlankConsoleClear(*Console_);
        Console_->TakeChanged(&Scratch_);
        Console_->ForgetShown();
        Log(std::string("attribute tables ") +
            (pWd()->Flags & WDF_ATTR_TABLES ? "colour" : "mono"));
        return Draw({WindowOf(*Console_, pWd())}, R_.Chance(50));
    }

    // Everything blank in a (new) clear attribute, whatever region follows.
    bool ClearStep() {
        if (R_.Chance(50))
            Console_->SetClearAttribute(R_.Chance(50) ? 7 : RandomAttribute(R_));
        for (int y = 0; y < Console_->Height(); y++)
            for (int x = 0; x < Console_->Width(); x++)
                Console_->Set(x, y, L' ', Console_->Info.ClearAttribute);
        Console_->TakeChanged(&Scratch_);
        Console_->Publish(RandomOldRule(R_));
        CELLRECT Window = WindowOf(*Console_, pWd());
        SHORT y = (SHORT)R_.Range(Window.Top, Window.Bottom);
        SHORT x = (SHORT)R_.Range(Window.Left, Window.Right);
        Log("clear in 0x" + std::to_string(Console_->Info.ClearAttribute));
        return Draw({{x, y, (SHORT)R_.Range(x, Window.Right), (SHORT)R_.Range(y, Window.Bottom)}},
                    R_.Chance(50));
    }

    bool BeepStep() {
        WDBEEP Request{(ULONG)R_.Range(0, 5000), (ULONG)R_.Range(0, 500), 1};
        Log("  WdBeep");
        if (!Succeeded(Call(WD_BEEP, &Request), "WdBeep"))
            return false;
        Expect_.Bells = (Expect_.Bells == SIZE_MAX ? 0 : Expect_.Bells) + 1;
        Flush();
        return true;
    }

    // Cursor attributes or position on their own, with their delayed flush.
    bool CursorStep() {
        if (R_.Chance(40)) {
            WDCURSORATTRIBUTES Attributes{0, (ULONG)R_.Range(1, 100), (UCHAR)R_.Chance(70)};
            Log(std::string("  cursor attributes, ") +
                (Attributes.fVisible ? "visible" : "hidden"));
            if (!Succeeded(Session_->Set(WdSetCursorAttributes, &Attributes, sizeof Attributes, 1),
                           "cursor attributes"))
                return false;
            Expect_.CursorVisible = Attributes.fVisible;
        } else {
            if (R_.Chance(30) && Expect_.CursorVisible >= 0)
                Expect_.CursorVisible = !Expect_.CursorVisible;
            Log("  cursor position");
            if (!PlaceConsoleCursor())
                return false;
            // Its own flush: a beep-free way is the cursor request again with
            // the flush asked for.
            ULONG Index = pWd()->ConsoleCursorIndex;
            WDCURSORPOSITION Position{&Console_->Info,
                                      (SHORT)(Console_->Info.WindowLeft + Index % Page_.Columns),
                                      (SHORT)(Console_->Info.WindowTop + Index / Page_.Columns),
                                      (UCHAR)Expect_.CursorVisible, 0};
            if (!Succeeded(Session_->Set(WdSetCursorPosition, &Position, sizeof Position, 1),
                           "cursor position"))
                return false;
        }
        Flush();
        return true;
    }

    // A new text mode (after the state reset, the same or another): a console
    // of the new size, drawn whole.
    bool VideoModeStep(bool fReset) {
        if (fReset) {
            Log("  state reset");
            if (!Succeeded(Session_->Set(WdResetState, nullptr, 0), "state reset"))
                return false;
            Expect_.CursorVisible = -1; // the terminal's cursor is as it was; the record forgot it
        }
        if (!fReset || R_.Chance(50))
            Page_ = RandomPage(R_);
        Log("  video mode " + std::to_string(Page_.Rows) + "x" + std::to_string(Page_.Columns));
        if (!Succeeded(Session_->SetVideoMode(Page_.Rows, Page_.Columns, (UCHAR)R_.Chance(50)),
                       "video mode"))
            return false;
        NewConsole();
        RandomContent();
        return Draw({WindowOf(*Console_, pWd())}, R_.Chance(50));
    }

    bool ScrollStep() {
        WDSCROLL Request{};
        CELLRECT Scroll{}, FillX{1, 1, 0, 0}, FillY{1, 1, 0, 0};
        Request.pScreenInfo = &Console_->Info;
        Request.pScrollRect = &Scroll;
        Request.FillChar = RandomFillChar(R_);
        Request.FillAttribute =
            Request.FillChar == L' ' ? RandomFillAttribute(R_) : RandomAttribute(R_);
        Request.fFlush = 1;
        SHORT Rows = (SHORT)Page_.Rows;
        int Kind = R_.Range(0, 99);
        int dx = 0, dy = 0;
        std::string Text;
        if (Kind < 30) {
            // The whole buffer moves up, whatever part of it the window shows.
            Request.ScrollKind = SCROLL_SCREEN_UP;
            int Lines = R_.Chance(60)   ? R_.Range(1, 9)
                        : R_.Chance(85) ? R_.Range(10, Rows - 1)
                                        : R_.Range(Rows, Rows + 3);
            Scroll = {0, (SHORT)Lines, (SHORT)(Console_->Width() - 1),
                      (SHORT)(Console_->Height() - 1)};
            Request.Destination = {0, 0};
            if (Lines < Console_->Height())
                Console_->RotateUp(Lines, Request.FillChar, Request.FillAttribute);
            else
                for (int y = 0; y < Console_->Height(); y++)
                    for (int x = 0; x < Console_->Width(); x++)
                        Console_->Set(x, y, Request.FillChar, Request.FillAttribute);
            Text = "screen up " + std::to_string(Lines);
        } else {
            Request.ScrollKind = Kind < 85 ? SCROLL_RECTANGLE : SCROLL_REDRAW;
            // A rectangle of the buffer in and around the window, so that it
            // often reaches across the window's edges.
            CELLRECT Window = WindowOf(*Console_, pWd());
            auto Around = [&](int Low, int High, int Limit) {
                return (SHORT)R_.Range(std::max(0, Low - 10), std::min(Limit - 1, High + 10));
            };
            SHORT Left = Around(Window.Left, Window.Right, Console_->Width());
            SHORT Top = Around(Window.Top, Window.Bottom, Console_->Height());
            if (R_.Chance(25)) // whole rows, as a region of the screen scrolls
                Left = 0;
            Scroll = {Left, Top,
                      std::max(Left, Around(Window.Left, Window.Right, Console_->Width())),
                      std::max(Top, Around(Window.Top, Window.Bottom, Console_->Height()))};
            if (R_.Chance(25))
                Scroll.Right = (SHORT)(Console_->Width() - 1);
            int Width = Scroll.Right - Scroll.Left + 1, Height = Scroll.Bottom - Scroll.Top + 1;
            auto Move = [&](int Size) {
                int d = R_.Chance(80) ? R_.Range(1, std::max(1, Size - 1)) : R_.Range(1, Size + 4);
                return R_.Chance(50) ? d : -d;
            };
            int Axis = R_.Range(0, 99);
            dx = Axis < 45 || Axis >= 90 ? Move(Width) : 0;
            dy = Axis >= 45 ? Move(Height) : 0;
            if (R_.Chance(3))
                dx = dy = 0;
            Request.Destination = {(SHORT)(Scroll.Left + dx), (SHORT)(Scroll.Top + dy)};
            // The cells uncovered by each move, handed as fill rectangles; an
            // axis without a move has none (null or an empty rectangle).
            if (dx > 0)
                FillX = {Scroll.Left, Scroll.Top,
                         (SHORT)std::min<int>(Scroll.Left + dx - 1, Scroll.Right), Scroll.Bottom};
            else if (dx < 0)
                FillX = {(SHORT)std::max<int>(Scroll.Right + dx + 1, Scroll.Left), Scroll.Top,
                         Scroll.Right, Scroll.Bottom};
            if (dy > 0)
                FillY = {Scroll.Left, Scroll.Top, Scroll.Right,
                         (SHORT)std::min<int>(Scroll.Top + dy - 1, Scroll.Bottom)};
            else if (dy < 0)
                FillY = {Scroll.Left, (SHORT)std::max<int>(Scroll.Bottom + dy + 1, Scroll.Top),
                         Scroll.Right, Scroll.Bottom};
            Request.pFillRectX = dx != 0 || R_.Chance(50) ? &FillX : nullptr;
            Request.pFillRectY = dy != 0 || R_.Chance(50) ? &FillY : nullptr;
            // The console: the rectangle's cells move (what leaves the buffer
            // is lost), the cells they leave are filled.
            std::vector<std::pair<WCHAR, USHORT>> Saved;
            for (int y = Scroll.Top; y <= Scroll.Bottom; y++)
                for (int x = Scroll.Left; x <= Scroll.Right; x++) {
                    Saved.emplace_back(Console_->Char(x, y), Console_->Attribute(x, y));
                    if (dx != 0 || dy != 0)
                        Console_->Set(x, y, Request.FillChar, Request.FillAttribute);
                }
            size_t k = 0;
            for (int y = Scroll.Top; y <= Scroll.Bottom; y++)
                for (int x = Scroll.Left; x <= Scroll.Right; x++, k++) {
                    int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < Console_->Width() && ny < Console_->Height())
                        Console_->Set(nx, ny, Saved[k].first, Saved[k].second);
                }
            Text = std::string(Request.ScrollKind == SCROLL_RECTANGLE ? "rectangle " : "redraw ") +
                   RectText(Scroll) + " by " + std::to_string(dx) + "," + std::to_string(dy);
            if (dx == 0 && dy == 0)
                Request.fFlush = 0; // moves nothing; a region request flushes after it
        }
        Console_->TakeChanged(&Scratch_);
        bool fRedraw =
            Request.ScrollKind == SCROLL_REDRAW ||
            (Request.ScrollKind == SCROLL_RECTANGLE && (fRefusingSlots_ || (dx != 0 && dy != 0)));
        // A console without a character is drawn cleared in its clear
        // attribute; a move that may or may not draw from the buffer (the
        // cells the terminal never held) is followed by a drawing of the
        // whole window, which settles it.
        bool fBlankAfter = !fRedraw && Console_->WhollyBlank();
        if (fRedraw)
            KeepBlankConsoleClear(*Console_);
        Console_->Publish(RandomOldRule(R_), R_.Chance(15), R_.Word());
        bool fExtent = R_.Chance(50);
        Console_->SetUpdateByExtent(fExtent);
        if (!PlaceConsoleCursor())
            return false;
        char Fill[48];
        snprintf(Fill, sizeof Fill, ", fill U+%04x/0x%02x", Request.FillChar,
                 Request.FillAttribute);
        Log("  WdScroll " + Text + Fill + (Request.pFillRectX ? ", x " + RectText(FillX) : "") +
            (Request.pFillRectY ? ", y " + RectText(FillY) : "") +
            (fExtent ? " extent" : " plain"));
        if (!Succeeded(Call(WD_SCROLL, &Request), "WdScroll " + Text))
            return false;
        if (fBlankAfter)
            return Draw({WindowOf(*Console_, pWd())}, fExtent);
        if (!Request.fFlush) {
            CELLRECT Window = WindowOf(*Console_, pWd());
            return Draw({{Window.Left, Window.Top, Window.Left, Window.Top}}, fExtent);
        }
        Flush();
        return true;
    }

    Random R_;
    Mode Mode_;
    bool fRefusingSlots_ = false;
    bool fColouredSpaces_ = false;
    PageSize Page_{};
    // The instance comes before the far end and the console, and goes after.
    std::unique_ptr<RawInstance> Raw_;
    std::unique_ptr<Session> Session_;
    std::unique_ptr<FarEnd> Far_;
    std::unique_ptr<ConsoleBuilder> Console_;
    Expectation Expect_;
    bool Flushed_ = false;
    size_t Compared_ = 0;
    std::string History_;
    std::string Skip_;
    CELLRECT Scratch_{};
};

// Runs the cases; stops at the first that fails, with the line that
// replays it and the requests that led there.
void RunCases(Mode M, uint64_t DefaultCases) {
    ASSERT_TRUE(rt::SetCodePage(437));
    Plan P = CasePlan(DefaultCases);
    size_t Compared = 0;
    for (uint64_t k = 0; k < P.Cases; k++) {
        uint64_t Seed = P.FirstSeed + k;
        bool fOk;
        std::string History;
        {
            DiffCase Case(Seed, M);
            if (!Case.Start()) {
                if (!Case.Skip().empty())
                    GTEST_SKIP() << Case.Skip();
                ADD_FAILURE() << ReplayLine(Seed);
                return;
            }
            fOk = Case.Run(Random(Seed ^ 0x5A5A).Range(4, 24));
            Compared += Case.Compared();
            History = Case.History();
        }
        if (!fOk || ::testing::Test::HasFailure()) {
            ADD_FAILURE() << ReplayLine(Seed) << "\n--- requests:\n" << History;
            return;
        }
    }
    printf("differential: %llu cases from seed %llu, %zu screens compared\n",
           (unsigned long long)P.Cases, (unsigned long long)P.FirstSeed, Compared);
}

TEST(Differential, RandomChangesWindowsAndRegionsOnBothPaths) {
    RunCases(Mode::Regions, 300);
}

TEST(Differential, RandomScrollsOfEveryKindThroughWindowsAnywhere) {
    RunCases(Mode::Scrolls, 300);
}

TEST(Differential, RequestSequencesOnOneInstanceFromTheSetupString) {
    RunCases(Mode::Session, 150);
}

TEST(Differential, LongRowsOn132Columns) {
    RunCases(Mode::LongRows, 150);
}

} // namespace
