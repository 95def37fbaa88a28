#include <gtest/gtest.h>

#include <chrono>

#include "handler/LineRate.h"

namespace hubrik::handler {
namespace {

using Clock = LineRate::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

/// Plays a client sending `lines` as fast as the rate lets it, sleeping exactly as told.
/// Returns when the last line may go, counted from the start.
Clock::duration floodTime(unsigned rate, unsigned lines, unsigned* waits = nullptr) {
    const Clock::time_point start{};
    LineRate limiter(rate, start);
    Clock::time_point now = start;
    for (unsigned i = 0; i < lines; ++i) {
        const Clock::duration wait = limiter.take(now);
        if (wait > Clock::duration::zero() && waits != nullptr) {
            ++*waits;
        }
        now += wait;
    }
    return now - start;
}

TEST(LineRateTest, ABurstOfNPassesAtOnce) {
    EXPECT_EQ(floodTime(20, 20), Clock::duration::zero());
    EXPECT_GT(floodTime(20, 21), Clock::duration::zero());
}

TEST(LineRateTest, AFloodGoesAtTheRateAfterTheBurst) {
    for (const unsigned rate : {1U, 7U, 50U, 1000U, 100000U}) {
        const unsigned lines = rate * 5;
        // The burst of `rate` goes at once, the other four seconds' worth at the rate.
        const auto took = std::chrono::duration<double>(floodTime(rate, lines)).count();
        EXPECT_NEAR(took, 4.0, 4.0 / LineRate::kWakeUpsPerSecond + 0.001) << rate;
    }
}

TEST(LineRateTest, AFastRateWaitsAFewTimesASecondNotOncePerLine) {
    unsigned waits = 0;
    (void)floodTime(10000, 10000 * 3, &waits);
    EXPECT_LE(waits, 2 * LineRate::kWakeUpsPerSecond + 1);
    EXPECT_GE(waits, 2 * LineRate::kWakeUpsPerSecond - 1);
}

TEST(LineRateTest, QuietTimeRefillsTheBurstButNoMore) {
    LineRate limiter(10, Clock::time_point{});
    Clock::time_point now{};
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(limiter.take(now), Clock::duration::zero());
    }
    // A minute of quiet earns a burst of 10, not 600.
    now += seconds(60);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(limiter.take(now), Clock::duration::zero()) << i;
    }
    EXPECT_GT(limiter.take(now), Clock::duration::zero());
}

TEST(LineRateTest, ALateWakeUpIsNotChargedTwice) {
    LineRate limiter(10, Clock::time_point{});
    Clock::time_point now{};
    for (int i = 0; i < 10; ++i) {
        (void)limiter.take(now);
    }
    const auto wait = limiter.take(now);
    ASSERT_GT(wait, Clock::duration::zero());
    // The sleeper wakes later than asked: the extra time counts as refill.
    now += wait + milliseconds(300);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.take(now), Clock::duration::zero()) << i;
    }
}

/// Lines a bucket of 10 a second lets through at once, as a connection that started with it.
unsigned linesAtOnce(LineRate& limiter, Clock::time_point now) {
    unsigned lines = 0;
    while (lines < 100 && limiter.take(now) == Clock::duration::zero()) {
        ++lines;
    }
    return lines;
}

TEST(LineRateTest, ABucketLeftBehindStartsWhereItWasLeft) {
    const Clock::time_point now{seconds(100)};
    struct Case {
        milliseconds fullIn;  ///< when the bucket left behind would be full again
        unsigned atOnce;      ///< lines it lets through at once
        milliseconds wait;    ///< the wait for the line after those, at least
    };
    for (const Case& c : {Case{milliseconds(-1000), 10, milliseconds(0)},
                          Case{milliseconds(0), 10, milliseconds(0)},
                          Case{milliseconds(500), 5, milliseconds(0)},
                          Case{milliseconds(1000), 0, milliseconds(100)},
                          // Owed a wait it never sat out: the debt stays.
                          Case{milliseconds(1500), 0, milliseconds(600)}}) {
        LineRate limiter(10, now, now + c.fullIn);
        EXPECT_EQ(linesAtOnce(limiter, now), c.atOnce) << c.fullIn.count();
        LineRate again(10, now, now + c.fullIn);
        for (unsigned i = 0; i < c.atOnce; ++i) {
            (void)again.take(now);
        }
        EXPECT_GE(again.take(now), c.wait) << c.fullIn.count();
    }
}

TEST(LineRateTest, FullAtSaysWhenTheTakenTokensAreBack) {
    const Clock::time_point start{seconds(100)};
    LineRate limiter(10, start);
    EXPECT_LE(limiter.fullAt(), start);
    for (int i = 0; i < 3; ++i) {
        (void)limiter.take(start);
    }
    EXPECT_EQ(limiter.fullAt(), start + milliseconds(300));
    // Held back: full again a second after the bucket ran dry, whatever the wait was.
    for (int i = 0; i < 8; ++i) {
        (void)limiter.take(start);
    }
    EXPECT_GT(limiter.fullAt(), start + seconds(1));
    // A bucket handed on is the same bucket.
    const Clock::time_point later = start + milliseconds(400);
    LineRate handedOn(10, later, limiter.fullAt());
    EXPECT_EQ(handedOn.fullAt(), limiter.fullAt());
}

}  // namespace
}  // namespace hubrik::handler
