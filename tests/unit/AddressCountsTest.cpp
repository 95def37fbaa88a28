/*
 * Covers how a client address becomes the key it is counted under, and how places are claimed
 * against a limit and given back. A claim yields an owning pointer, or null when the limit is
 * reached, and destroying that pointer frees the place. The tests therefore steer the counts
 * through the lifetimes of the pointers they hold, and one lets threads compete for a PlaceCount
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "server/AddressCounts.h"

namespace hubrik {
namespace {

TEST(AddressKeyTest, IpV6ClientsShareTheirPrefixAndIpv4StaysPerAddress) {
    struct Case {
        const char* address;
        unsigned bits;
        const char* key;
    };
    // The prefix length affects IPv6 only: an IPv4 address keeps its whole text even with 1 bit,
    // and a mapped one is reduced to its IPv4 form first. A shortened key carries its "/bits"
    // suffix, while 128 bits give the plain address.
    const Case cases[] = {
        {"192.0.2.7", 64, "192.0.2.7"},
        {"192.0.2.7", 1, "192.0.2.7"},
        {"::ffff:192.0.2.7", 64, "192.0.2.7"},  // as a dual-stack listener may report it
        {"2001:db8:1:2::9", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::9", 64, "2001:db8:1:3::/64"},
        {"2001:db8:1:2::9", 48, "2001:db8:1::/48"},
        {"2001:db8:1:2::9", 128, "2001:db8:1:2::9"},
        {"::1", 64, "::/64"},
        {"::1", 128, "::1"},
        {"", 64, ""},  // the kernel could not tell
    };
    for (const Case& c : cases) {
        EXPECT_EQ(addressKey(net::PeerAddress{c.address, 1}, c.bits), c.key)
            << c.address << "/" << c.bits;
    }
}

TEST(AddressCountsTest, EachAddressHoldsUpToTheLimitAndLeasesGiveTheirPlaceBack) {
    AddressCounts counts;
    std::vector<std::unique_ptr<AddressLease>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(counts.claim("192.0.2.1", 3));
        ASSERT_NE(held.back(), nullptr) << i;
    }
    // The limit is passed with each claim; with three leases held, a fourth under a limit of 3
    // gets null.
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
        // The lease lives until the inner block closes, which is what empties the address's entry
        // before the checks below.
        const auto lease = counts.claim("2001:db8::1", 1);
        EXPECT_EQ(counts.addresses(), 1U);
        EXPECT_EQ(counts.claim("2001:db8::1", 1), nullptr);
        EXPECT_EQ(counts.addresses(), 1U);
    }
    EXPECT_EQ(counts.addresses(), 0U);
    EXPECT_EQ(counts.heldBy("2001:db8::1"), 0U);
}

TEST(AddressCountsTest, TheTotalCountsEveryAddressesPlaces) {
    AddressCounts counts;
    std::vector<std::unique_ptr<AddressLease>> held;
    for (const char* address : {"192.0.2.1", "192.0.2.1", "2001:db8::1"}) {
        held.push_back(counts.claim(address, 2));
    }
    EXPECT_EQ(counts.claim("192.0.2.1", 2), nullptr);  // a refusal holds nothing
    EXPECT_EQ(counts.total(), 3U);
    held.erase(held.begin());
    EXPECT_EQ(counts.total(), 2U);
    held.clear();
    EXPECT_EQ(counts.total(), 0U);
}

TEST(AddressCountsTest, ThreadsRacingForPlacesGetExactlyTheLimit) {
    constexpr unsigned kLimit = 5;
    PlaceCount places;
    // Sized up front so that each thread writes only its own element and the vector never
    // reallocates; the results need no lock.
    std::vector<std::shared_ptr<void>> won(16);
    {
        // The jthreads join when this block ends, so `won` is complete and safe to read after it.
        std::vector<std::jthread> racers;
        for (std::size_t i = 0; i < won.size(); ++i) {
            racers.emplace_back([&places, &won, i] { won[i] = places.claim(kLimit); });
        }
    }
    EXPECT_EQ(std::count_if(won.begin(), won.end(), [](const auto& p) { return p != nullptr; }),
              kLimit);
    EXPECT_EQ(places.held(), kLimit);
    // A place given back is free for the next; copies of a place hold one place.
    auto first = std::find_if(won.begin(), won.end(), [](const auto& p) { return p != nullptr; });
    // The copy shares ownership, so resetting the original frees nothing and the count stays at 5.
    // Clearing `won` then releases the other four places, and the copy alone accounts for the 1
    // that remains.
    const std::shared_ptr<void> copy = *first;
    first->reset();
    EXPECT_EQ(places.claim(kLimit), nullptr);
    EXPECT_EQ(places.held(), kLimit);
    won.clear();
    EXPECT_EQ(places.held(), 1U);
}

}  // namespace
}  // namespace hubrik
