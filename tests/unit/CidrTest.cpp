/*
 * Pins down how IP addresses and CIDR networks are parsed, printed, compared, hashed, matched and
 * grouped. Most tests walk a table of literals in one loop, and each message names the row's text
 * so that a failure points at its row. Accepted text is also printed and parsed again, so the
 * printed form has to name the same value. Running through all the tests is the rule that an
 * IPv4-mapped IPv6 address counts as the IPv4 address inside it.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <unordered_set>

#include "net/Cidr.h"
#include "net/IpAddress.h"

namespace hubrik::net {

// A failed comparison shows an address or a network as its text, not as its bytes.
static void PrintTo(const IpAddress& address, std::ostream* out) { *out << address.text(); }
// Both overloads stand outside the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, which searches the namespace of the type and ignores
// using-directives.
static void PrintTo(const Cidr& network, std::ostream* out) { *out << network.text(); }

namespace {

// Turns a literal the test expects to be valid into an address. ASSERT_TRUE needs a function
// returning void, so a refused literal is recorded as a failure and the test goes on with a
// default address.
IpAddress address(const char* text) {
    const auto parsed = IpAddress::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpAddress{});
}

TEST(IpAddressTest, ParsesBothFamiliesAndPrintsAsThePeerTextDoes) {
    struct Case {
        const char* text;
        const char* printed;  ///< nullptr: refused
        bool ipv4;
    };
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7", true},
        {"0.0.0.0", "0.0.0.0", true},
        {"255.255.255.255", "255.255.255.255", true},
        {"::1", "::1", false},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
        {"2001:db8::", "2001:db8::", false},
        // Mapped IPv4 is IPv4, in either of its spellings.
        {"::ffff:192.0.2.1", "192.0.2.1", true},
        {"::ffff:c000:201", "192.0.2.1", true},
        {"01.2.3.4", nullptr, false},      // leading zero: octal to some readers
        {"1.2.3.256", nullptr, false},
        {"1.2.3", nullptr, false},
        {"1.2.3.4.", nullptr, false},
        {"1.2.3.4 ", nullptr, false},
        {"1..3.4", nullptr, false},
        {"+1.2.3.4", nullptr, false},
        {"1234.1.1.1", nullptr, false},
        {"", nullptr, false},
        {"fe80::1%eth0", nullptr, false},  // zones mean nothing off the host
        {"1:2:3:4:5:6:7:8:9", nullptr, false},
        {"::1::", nullptr, false},
        {"12345::", nullptr, false},
        {"0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:1", nullptr, false},  // over 45
    };
    for (const Case& c : cases) {
        const auto parsed = IpAddress::parse(c.text);
        if (c.printed == nullptr) {
            // Refused rows stop here, so their ipv4 value is never looked at.
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        // Must be an ASSERT: the lines below dereference the optional.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->text(), c.printed) << c.text;
        EXPECT_EQ(parsed->isIpv4(), c.ipv4) << c.text;
        // Compares two optionals; the one on the right is known to hold a value, so a refused
        // reparse fails here too.
        EXPECT_EQ(IpAddress::parse(parsed->text()), parsed) << c.text;
    }
    // A NUL inside the text must not end it early.
    EXPECT_FALSE(IpAddress::parse(std::string_view("::1\0x", 5)));
}

TEST(IpAddressTest, MappedAndPlainIpv4AreOneAddressAndHashAlike) {
    const IpAddress plain = address("192.0.2.1");
    const IpAddress mapped = address("::ffff:192.0.2.1");
    EXPECT_EQ(plain, mapped);
    EXPECT_EQ(std::hash<IpAddress>{}(plain), std::hash<IpAddress>{}(mapped));
    // The mapped IPv6 form, fed back in as IPv6, has to come out as the plain IPv4 address again.
    EXPECT_EQ(IpAddress::ipv6(mapped.mapped()), plain);
    EXPECT_NE(plain, address("::192.0.2.1"));  // IPv4-compatible form: an IPv6 address
    std::unordered_set<IpAddress> seen{plain, mapped, address("192.0.2.2")};
    // Three addresses go in, but the plain and mapped spellings share one entry, leaving 2.
    EXPECT_EQ(seen.size(), 2U);
}

TEST(CidrTest, ParsesNetworksAndRefusesWhatIsNotOne) {
    struct Case {
        const char* text;
        const char* printed;  ///< nullptr: refused
        unsigned prefix;
    };
    // A bare address gets the full prefix of its family, 32 or 128, and prints without a suffix. A
    // mapped network loses the 96 bits in front of its IPv4 part: /120 becomes 120 - 96 = 24.
    const Case cases[] = {
        {"203.0.113.7", "203.0.113.7", 32},
        {"203.0.113.7/32", "203.0.113.7", 32},
        {"198.51.100.0/24", "198.51.100.0/24", 24},
        {"0.0.0.0/0", "0.0.0.0/0", 0},
        {"2001:db8::/48", "2001:db8::/48", 48},
        {"::1", "::1", 128},
        {"::/0", "::/0", 0},
        {"::ffff:192.0.2.0/120", "192.0.2.0/24", 24},  // mapped: the IPv4 network
        {"::ffff:192.0.2.9/128", "192.0.2.9", 32},
        {"1.2.3.4/33", nullptr, 0},
        {"::/129", nullptr, 0},
        {"198.51.100.7/24", nullptr, 0},      // host bits set
        {"2001:db8::1/48", nullptr, 0},
        {"::ffff:192.0.2.0/95", nullptr, 0},  // the ::ffff bits lie past the prefix
        {"10.0.0.0/08", nullptr, 0},
        {"10.0.0.0/", nullptr, 0},
        {"10.0.0.0/+8", nullptr, 0},
        {"10.0.0.0/8/8", nullptr, 0},
        {"/8", nullptr, 0},
        {"host.example/8", nullptr, 0},
    };
    for (const Case& c : cases) {
        const auto parsed = Cidr::parse(c.text);
        if (c.printed == nullptr) {
            EXPECT_FALSE(parsed.cidr) << c.text;
            // A refusal has to carry a message as well as an empty result.
            EXPECT_FALSE(parsed.error.empty()) << c.text;
            continue;
        }
        ASSERT_TRUE(parsed.cidr) << c.text << ": " << parsed.error;
        EXPECT_EQ(parsed.cidr->text(), c.printed) << c.text;
        EXPECT_EQ(parsed.cidr->prefixLength(), c.prefix) << c.text;
        EXPECT_EQ(Cidr::parse(parsed.cidr->text()).cidr, parsed.cidr) << c.text;
    }
    // The refusal of host bits names the network meant.
    EXPECT_NE(Cidr::parse("198.51.100.7/24").error.find("198.51.100.0/24"), std::string::npos);
}

TEST(CidrTest, ContainsExactlyItsAddresses) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    // Prefixes off a group boundary test single bits. With /23 the last bit of the third octet is
    // free, so 100 and 101 both match; with /9 the top bit of the second octet is fixed at 0, so
    // 127 is inside and 128 is not. Likewise /95 leaves free the one bit in which fffe and ffff
    // differ.
    const Case cases[] = {
        {"198.51.100.0/24", "198.51.100.0", true},
        {"198.51.100.0/24", "198.51.100.255", true},
        {"198.51.100.0/24", "198.51.101.0", false},
        {"198.51.100.0/23", "198.51.101.200", true},
        {"203.0.113.7", "203.0.113.7", true},
        {"203.0.113.7", "203.0.113.8", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"198.51.100.0/24", "::ffff:198.51.100.9", true},  // a peer on a dual-stack socket
        {"2001:db8::/48", "2001:db8:0:ffff::1", true},
        {"2001:db8::/48", "2001:db8:1::1", false},
        {"2001:db8::/48", "198.51.100.9", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "192.0.2.1", true},           // every mapped address lies in ::/0
        {"::fffe:0:0/95", "192.0.2.1", true},  // and in a network that spans ::ffff:0:0/96
        {"::/96", "192.0.2.1", false},
        {"10.0.0.0/9", "10.127.255.255", true},
        {"10.0.0.0/9", "10.128.0.0", false},
    };
    for (const Case& c : cases) {
        const auto network = Cidr::parse(c.network);
        ASSERT_TRUE(network.cidr) << c.network << ": " << network.error;
        EXPECT_EQ(network.cidr->contains(address(c.address)), c.inside)
            << c.network << " " << c.address;
    }
    CidrList trusted;
    // An empty list contains nothing; after the additions, a match in either network is enough,
    // whatever its family.
    EXPECT_FALSE(trusted.contains(address("10.1.1.1")));
    trusted.add(*Cidr::parse("10.0.0.0/8").cidr);
    trusted.add(*Cidr::parse("2001:db8::/32").cidr);
    EXPECT_TRUE(trusted.contains(address("10.1.1.1")));
    EXPECT_TRUE(trusted.contains(address("2001:db8:5::1")));
    EXPECT_FALSE(trusted.contains(address("11.1.1.1")));
}

TEST(CidrTest, AnIpv6AddressIsGroupedByItsPrefixAndIpv4StaysExact) {
    struct Case {
        const char* first;
        const char* second;
        unsigned bits;
        bool sameGroup;
        const char* firstGroupText;
    };
    // The addresses ending in 1:2::9 and 1:3::9 first differ in the fourth group, bits 48 to 63,
    // so 64 bits separate them and 48 bits join them. IPv4 rows ignore the bit count: even with 0,
    // two mapped addresses stay apart.
    const Case cases[] = {
        {"2001:db8:1:2::9", "2001:db8:1:2:ffff::1", 64, true, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:3::9", 64, false, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:3::9", 48, true, "2001:db8:1::/48"},
        {"2001:db8:1:2::9", "2001:db8:1:2::a", 128, false, "2001:db8:1:2::9"},
        {"2001:db8:1:2::9", "2001:db8:1:2::9", 128, true, "2001:db8:1:2::9"},
        {"192.0.2.1", "192.0.2.2", 64, false, "192.0.2.1"},
        {"192.0.2.1", "::ffff:192.0.2.1", 64, true, "192.0.2.1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", 0, false, "192.0.2.1"},
    };
    for (const Case& c : cases) {
        const Cidr first = groupOf(address(c.first), c.bits);
        const Cidr second = groupOf(address(c.second), c.bits);
        EXPECT_EQ(first == second, c.sameGroup) << c.first << " " << c.second << " /" << c.bits;
        // Equality of the texts has to agree with equality of the groups, so that two different
        // groups never print alike.
        EXPECT_EQ(first.text() == second.text(), c.sameGroup) << c.first << " " << c.second;
        EXPECT_EQ(first.text(), c.firstGroupText) << c.first << " /" << c.bits;
        EXPECT_TRUE(first.contains(address(c.first)));
    }
    EXPECT_EQ(kDefaultIpv6GroupBits, 64U);
    // Two addresses within one /64 have to give equal groups with equal hashes, or the set would
    // hold 2 entries.
    std::unordered_set<Cidr> groups{groupOf(address("2001:db8::1"), 64),
                                    groupOf(address("2001:db8::2"), 64)};
    EXPECT_EQ(groups.size(), 1U);
}

}  // namespace
}  // namespace hubrik::net
