/*
 * Drives AckClock with invented times, so nothing here sleeps. The tests queue growing end
 * positions at offsets from kStart, pass Client::ask() as the source of the acknowledged position,
 * and compare takenBy() with deadlineFor(). Since takenBy() also drops the checkpoints that the
 * acknowledgement covers, the order of calls within a test matters, and size() is read after it to
 * see what was left.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "handler/AckClock.h"
#include "net/SocketOptions.h"

namespace hubrik::handler {
namespace {

using Clock = AckClock::Deadline::clock;
using std::chrono::milliseconds;

const AckClock::Deadline kStart = Clock::now();
constexpr auto kGrain = AckClock::kCheckpointGrain;

AckClock::Deadline at(milliseconds since) { return kStart + since; }
/// What takenBy gives for bytes queued at `queuedAt`.
AckClock::Deadline deadlineFor(AckClock::Deadline queuedAt) {
    // A checkpoint carries the time of its first line, and later lines may join it for almost a
    // grain. Adding the grain leaves even the last of them at least the full kSendTimeout.
    return queuedAt + kGrain + net::kSendTimeout;
}

/// The client's side: how much it has acknowledged, and how often it was asked.
struct Client {
    // Zero means that nothing is acknowledged yet; nullopt means that the amount cannot be told,
    // which the clock treats differently.
    std::optional<std::uint64_t> acknowledged = 0;
    int asked = 0;
    // The callable reads `acknowledged` when it is called, not when it is made, and holds a
    // pointer to this Client, which must outlive it.
    auto ask() {
        return [this] {
            ++asked;
            return acknowledged;
        };
    }
};

TEST(AckClockTest, LinesWithinAGrainShareACheckpointAndAskNothing) {
    AckClock clock;
    Client client;
    clock.noteQueued(100, at(milliseconds(0)), client.ask());
    clock.noteQueued(200, at(kGrain / 2), client.ask());
    clock.noteQueued(300, at(kGrain - milliseconds(1)), client.ask());
    clock.catchUp(client.ask());  // one checkpoint: no ring, nothing to catch up on
    EXPECT_EQ(client.asked, 0);
    ASSERT_EQ(clock.size(), 1U);
    // The merged checkpoint has the end of the last line (300) but the time of the first (0).
    EXPECT_EQ(clock.at(0).end, 300U);
    EXPECT_EQ(clock.takenBy(client.ask()), deadlineFor(at(milliseconds(0))));
    client.acknowledged = 300;
    EXPECT_EQ(clock.takenBy(client.ask()), AckClock::Deadline::max());
    EXPECT_EQ(clock.size(), 0U);
}

TEST(AckClockTest, TheDeadlineFollowsTheOldestUnacknowledgedCheckpoint) {
    AckClock clock;
    Client client;
    // Lines exactly one grain apart no longer share: this makes ends 100, 200, 300 and 400 at 0,
    // 1, 2 and 3 grains.
    for (std::uint64_t i = 0; i < 4; ++i) {
        clock.noteQueued(100 * (i + 1), at(i * kGrain), client.ask());
    }
    ASSERT_EQ(clock.size(), 4U);
    // A table of acknowledgements, each with the checkpoint whose time then counts.
    struct Case {
        std::uint64_t acknowledged;
        std::size_t left;
        AckClock::Deadline deadline;
    };
    const std::vector<Case> cases{
        {99, 4, deadlineFor(at(milliseconds(0)))},   // not quite the first checkpoint
        {100, 3, deadlineFor(at(kGrain))},            // exactly the first
        {350, 1, deadlineFor(at(3 * kGrain))},        // into the last: the ring goes
        {400, 0, AckClock::Deadline::max()},          // everything
    };
    // All cases run on the same clock and dropped checkpoints do not return, so the acknowledged
    // positions must ascend. At 350 the ends 200 and 300 go, leaving 400, queued at three grains.
    for (const Case& c : cases) {
        client.acknowledged = c.acknowledged;
        EXPECT_EQ(clock.takenBy(client.ask()), c.deadline) << c.acknowledged;
        EXPECT_EQ(clock.size(), c.left) << c.acknowledged;
    }
}

TEST(AckClockTest, UnknownAcknowledgementKeepsTheCheckpointsAndLeavesTheDeadlineOpen) {
    AckClock clock;
    Client client;
    clock.noteQueued(100, at(milliseconds(0)), client.ask());
    clock.noteQueued(200, at(kGrain), client.ask());  // asks: the first may be taken
    EXPECT_EQ(client.asked, 1);
    client.acknowledged = std::nullopt;
    EXPECT_EQ(clock.takenBy(client.ask()), AckClock::Deadline::max());
    // The size tells this apart from an empty clock, for which takenBy() gives max() as well.
    ASSERT_EQ(clock.size(), 2U);
    clock.catchUp(client.ask());  // a ring is kept: it asks
    EXPECT_EQ(client.asked, 3);
    EXPECT_EQ(clock.size(), 2U);
}

TEST(AckClockTest, AFullRingForgetsItsOldestHistory) {
    AckClock clock;
    Client client;
    const std::size_t noted = AckClock::kCheckpoints + 3;
    for (std::size_t i = 0; i < noted; ++i) {
        clock.noteQueued(i + 1, at(static_cast<int>(i) * kGrain), client.ask());
    }
    ASSERT_EQ(clock.size(), AckClock::kCheckpoints);
    // With three checkpoints too many, ends 1, 2 and 3 are forgotten although the client
    // acknowledged nothing. The oldest left has end 4 and was queued at three grains, so the
    // deadline moves later.
    EXPECT_EQ(clock.at(0).end, noted - AckClock::kCheckpoints + 1);
    EXPECT_EQ(clock.takenBy(client.ask()),
              deadlineFor(at(static_cast<int>(noted - AckClock::kCheckpoints) * kGrain)));
}

TEST(AckClockTest, RestoreGoesOnWhereTheOtherProcessWasWithTheOldestKept) {
    std::vector<AckClock::Checkpoint> carried;
    for (std::size_t i = 0; i < AckClock::kCheckpoints + 5; ++i) {
        carried.push_back({10 * (i + 1), at(static_cast<int>(i) * kGrain)});
    }
    // The counts cover an empty clock, a single checkpoint, the smallest ring and more than fits.
    // In the last case restore() keeps the first kCheckpoints entries, whereas noteQueued() on a
    // full ring drops the oldest.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2},
                                    AckClock::kCheckpoints + 5}) {
        AckClock clock;
        clock.restore(carried.data(), count);
        ASSERT_EQ(clock.size(), std::min(count, AckClock::kCheckpoints)) << count;
        for (std::size_t i = 0; i < clock.size(); ++i) {
            EXPECT_EQ(clock.at(i).end, carried[i].end) << count;
            EXPECT_EQ(clock.at(i).queuedAt, carried[i].queuedAt) << count;
        }
        Client client;
        // This covers exactly the first carried checkpoint (end 10), so the second, queued at one
        // grain, sets the deadline if there is one.
        client.acknowledged = 10;
        EXPECT_EQ(clock.takenBy(client.ask()),
                  count < 2 ? AckClock::Deadline::max() : deadlineFor(at(kGrain)))
            << count;
    }
}

}  // namespace
}  // namespace hubrik::handler
