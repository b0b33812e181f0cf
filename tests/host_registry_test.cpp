// The listener's session registry: what a connection's user is shown and
// offered, by owner, with the detached sessions first.
#include "host/detached.h"

#include <gtest/gtest.h>

namespace {

// The registry gets these by address, and the same address given to Add later names the session in
// SetDetached and Remove.
struct NoLine : host::Attachable {
    bool TakeUp(std::unique_ptr<host::Line>&, host::LineSize) override { return true; }
};

// A trailing d marks a detached session, so comparing one vector checks order and state together:
// "4d" is session 4, detached.
std::vector<std::string> Names(const std::vector<host::SessionListing>& list) {
    std::vector<std::string> names;
    for (const host::SessionListing& s : list)
        names.push_back(s.Name + (s.fDetached ? "d" : ""));
    return names;
}

TEST(HostRegistry, EachUserSeesOwnSessionsAndTheDetachedOnesAlone) {
    host::SessionRegistry registry;
    NoLine a, b, c, d, e;
    registry.Add("1", 1000, true, "sh", &a);
    registry.Add("2", 1001, true, "sh", &b);
    registry.Add("3", 1000, true, "sh", &c);
    registry.Add("4", 1000, true, "sh", &d);
    registry.Add("5", 1002, false, "sh", &e); // owner not known: never listed
    // Detached at 100 and listed below at 150, which gives the 50 expected in DetachedForMs.
    registry.SetDetached(&d, true, 100);

    EXPECT_TRUE(registry.HasSessions(1000));
    EXPECT_TRUE(registry.HasSessions(1001));
    // User 1002 has only the session of unknown owner, which must not count; 1003 has none at all.
    EXPECT_FALSE(registry.HasSessions(1002));
    EXPECT_FALSE(registry.HasSessions(1003));

    // Session 4 was added last but leads because it is detached; 1 and 3 follow in the order they
    // were added.
    EXPECT_EQ(Names(registry.List(1000, 150)), (std::vector<std::string>{"4d", "1", "3"}));
    const std::vector<host::SessionListing> detached = registry.List(1000, 150, true);
    EXPECT_EQ(Names(detached), (std::vector<std::string>{"4d"}));
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0].DetachedForMs, 50u);
    // User 1001 does have a session, but it is attached, so the detached-only list stays empty.
    EXPECT_TRUE(registry.List(1001, 150, true).empty());

    registry.Remove(&b);
    EXPECT_FALSE(registry.HasSessions(1001));
    registry.Remove(&a);
    registry.Remove(&c);
    registry.Remove(&d);
    EXPECT_FALSE(registry.HasSessions(1000));
}

} // namespace
