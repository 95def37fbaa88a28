#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handler/LineRate.h"
#include "server/RateAllowances.h"

namespace hubrik {
namespace {

using Clock = RateAllowances::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kStart{seconds(1000)};

TEST(RateAllowancesTest, WhatAConnectionLeftGoesToTheNextFromItsAddressOnly) {
    RateAllowances table;
    EXPECT_EQ(table.take("192.0.2.1", kStart), std::nullopt);
    table.keep("192.0.2.1", kStart + milliseconds(800), kStart);
    EXPECT_EQ(table.take("192.0.2.2", kStart), std::nullopt);
    EXPECT_EQ(table.take("192.0.2.1", kStart + milliseconds(10)), kStart + milliseconds(800));
    // Taken once: the connection after that starts full.
    EXPECT_EQ(table.take("192.0.2.1", kStart + milliseconds(20)), std::nullopt);
    EXPECT_EQ(table.entries(), 0U);
}

TEST(RateAllowancesTest, TheEmptiestBucketIsTakenFirst) {
    RateAllowances table;
    for (const int ms : {100, 900, 500}) {
        table.keep("2001:db8::1", kStart + milliseconds(ms), kStart);
    }
    // A neighbour in key order must not be mistaken for the address.
    table.keep("2001:db8::10", kStart + milliseconds(950), kStart);
    for (const int ms : {900, 500, 100}) {
        EXPECT_EQ(table.take("2001:db8::1", kStart), kStart + milliseconds(ms));
    }
    EXPECT_EQ(table.take("2001:db8::1", kStart), std::nullopt);
    EXPECT_EQ(table.entries(), 1U);
}

TEST(RateAllowancesTest, BucketsFullAgainAreNotKeptAndFillingOnesExpire) {
    RateAllowances table;
    // Full already, or full right now: worth nothing, so not stored.
    table.keep("192.0.2.1", kStart - milliseconds(1), kStart);
    table.keep("192.0.2.1", kStart, kStart);
    EXPECT_EQ(table.entries(), 0U);

    table.keep("192.0.2.1", kStart + milliseconds(300), kStart);
    table.keep("192.0.2.2", kStart + milliseconds(700), kStart);
    EXPECT_EQ(table.entries(), 2U);
    // Once full, an entry is gone for its own address and dropped for everyone's sake.
    EXPECT_EQ(table.take("192.0.2.1", kStart + milliseconds(300)), std::nullopt);
    EXPECT_EQ(table.entries(), 1U);
    table.keep("192.0.2.3", kStart + milliseconds(1500), kStart + milliseconds(700));
    EXPECT_EQ(table.entries(), 1U);
    EXPECT_EQ(table.take("192.0.2.2", kStart + milliseconds(701)), std::nullopt);
}

TEST(RateAllowancesTest, AtItsBoundTheTableDropsTheEntryThatFillsFirst) {
    RateAllowances table(3);
    table.keep("a", kStart + milliseconds(400), kStart);
    table.keep("b", kStart + milliseconds(200), kStart);
    table.keep("c", kStart + milliseconds(600), kStart);
    // Fuller than all three: it is the one not kept.
    table.keep("d", kStart + milliseconds(100), kStart);
    EXPECT_EQ(table.entries(), 3U);
    EXPECT_EQ(table.take("d", kStart), std::nullopt);
    // Emptier than one of them: that one ("b") makes room.
    table.keep("e", kStart + milliseconds(900), kStart);
    EXPECT_EQ(table.entries(), 3U);
    EXPECT_EQ(table.take("b", kStart), std::nullopt);
    EXPECT_EQ(table.take("e", kStart), kStart + milliseconds(900));
    EXPECT_EQ(table.take("a", kStart), kStart + milliseconds(400));
    EXPECT_EQ(table.take("c", kStart), kStart + milliseconds(600));
}

/// One address holding `slots` connections at once, each of which sends a burst of `rate`
/// lines (its handshake among them) and closes, to be replaced at once, for `span` of
/// simulated time, with the table between them as the accept loop and the handlers use it.
/// Returns the lines the server reads from that address within the span.
long linesOfAReconnectingFlooder(unsigned rate, unsigned slots, Clock::duration span) {
    constexpr long kGivingUp = 10'000'000;
    RateAllowances table;
    const std::string address = "198.51.100.7";
    struct Slot {
        Clock::time_point next = kStart;  ///< when it next connects, or closes
        std::optional<handler::LineRate> bucket;  ///< set while connected
    };
    std::vector<Slot> connections(slots);
    long lines = 0;
    for (;;) {
        // Events in time order; at one moment a close comes first, as a replacement needs
        // the place the closing connection held.
        Slot& slot = *std::min_element(
            connections.begin(), connections.end(), [](const Slot& a, const Slot& b) {
                return std::pair(a.next, !a.bucket) < std::pair(b.next, !b.bucket);
            });
        if (slot.next >= kStart + span) {
            return lines;
        }
        if (slot.bucket) {
            table.keep(address, slot.bucket->fullAt(), slot.next);
            slot.bucket.reset();
            continue;
        }
        // A new connection costs a loopback round trip, so even a flooder that is never
        // held back makes simulated time pass; the count stops far above any sound figure.
        slot.next += milliseconds(1);
        if (lines > kGivingUp) {
            return lines;
        }
        const auto left = table.take(address, slot.next);
        slot.bucket = left ? handler::LineRate(rate, slot.next, *left)
                           : handler::LineRate(rate, slot.next);
        // The server reads the burst as the rate lets it; the client has closed meanwhile,
        // and the connection ends once the last line is read.
        for (unsigned i = 0; i < rate; ++i) {
            slot.next += slot.bucket->take(slot.next);
            if (slot.next < kStart + span) {
                ++lines;
            }
        }
    }
}

TEST(RateAllowancesTest, ReconnectingAfterEveryBurstBuysNoMoreThanStayingConnected) {
    constexpr auto kSpan = seconds(20);
    for (const unsigned rate : {1U, 10U, 200U}) {
        for (const unsigned slots : {1U, 4U, 8U}) {
            const long lines = linesOfAReconnectingFlooder(rate, slots, kSpan);
            // What `slots` connections staying connected get: their bursts, then the rate.
            const long staying = static_cast<long>(slots) * rate * (kSpan / seconds(1) + 1);
            EXPECT_LE(lines, staying) << rate << " lines/s, " << slots << " connections";
            EXPECT_GE(lines, staying * 9 / 10) << rate << " lines/s, " << slots << " connections";
        }
    }
}

}  // namespace
}  // namespace hubrik
