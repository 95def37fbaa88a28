// The wide writer's budget: a taker that would go over the limit waits until enough is given
// back and then goes on; one that wants more than the whole limit is let through once nothing
// else is held, instead of waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "handler/ByteBudget.h"
#include "support/Waiting.h"

namespace hubrik {
namespace {

using handler::ByteBudget;
using namespace std::chrono_literals;

/// How long a taker is watched for not getting through. Nothing tells a taker that waits from
/// one not yet scheduled, so these spells are sleeps: a fault shows as a taker done too soon.
constexpr auto kQuietSpell = 50ms;

/// Takes `bytes` on another thread; done() tells whether it got them yet.
class Taker {
public:
    Taker(ByteBudget& budget, std::uint64_t bytes)
        : thread_([this, &budget, bytes] {
              waited_ = budget.take(bytes);
              done_ = true;
          }) {}
    ~Taker() { thread_.join(); }
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;
    [[nodiscard]] bool done() const { return done_; }
    [[nodiscard]] bool waited() const { return waited_; }
    /// Whether it gets through within a generous bound.
    [[nodiscard]] bool finishes() const {
        return support::waitUntil([this] { return done_.load(); }, 5s);
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> waited_{false};
    std::thread thread_;
};

TEST(ByteBudgetTest, ATakerOverTheLimitWaitsUntilEnoughIsGivenBack) {
    ByteBudget budget(100);
    EXPECT_FALSE(budget.take(60));
    EXPECT_FALSE(budget.take(40));  // exactly full is allowed
    {
        Taker taker(budget, 30);
        std::this_thread::sleep_for(kQuietSpell);
        EXPECT_FALSE(taker.done()) << "took 30 bytes with the budget full";
        budget.give(20);  // 80 held: 30 more still do not fit
        std::this_thread::sleep_for(kQuietSpell);
        EXPECT_FALSE(taker.done()) << "took 30 bytes with 80 of 100 held";
        budget.give(20);  // 60 held: they fit now
        ASSERT_TRUE(taker.finishes());
        EXPECT_TRUE(taker.waited());
    }
    EXPECT_EQ(budget.held(), 90u);
}

TEST(ByteBudgetTest, MoreThanTheWholeLimitGoesOnceNothingElseIsHeld) {
    ByteBudget budget(100);
    EXPECT_FALSE(budget.take(10));
    {
        Taker taker(budget, 250);
        std::this_thread::sleep_for(kQuietSpell);
        EXPECT_FALSE(taker.done());
        budget.give(10);
        ASSERT_TRUE(taker.finishes());
    }
    EXPECT_EQ(budget.held(), 250u);
    // Whoever comes next waits for those to go back.
    Taker next(budget, 1);
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_FALSE(next.done());
    budget.give(250);
    EXPECT_TRUE(next.finishes());
}

TEST(ByteBudgetTest, RoomGivenBackAtOnceLetsThroughEveryTakerItFits) {
    ByteBudget budget(100);
    EXPECT_FALSE(budget.take(100));
    {
        Taker first(budget, 30);
        Taker second(budget, 30);
        Taker third(budget, 30);
        std::this_thread::sleep_for(kQuietSpell);
        EXPECT_FALSE(first.done() || second.done() || third.done());
        budget.give(100);  // one give, room for all three
        EXPECT_TRUE(first.finishes());
        EXPECT_TRUE(second.finishes());
        EXPECT_TRUE(third.finishes());
    }
    EXPECT_EQ(budget.held(), 90u);
}

TEST(ByteBudgetTest, SmallTakersDoNotOvertakeALargeOneThatCameFirst) {
    ByteBudget budget(100);
    EXPECT_FALSE(budget.take(100));
    Taker large(budget, 80);
    std::this_thread::sleep_for(kQuietSpell);  // queued before the small one comes
    Taker small(budget, 10);
    std::this_thread::sleep_for(kQuietSpell);
    budget.give(20);  // 80 held: room for the small one, not for the large one
    std::this_thread::sleep_for(kQuietSpell);
    EXPECT_FALSE(large.done());
    EXPECT_FALSE(small.done()) << "slipped past the large taker that waited first";
    budget.give(80);  // nothing held: the large one goes, and the small one fits behind it
    EXPECT_TRUE(large.finishes());
    EXPECT_TRUE(small.finishes());
    EXPECT_EQ(budget.held(), 90u);
}

}  // namespace
}  // namespace hubrik
