/*
 * Checks that a traffic log mode is parsed from one exact word, with nullopt for other text, and
 * that the recipient suffix is added in place behind what a line already holds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "console/TrafficLog.h"

namespace hubrik::console {
namespace {

TEST(TrafficLogTest, ParsesExactlyTheThreeModes) {
    struct Case {
        const char* text;
        std::optional<TrafficLog> mode;
    };
    // The near misses differ by case, a trailing space, a missing end or one letter too many, so a
    // parser that trims, folds case or matches prefixes would fail here.
    for (const Case& c : {Case{"all", TrafficLog::kAll}, Case{"summary", TrafficLog::kSummary},
                          Case{"none", TrafficLog::kNone}, Case{"", std::nullopt},
                          Case{"All", std::nullopt}, Case{"summary ", std::nullopt},
                          Case{"sum", std::nullopt}, Case{"nonee", std::nullopt}}) {
        EXPECT_EQ(parseTrafficLog(c.text), c.mode) << '"' << c.text << '"';
    }
}

TEST(TrafficLogTest, RecipientCountIsSingularForOne) {
    struct Case {
        std::size_t recipients;
        const char* suffix;
    };
    for (const Case& c : {Case{1, " (to 1 client)"}, Case{2, " (to 2 clients)"},
                          Case{0, " (to 0 clients)"}, Case{32765, " (to 32765 clients)"}}) {
        std::string line = "(REFLECT) GM~1~x";
        appendRecipientCount(line, c.recipients);
        EXPECT_EQ(line, std::string("(REFLECT) GM~1~x") + c.suffix);
    }
}

}  // namespace
}  // namespace hubrik::console
