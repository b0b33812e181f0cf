// Renditions: console attributes through the attribute tables to SGR
// sequences that name only what changes.
#include "support/render_support.h"

#include "wd/vt420/terminal.h"

namespace {

using namespace wdtest;

struct Step {
    USHORT Attribute;
    const char* pExpected; // bytes sent for this attribute
    USHORT LastAttribute;  // recorded afterwards
    UCHAR LastTermAttributes;
};

struct RenditionCase {
    const char* pName;
    bool fColour; // fAttrTables
    std::vector<Step> Steps;
};

const RenditionCase RenditionCases[] = {
    {"colour tables from a new instance",
     true,
     {{0x07, "\x1b[1m", 0x07, 0x01},       // light grey on black is bold
      {0x0F, "\x1b[22m", 0x0F, 0x00},      // white on black is plain
      {0x70, "\x1b[1;7m", 0x70, 0x09},     // black on light grey: bold reverse
      {0x1F, "\x1b[22;27m", 0x1F, 0x00}}}, // white on blue
    {"attribute 0 on a new instance is already recorded", true, {{0x00, "", 0x00, 0x00}}},
    {"blink bit selects the blink table", true, {{0x87, "\x1b[5m", 0x87, 0x04}}},
    {"high byte plays no part, and an equal rendition sends nothing nor records",
     true,
     {{0x07, "\x1b[1m", 0x07, 0x01}, {0x0107, "", 0x07, 0x01}}},
    {"a change of invisibility alone is recorded but never sent",
     true,
     {{0x22, "\x1b[7m", 0x22, 0x18}, {0x23, "", 0x23, 0x08}}},
    {"three renditions on, then two off",
     true,
     {{0xA0, "\x1b[1;5;7m", 0xA0, 0x0D}, {0x07, "\x1b[25;27m", 0x07, 0x01}}},
    {"monochrome tables",
     false,
     {{0x07, "\x1b[1m", 0x07, 0x01},    // dim on black: bold
      {0x17, "\x1b[7m", 0x17, 0x19},    // dim on non-black: reverse, invisible
      {0x01, "\x1b[4;27m", 0x01, 0x03}, // bold stays, underline on
      {0x19, "\x1b[22;24;7m", 0x19, 0x08},
      {0x09, "\x1b[4;27m", 0x09, 0x02},
      {0x0A, "\x1b[24m", 0x0A, 0x00}}},
};

void PrintTo(const RenditionCase& Case, std::ostream* pStream) {
    *pStream << Case.pName;
}

class Rendition : public ::testing::TestWithParam<RenditionCase> {};

TEST_P(Rendition, SendsOnlyWhatChanges) {
    const RenditionCase& Case = GetParam();
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    if (!Case.fColour)
        I.pWd->Flags &= ~WDF_ATTR_TABLES;
    for (const Step& S : Case.Steps) {
        SCOPED_TRACE(::testing::Message() << "attribute 0x" << std::hex << S.Attribute);
        {
            Locks Guard(I.pWd);
            EXPECT_EQ(AppendAttribute(I.pWd, S.Attribute), STATUS_SUCCESS);
        }
        EXPECT_BYTES(Drain(I), S.pExpected);
        EXPECT_EQ(I.pWd->LastAttribute, S.LastAttribute);
        EXPECT_EQ(I.pWd->LastTermAttributes, S.LastTermAttributes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Rendition, ::testing::ValuesIn(RenditionCases),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.pName); });

// Invisibility is the one part of the tables that follows a rule: colour
// tables mark foreground equal to background; monochrome tables mark black
// or dark grey on black, and a dim colour on a non-black background. No
// table uses bits above RENDITION_INVISIBLE.
TEST(RenditionTables, InvisibleWhereForegroundAndBackgroundLookAlike) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    for (bool fColour : {true, false}) {
        if (fColour)
            I.pWd->Flags |= WDF_ATTR_TABLES;
        else
            I.pWd->Flags &= ~WDF_ATTR_TABLES;
        for (unsigned Attribute = 0; Attribute < 0x100; Attribute++) {
            unsigned Foreground = Attribute & 0xF, Background = (Attribute >> 4) & 0x7;
            bool fInvisible = fColour ? Foreground == Background
                                      : (Background == 0 ? (Foreground & 7) == 0
                                                         : Foreground >= 1 && Foreground <= 7);
            UCHAR Rendition = TranslateAttribute(I.pWd, (USHORT)Attribute);
            SCOPED_TRACE(::testing::Message()
                         << (fColour ? "colour" : "mono") << " 0x" << std::hex << Attribute);
            EXPECT_EQ((Rendition & RENDITION_INVISIBLE) != 0, fInvisible);
            EXPECT_EQ(Rendition & 0xE0, 0);
            // Blink comes only from the blink tables, and every visible cell
            // of them blinks.
            bool fBlinkTable = (Attribute & 0x80) != 0;
            if (!fBlinkTable) {
                EXPECT_EQ(Rendition & RENDITION_BLINK, 0);
            } else if (Rendition != RENDITION_INVISIBLE) {
                EXPECT_NE(Rendition & RENDITION_BLINK, 0);
            }
            EXPECT_EQ(TranslateAttribute(I.pWd, (USHORT)(Attribute | 0x5A00)), Rendition)
                << "bits 8 to 15 changed the translation";
        }
    }
}

// Entries spot-checked across all four tables, corners and the odd columns.
TEST(RenditionTables, Entries) {
    struct Entry {
        bool fColour;
        USHORT Attribute;
        UCHAR Rendition;
    } Entries[] = {
        {true, 0x00, 0x10},  {true, 0x08, 0x00},  {true, 0x20, 0x09},  {true, 0x23, 0x08},
        {true, 0x4F, 0x00},  {true, 0x45, 0x01},  {true, 0x7F, 0x08},  {true, 0x77, 0x18},
        {true, 0x81, 0x05},  {true, 0x82, 0x04},  {true, 0x88, 0x05},  {true, 0xA2, 0x1C},
        {true, 0xF0, 0x0D},  {true, 0xFE, 0x0C},  {false, 0x01, 0x03}, {false, 0x08, 0x10},
        {false, 0x09, 0x02}, {false, 0x7F, 0x08}, {false, 0x70, 0x09}, {false, 0x38, 0x09},
        {false, 0x81, 0x07}, {false, 0x89, 0x06}, {false, 0x8F, 0x04}, {false, 0xF1, 0x1D},
        {false, 0xF8, 0x0D}, {false, 0xFA, 0x0C},
    };
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    for (const Entry& E : Entries) {
        if (E.fColour)
            I.pWd->Flags |= WDF_ATTR_TABLES;
        else
            I.pWd->Flags &= ~WDF_ATTR_TABLES;
        EXPECT_EQ(TranslateAttribute(I.pWd, E.Attribute), E.Rendition)
            << (E.fColour ? "colour" : "mono") << " 0x" << std::hex << E.Attribute;
    }
}

// After the state reset clears fAttrTables, an attribute equal to the last
// one may translate differently: it must not be skipped by the comparison.
TEST(RenditionTables, SwitchOfTablesSendsTheNextRendition) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(AppendAttribute(I.pWd, 0x17), STATUS_SUCCESS); // colour: bold
    }
    EXPECT_BYTES(Drain(I), "\x1b[1m");
    I.pWd->Flags &= ~WDF_ATTR_TABLES;
    {
        Locks Guard(I.pWd);
        ASSERT_EQ(AppendAttribute(I.pWd, 0x17), STATUS_SUCCESS); // mono: reverse, invisible
        ASSERT_EQ(AppendAttribute(I.pWd, 0x17), STATUS_SUCCESS); // and now it is current
    }
    EXPECT_BYTES(Drain(I), "\x1b[7m");
    EXPECT_EQ(I.pWd->LastTermAttributes, 0x19);
}

// The record changes before the append: after a failed append the same
// attribute sends nothing again.
TEST(RenditionFailure, RecordedBeforeTheAppend) {
    RawInstance I;
    ASSERT_EQ(I.SetupStatus, STATUS_SUCCESS);
    OpenTerminal(I);
    FailNextWrite(I, kWriteFailure);
    {
        Locks Guard(I.pWd);
        EXPECT_EQ(AppendAttribute(I.pWd, 0x70), kWriteFailure);
        EXPECT_EQ(I.pWd->LastAttribute, 0x70);
        EXPECT_EQ(I.pWd->LastTermAttributes, 0x09);
        EXPECT_EQ(AppendAttribute(I.pWd, 0x70), STATUS_SUCCESS);
        EXPECT_EQ(I.pWd->pOutBufCurrent, nullptr) << "something was appended";
    }
}

} // namespace
