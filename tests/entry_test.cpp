// The library's entry points, the instance record they hand out and the busy
// count.
#include "support/fixture.h"

#include "wd/common/wdapi.h"

#include <cstdio>
#include <set>

using namespace wdtest;

// The count of live blocks is the measure here: a load adds exactly two, the procedure table and
// the instance record, and an unload must bring the count back to where it stood.
TEST(Entry, LoadHandsOutATableOfTenAndAZeroFilledRecord) {
    FakeHost Host;
    const size_t Live = rt::LiveBlocks();
    ASSERT_EQ(WdLoad(&Host.Load), STATUS_SUCCESS);
    EXPECT_EQ(rt::LiveBlocks(), Live + 2);
    auto pTable = static_cast<PWDPROCEDURE*>(Host.Load.pProcedures);
    ASSERT_NE(pTable, nullptr);
    // A set keeps one copy of equal pointers, so its size reaches WD_PROCEDURE_COUNT only if no
    // two slots share a procedure.
    std::set<PWDPROCEDURE> Distinct;
    for (int Slot = 0; Slot < WD_PROCEDURE_COUNT; Slot++) {
        EXPECT_NE(pTable[Slot], nullptr) << "slot " << Slot;
        Distinct.insert(pTable[Slot]);
    }
    EXPECT_EQ(Distinct.size(), (size_t)WD_PROCEDURE_COUNT);

    // Fresh blocks from the runtime are not zero, so this shows the fill.
    auto pWd = static_cast<PWD>(Host.Load.pWd);
    ASSERT_NE(pWd, nullptr);
    EXPECT_EQ(pWd->pWdLoad, &Host.Load);
    auto pBytes = reinterpret_cast<const UCHAR*>(pWd);
    // The scan starts behind the first pointer because pWdLoad, checked above, is the one field
    // that is not zero. This relies on pWdLoad being the first member of WD.
    for (size_t i = sizeof(PWDLOAD); i < sizeof(WD); i++)
        ASSERT_EQ(pBytes[i], 0) << "byte " << i << " of WD";
    EXPECT_EQ(pWd->LastCellIndex, 0u);
    EXPECT_EQ(Host.Load.BusyCount, 0);

    EXPECT_EQ(WdUnload(&Host.Load), STATUS_SUCCESS);
    EXPECT_EQ(Host.Load.pWd, nullptr);
    EXPECT_EQ(Host.Load.pProcedures, nullptr);
    EXPECT_EQ(rt::LiveBlocks(), Live);
    // A second unload of the same record does nothing.
    EXPECT_EQ(WdUnload(&Host.Load), STATUS_SUCCESS);
    EXPECT_EQ(rt::LiveBlocks(), Live);
}

// With Nth = 2 the first allocation has already succeeded, so the equal block counts show that
// WdLoad frees it again before it returns.
TEST(Entry, FailedAllocationLeavesNothingBehind) {
    struct Case {
        unsigned Nth; // which of WdLoad's two allocations fails
    } const Cases[] = {{1}, {2}};
    for (const Case& C : Cases) {
        SCOPED_TRACE("allocation " + std::to_string(C.Nth));
        FakeHost Host;
        // Two different non-null values, so that a WdLoad which cleared the whole record on
        // failure would be noticed.
        Host.Load.HostReserved0 = &Host;
        Host.Load.HostReserved1 = &Host.Client;
        const size_t Live = rt::LiveBlocks();
        rt::FailAllocationAfter(C.Nth);
        NTSTATUS Status = WdLoad(&Host.Load);
        // Set back to 0 before the first expectation, with the status kept in a local, so that the
        // injected failure can only meet WdLoad.
        rt::FailAllocationAfter(0);
        EXPECT_EQ(Status, STATUS_NO_MEMORY);
        EXPECT_EQ(Host.Load.pProcedures, nullptr);
        EXPECT_EQ(Host.Load.pWd, nullptr);
        EXPECT_EQ(rt::LiveBlocks(), Live);
        EXPECT_EQ(Host.Load.HostReserved0, &Host) << "the host's fields are not the driver's";
        EXPECT_EQ(Host.Load.HostReserved1, &Host.Client);
    }
}

TEST(Entry, InstancesAreIndependent) {
    FakeHost A, B;
    ASSERT_EQ(WdLoad(&A.Load), STATUS_SUCCESS);
    ASSERT_EQ(WdLoad(&B.Load), STATUS_SUCCESS);
    EXPECT_NE(A.Load.pWd, B.Load.pWd);
    EXPECT_NE(A.Load.pProcedures, B.Load.pProcedures);
    // B's field is still 0 from its own fill; a record shared by both would show 24 there.
    static_cast<PWD>(A.Load.pWd)->ScreenRows = 24;
    EXPECT_EQ(static_cast<PWD>(B.Load.pWd)->ScreenRows, 0u);
    EXPECT_EQ(WdUnload(&A.Load), STATUS_SUCCESS);
    EXPECT_EQ(WdUnload(&B.Load), STATUS_SUCCESS);
}

// The busy event is set exactly when a dereference brings the count to 0.
TEST(BusyCount, EventOnlyOnTheDropToZero) {
    struct Case {
        const char* Name;
        LONG References;   // WdReference calls first
        LONG Dereferences; // then WdDereference calls
        bool fSignalled;
    } const Cases[] = {
        {"1 to 0", 1, 1, true},
        {"2 to 1", 2, 1, false},
        {"3 to 0", 3, 3, true},
        {"raise only", 1, 0, false},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        FakeHost Host;
        ASSERT_EQ(WdLoad(&Host.Load), STATUS_SUCCESS);
        auto pWd = static_cast<PWD>(Host.Load.pWd);
        {
            // The counting calls run under the PD/WD lock, which is released before the checks and
            // the unload.
            PdWdLock Guard(&Host.PdWdCritSec);
            for (LONG i = 0; i < C.References; i++)
                WdReference(pWd);
            for (LONG i = 0; i < C.Dereferences; i++) {
                ResetEvent(Host.Load.hBusyEvent); // only the last step counts
                WdDereference(pWd);
            }
        }
        EXPECT_EQ(Host.Load.BusyCount, C.References - C.Dereferences);
        // A timeout of 0 only polls. In "raise only" the loop with ResetEvent never runs, so that
        // case also needs the event to start out unsignalled.
        EXPECT_EQ(WaitForSingleObject(Host.Load.hBusyEvent, 0) == WAIT_OBJECT_0, C.fSignalled);
        // In "2 to 1" and "raise only" the count is still 1 here, and the unload is expected to
        // succeed all the same.
        EXPECT_EQ(WdUnload(&Host.Load), STATUS_SUCCESS);
    }
}

TEST(BusyCount, NoEventNoSignal) {
    FakeHost Host;
    CloseHandle(Host.Load.hBusyEvent);
    Host.Load.hBusyEvent = nullptr;
    ASSERT_EQ(WdLoad(&Host.Load), STATUS_SUCCESS);
    auto pWd = static_cast<PWD>(Host.Load.pWd);
    {
        PdWdLock Guard(&Host.PdWdCritSec);
        // The count goes 0, 1, 0, which is the very drop that would set the event if there were
        // one.
        WdReference(pWd);
        WdDereference(pWd);
    }
    EXPECT_EQ(Host.Load.BusyCount, 0);
    EXPECT_EQ(WdUnload(&Host.Load), STATUS_SUCCESS);
}

// Of our symbols the driver library exports the two entry points and
// nothing else.
TEST(Exports, OnlyTheEntryPoints) {
    // -D lists the dynamic symbols, and --defined-only leaves out those the library merely
    // imports.
    std::string Command =
        std::string("nm -D --defined-only '") + WD_DRIVER_LIBRARY + "' 2>/dev/null";
    FILE* pPipe = popen(Command.c_str(), "r");
    if (!pPipe)
        GTEST_SKIP() << "cannot run nm";
    std::set<std::string> Names;
    char Line[512];
    while (fgets(Line, sizeof Line, pPipe)) {
        char Address[64], Type[8], Name[400];
        // The widths are one less than the buffers, leaving room for the terminator. Lines without
        // all three fields are passed over.
        if (sscanf(Line, "%63s %7s %399s", Address, Type, Name) == 3)
            Names.insert(Name);
    }
    int Exit = pclose(pPipe);
    // Both conditions count: names that were read are still checked after a bad exit, and an empty
    // list after a good exit fails below instead of skipping.
    if (Exit != 0 && Names.empty())
        GTEST_SKIP() << "nm is not available or cannot read " << WD_DRIVER_LIBRARY;
    // What the toolchain itself puts into every shared object.
    for (const char* Toolchain : {"_init", "_fini", "_edata", "_end", "__bss_start"})
        Names.erase(Toolchain);
    EXPECT_EQ(Names, (std::set<std::string>{"WdLoad", "WdUnload"}));
}
