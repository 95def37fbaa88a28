/*
 * Drives IdAllocator::take with predicates that say which ids are held, and checks that ids count
 * up, wrap to 1 and pass over held ones. Each test makes a fresh allocator, because every take
 * moves the counter and the expected ids depend on the calls before. The last test covers the
 * parser that turns id text back into a number.
 */
#include <gtest/gtest.h>

#include <set>

#include "server/IdAllocator.h"

namespace hubrik {
namespace {

TEST(IdAllocatorTest, CountsUpAndWrapsAfterTheLastIdToOne) {
    IdAllocator ids;
    const auto nobodyHolds = [](int) { return false; };
    for (int expected = kMinClientId; expected <= kMaxClientId; ++expected) {
        ASSERT_EQ(ids.take(nobodyHolds), expected);
    }
    EXPECT_EQ(ids.take(nobodyHolds), 1);
    EXPECT_EQ(ids.take(nobodyHolds), 2);
}

TEST(IdAllocatorTest, SkipsIdsThatLiveClientsStillHold) {
    IdAllocator ids;
    const std::set<int> held = {1, 3, 4, kMaxClientId};
    const auto isHeld = [&held](int id) { return held.contains(id); };
    EXPECT_EQ(ids.take(isHeld), 2);
    EXPECT_EQ(ids.take(isHeld), 5);
}

TEST(IdAllocatorTest, WrappedCounterDoesNotHandOutALiveId) {
    IdAllocator ids;
    const auto nobodyHolds = [](int) { return false; };
    // Stops one short of kMaxClientId, so the next take gives the last id and the one after it
    // must wrap, pass over 1 and give 2.
    for (int i = kMinClientId; i < kMaxClientId; ++i) {
        (void)ids.take(nobodyHolds);
    }
    const auto oneIsHeld = [](int id) { return id == 1; };
    EXPECT_EQ(ids.take(oneIsHeld), kMaxClientId);
    EXPECT_EQ(ids.take(oneIsHeld), 2);
}

TEST(IdAllocatorTest, NoIdWhenAllAreHeld) {
    IdAllocator ids;
    EXPECT_EQ(ids.take([](int) { return true; }), std::nullopt);
    EXPECT_EQ(ids.take([](int id) { return id != 7; }), 7);
}

TEST(ParseClientIdTest, OnlyTheCanonicalFormOfALiveIdMatches) {
    EXPECT_EQ(parseClientId("1"), 1);
    EXPECT_EQ(parseClientId("32766"), 32766);
    for (const char* notAnId : {"", "0", "01", "+1", "-1", "32767", "99999", "100000", "1 ", "a"}) {
        EXPECT_EQ(parseClientId(notAnId), std::nullopt) << notAnId;
    }
}

}  // namespace
}  // namespace hubrik
