#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "handler/CommHandler.h"
#include "handler/HandlerList.h"

namespace hubrik::handler {
namespace {

constexpr std::size_t kChunk = HandlerList::kChunkHandlers;

std::vector<CommHandlerPtr> makeHandlers(std::size_t count) {
    std::vector<CommHandlerPtr> handlers;
    for (std::size_t i = 0; i < count; ++i) {
        handlers.push_back(CommHandler::create(std::to_string(i + 1), net::Socket()));
    }
    return handlers;
}

std::vector<CommHandlerPtr> contents(const HandlerList& list) {
    return {list.begin(), list.end()};
}

HandlerList built(const std::vector<CommHandlerPtr>& handlers) {
    HandlerList list;
    for (const auto& handler : handlers) {
        list = list.with(handler);
    }
    return list;
}

TEST(HandlerListTest, RemovalAtAndAroundChunkBoundariesKeepsTheOthersInOrder) {
    const auto handlers = makeHandlers(3 * kChunk + 5);
    const HandlerList full = built(handlers);
    ASSERT_EQ(contents(full), handlers);
    for (const std::size_t at : {std::size_t{0}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk,
                                 3 * kChunk, handlers.size() - 1}) {
        SCOPED_TRACE("removing position " + std::to_string(at));
        const auto without = full.without(handlers[at].get());
        ASSERT_TRUE(without.has_value());
        auto expected = handlers;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_EQ(contents(*without), expected);
        EXPECT_EQ(without->size(), expected.size());
        EXPECT_EQ(contents(full), handlers) << "an older version changed";
    }
    const auto stranger = CommHandler::create("9999", net::Socket());
    EXPECT_FALSE(full.without(stranger.get()).has_value());
}

TEST(HandlerListTest, EmptyingAChunkOrTheListLeavesNoHoles) {
    // A list of one chunk and one more: emptying the last chunk, then the first.
    const auto handlers = makeHandlers(kChunk + 1);
    HandlerList list = built(handlers);
    list = *list.without(handlers.back().get());
    EXPECT_EQ(list.chunkCountForTest(), 1u);
    for (std::size_t i = 0; i < kChunk; ++i) {
        list = *list.without(handlers[i].get());
    }
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.begin(), list.end());
    list = list.with(handlers[0]);
    EXPECT_EQ(contents(list), std::vector<CommHandlerPtr>{handlers[0]});
}

// Arrivals and departures anywhere, checked against a plain vector: order is kept, and
// departures spread over the list do not leave it in ever more, ever smaller chunks.
TEST(HandlerListTest, ManyArrivalsAndDeparturesKeepOrderAndFewChunks) {
    const auto pool = makeHandlers(1500);
    std::mt19937 random(13);
    std::vector<CommHandlerPtr> model;
    std::vector<CommHandlerPtr> absent(pool.rbegin(), pool.rend());
    HandlerList list;
    for (int step = 0; step < 6000; ++step) {
        // Mostly arrivals at first, then mostly departures, so the list grows and shrinks.
        const bool arrive = !absent.empty() &&
                            (model.empty() || random() % 100 < (step < 3000 ? 70u : 30u));
        if (arrive) {
            model.push_back(absent.back());
            absent.pop_back();
            list = list.with(model.back());
        } else {
            const std::size_t at = random() % model.size();
            auto next = list.without(model[at].get());
            ASSERT_TRUE(next.has_value()) << "step " << step;
            list = std::move(*next);
            absent.push_back(model[at]);
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        if (step % 97 == 0) {
            ASSERT_EQ(contents(list), model) << "step " << step;
        }
        // Every chunk but a few holds more than a quarter of a full one, or a pair of
        // neighbours holds more than a full one: a generous bound of eight per full chunk.
        ASSERT_LE(list.chunkCountForTest(), 8 * (model.size() / kChunk) + 2) << "step " << step;
    }
    EXPECT_EQ(contents(list), model);
}

TEST(HandlerListTest, AVectorBecomesTheSameListInChunks) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, kChunk, 2 * kChunk + 1}) {
        SCOPED_TRACE(count);
        const auto handlers = makeHandlers(count);
        const HandlerList list(handlers);
        EXPECT_EQ(contents(list), handlers);
        EXPECT_EQ(list.size(), count);
        EXPECT_EQ(list.chunkCountForTest(), (count + kChunk - 1) / kChunk);
    }
}

}  // namespace
}  // namespace hubrik::handler
