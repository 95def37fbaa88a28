// The ledger's rules: what a member is owed, and when a missing line counts as lost.
#include <gtest/gtest.h>

#include "soak/Ledger.h"

namespace hubrik::soak {
namespace {

using std::chrono::seconds;

constexpr Serial kAnn = 1;
constexpr Serial kBob = 2;
constexpr Serial kCy = 3;

// Starts each test with three admitted members, so a broadcast by one is owed to the two others.
class LedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const Serial member : {kAnn, kBob, kCy}) {
            ledger_.admit(member);
        }
    }
    void broadcast(Serial sender, std::uint64_t seq) {
        ledger_.sent(sender, seq, Aim::kBroadcast, 0, now_);
    }
    [[nodiscard]] std::uint64_t lost() const { return violations_.count(Violation::kLostLine); }

    // Must be declared before the ledger, which is constructed from it; members are initialised in
    // declaration order.
    Violations violations_;
    Ledger ledger_{violations_};
    // One fixed moment for the whole test. Time passes only by adding to it, so no test has to
    // sleep.
    Clock::time_point now_ = Clock::now();
};

TEST_F(LedgerTest, BroadcastIsOwedToEveryOtherMemberOnce) {
    broadcast(kAnn, 1);
    EXPECT_EQ(ledger_.owedLines(), 2U);
    ledger_.gotLine(kBob, kAnn, 1);
    ledger_.gotLine(kCy, kAnn, 1);
    EXPECT_TRUE(ledger_.settled());
    // A second copy is counted as a repeat and leaves the lost count at zero.
    ledger_.gotLine(kCy, kAnn, 1);
    EXPECT_EQ(violations_.count(Violation::kRepeatedOrReordered), 1U);
    EXPECT_EQ(lost(), 0U);
}

TEST_F(LedgerTest, ALaterLineFirstMeansTheEarlierOneIsLost) {
    broadcast(kAnn, 1);
    broadcast(kAnn, 2);
    ledger_.gotLine(kBob, kAnn, 2);
    EXPECT_EQ(lost(), 1U);
    ledger_.gotLine(kBob, kAnn, 1);
    EXPECT_EQ(violations_.count(Violation::kRepeatedOrReordered), 1U);
}

TEST_F(LedgerTest, DirectLinesAreOwedToTheAddresseeAloneAndOthersMaySkipThem) {
    ledger_.sent(kAnn, 1, Aim::kDirect, kBob, now_);
    broadcast(kAnn, 2);
    ledger_.gotLine(kCy, kAnn, 2);  // line 1 was never Cy's
    ledger_.gotLine(kBob, kAnn, 1);
    ledger_.gotLine(kBob, kAnn, 2);
    EXPECT_EQ(lost(), 0U);
    EXPECT_TRUE(ledger_.settled());
}

TEST_F(LedgerTest, NothingIsOwedToAClientThatIsLeavingOrNotYetAMember) {
    constexpr Serial kNewcomer = 4;
    ledger_.release(kBob);
    broadcast(kAnn, 1);
    ledger_.gotLine(kCy, kAnn, 1);
    EXPECT_TRUE(ledger_.settled());
    // A newcomer may get it or not, but in order.
    broadcast(kAnn, 2);
    // The newcomer was never admitted, so it is owed nothing, yet its lines are still checked for
    // order: 2 followed by 1 is one violation.
    ledger_.gotLine(kNewcomer, kAnn, 2);
    ledger_.gotLine(kNewcomer, kAnn, 1);
    EXPECT_EQ(violations_.count(Violation::kRepeatedOrReordered), 1U);
}

TEST_F(LedgerTest, ACleanLeaversFarewellMustComeAfterAllItsLines) {
    broadcast(kAnn, 1);
    ledger_.release(kAnn);
    ledger_.expectFarewell(kAnn, now_);
    ledger_.gotLine(kBob, kAnn, 1);
    ledger_.gotFarewell(kBob, kAnn, /*lossy=*/false);
    ledger_.gotFarewell(kCy, kAnn, /*lossy=*/false);  // before line 1
    EXPECT_EQ(lost(), 1U);
    ledger_.gotLine(kCy, kAnn, 1);
    EXPECT_EQ(violations_.count(Violation::kLineAfterFarewell), 1U);
}

TEST_F(LedgerTest, AVanishedSendersLastLinesAreForgiven) {
    broadcast(kAnn, 1);
    ledger_.release(kAnn);
    ledger_.expectFarewell(kAnn, now_);
    // With `lossy` set, the farewell cancels what the recipient still missed from that sender: two
    // copies are outstanding here and none is counted as lost.
    ledger_.gotFarewell(kBob, kAnn, /*lossy=*/true);
    ledger_.gotFarewell(kCy, kAnn, /*lossy=*/true);
    EXPECT_EQ(lost(), 0U);
    EXPECT_TRUE(ledger_.settled());
}

TEST_F(LedgerTest, ArrivalComesBeforeAnyLineOfTheNewcomerAndOnce) {
    constexpr Serial kNewcomer = 4;
    ledger_.expectArrival(kNewcomer, now_);
    ledger_.gotArrival(kAnn, kNewcomer);
    ledger_.gotArrival(kAnn, kNewcomer);
    EXPECT_EQ(violations_.count(Violation::kArrivalTwice), 1U);
    // Bob has not been told of the newcomer yet, so its first line counts as out of order.
    ledger_.gotLine(kBob, kNewcomer, 1);
    EXPECT_EQ(violations_.count(Violation::kRepeatedOrReordered), 1U);
}

TEST_F(LedgerTest, WhatIsOwedPastThePatienceIsReportedOnce) {
    broadcast(kAnn, 1);
    ledger_.expectArrival(4, now_);
    ledger_.release(kAnn);
    ledger_.expectFarewell(kAnn, now_);
    // 5 seconds are within the patience of 30, 31 are past it. The third call, at 62, must add
    // nothing, because a reported debt is no longer owed.
    ledger_.reportOverdue(now_ + seconds(5), seconds(30));
    EXPECT_EQ(violations_.total(), 0U);
    ledger_.reportOverdue(now_ + seconds(31), seconds(30));
    ledger_.reportOverdue(now_ + seconds(62), seconds(30));
    EXPECT_EQ(lost(), 2U);
    EXPECT_EQ(violations_.count(Violation::kArrivalMissing), 2U);  // Bob's and Cy's
    // Ann was released before the first check, so each kind is reported for Bob and Cy alone.
    EXPECT_EQ(violations_.count(Violation::kFarewellMissing), 2U);
    EXPECT_TRUE(ledger_.settled());
}

}  // namespace
}  // namespace hubrik::soak
