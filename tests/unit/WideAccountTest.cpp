#include <gtest/gtest.h>

#include "handler/WideAccount.h"

namespace hubrik::handler {
namespace {

TEST(WideAccountTest, AClientIsHandedOverOnceUntilSettledFree) {
    WideAccount account;
    EXPECT_TRUE(account.queued(10));
    EXPECT_FALSE(account.queued(5));
    EXPECT_FALSE(account.queued(0));  // a shared line: no bytes, still in hand
    EXPECT_EQ(account.settle(true), 0U);
    EXPECT_FALSE(account.queued(1));  // still in the wide writer's hands
    account.turnTaken();
    account.turnEnded();
    EXPECT_EQ(account.settle(false), 16U);
    EXPECT_TRUE(account.queued(3));  // let go of: the next wide line hands it over again
}

TEST(WideAccountTest, EveryByteIsSettledOnceWhateverBecomesOfTheTurn) {
    WideAccount account;
    (void)account.queued(100);
    account.turnTaken();
    (void)account.queued(20);   // queued while the turn writes
    account.turnSetAside();     // a hold: the turn's bytes are queued again, ahead
    EXPECT_EQ(account.settle(true), 0U);
    account.turnTaken();        // takes all 120
    (void)account.queued(7);
    account.turnEnded();
    EXPECT_EQ(account.settle(true), 120U);
    account.queueDropped();     // the connection broke: the 7 queued are dropped
    EXPECT_EQ(account.settle(false), 7U);
    EXPECT_EQ(account.settle(false), 0U);
}

}  // namespace
}  // namespace hubrik::handler
