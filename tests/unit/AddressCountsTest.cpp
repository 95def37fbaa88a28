/*
 * Checks per-address counting through leases: claim() returns a lease while the address is under
 * the limit passed with the call, null once it is full, and destroying the lease gives the place
 * back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "server/AddressCounts.h"

namespace hubrik {
namespace {

TEST(AddressCountsTest, EachAddressHoldsUpToTheLimitAndLeasesGiveTheirPlaceBack) {
    AddressCounts counts;
    std::vector<std::unique_ptr<AddressLease>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(counts.claim("192.0.2.1", 3));
        ASSERT_NE(held.back(), nullptr) << i;
    }
    EXPECT_EQ(counts.claim("192.0.2.1", 3), nullptr);
    // Another address is not affected, and one of three leaving makes room for one.
    EXPECT_NE(counts.claim("192.0.2.2", 3), nullptr);
    held.pop_back();
    EXPECT_EQ(counts.heldBy("192.0.2.1"), 2U);
    held.push_back(counts.claim("192.0.2.1", 3));
    EXPECT_NE(held.back(), nullptr);
    EXPECT_EQ(counts.claim("192.0.2.1", 3), nullptr);
}

TEST(AddressCountsTest, AddressesThatHoldNothingAreForgotten) {
    AddressCounts counts;
    {
        const auto lease = counts.claim("2001:db8::1", 1);
        EXPECT_EQ(counts.addresses(), 1U);
        // A refused claim must not add to the count, so the single lease going out of scope is
        // enough to bring both numbers below back to zero.
        EXPECT_EQ(counts.claim("2001:db8::1", 1), nullptr);
        EXPECT_EQ(counts.addresses(), 1U);
    }
    EXPECT_EQ(counts.addresses(), 0U);
    EXPECT_EQ(counts.heldBy("2001:db8::1"), 0U);
}

}  // namespace
}  // namespace hubrik
