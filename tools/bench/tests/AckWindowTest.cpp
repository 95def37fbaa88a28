/*
 * Drives AckWindow without any connection: a call of delivered() stands for one recipient getting
 * one message, and room() is asked with the number of messages sent so far. The cases cover
 * completion out of order, many laps, no limit, and sequences outside the window.
 */
#include <gtest/gtest.h>

#include "bench/AckWindow.h"

namespace hubrik::bench {
namespace {

TEST(AckWindowTest, OpensOnlyWhenEveryRecipientHasTheOldestMessage) {
    AckWindow window(2, 3);
    EXPECT_EQ(window.room(0), 2u);
    EXPECT_EQ(window.room(2), 0u);
    // Message 1 completes first: the window waits for message 0.
    for (int recipient = 0; recipient < 3; ++recipient) {
        window.delivered(1);
    }
    window.delivered(0);
    window.delivered(0);
    EXPECT_EQ(window.acknowledged(), 0u);
    EXPECT_EQ(window.room(2), 0u);
    window.delivered(0);
    EXPECT_EQ(window.acknowledged(), 2u) << "0 and the already complete 1 at once";
    // 2 acknowledged plus a window of 2, less 2 sent, leaves room for 2.
    EXPECT_EQ(window.room(2), 2u);
}

TEST(AckWindowTest, SlotsAreReusedAcrossLaps) {
    AckWindow window(4, 1);
    // With one recipient each delivery completes its message; if it did not, the room would be
    // gone at sequence 4.
    for (std::uint64_t sequence = 0; sequence < 1000; ++sequence) {
        ASSERT_GT(window.room(sequence), 0u) << sequence;
        window.delivered(sequence);
        ASSERT_EQ(window.acknowledged(), sequence + 1);
    }
}

TEST(AckWindowTest, ZeroMeansNoLimitAndIgnoresOutsiders) {
    AckWindow unlimited(0, 5);
    unlimited.delivered(3);
    EXPECT_GT(unlimited.room(1'000'000'000), 1'000'000'000u);

    AckWindow window(2, 1);
    window.delivered(7);  // beyond the window: never sent, so not counted
    EXPECT_EQ(window.acknowledged(), 0u);
    window.delivered(0);
    window.delivered(0);  // a repeat once acknowledged changes nothing
    EXPECT_EQ(window.acknowledged(), 1u);
}

}  // namespace
}  // namespace hubrik::bench
