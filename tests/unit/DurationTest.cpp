/*
 * Checks duration text against seconds in both directions. Tables of inputs go through
 * parseDuration and formatDuration, and each positive formatted value is parsed again to close the
 * loop. A refusal comes back in the result, as an empty value with a non-empty error, rather than
 * as an exception.
 */
#include "admin/Duration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using hubrik::admin::formatDuration;
using hubrik::admin::kMaxDuration;
using hubrik::admin::parseDuration;
using std::chrono::seconds;

TEST(DurationTest, ParsesOneWholeNumberWithOneUnitAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<long long> seconds;  // none: refused
    };
    // The limit is one number of seconds in three spellings: 3650 days are 87600 hours or
    // 315360000 seconds, and one more of any unit is refused. The value 9223372036854775807 still
    // fits 64 bits, so it has to fail on the limit and not on overflow.
    const std::vector<Case> cases = {
        {"90s", 90},
        {"30m", 1800},
        {"12h", 43200},
        {"7d", 604800},
        {"1s", 1},
        {"007m", 420},
        {"3650d", 3650LL * 86400},  // the limit itself
        {"87600h", 3650LL * 86400},
        {"315360000s", 3650LL * 86400},
        {"3651d", std::nullopt},  // just over it
        {"87601h", std::nullopt},
        {"315360001s", std::nullopt},
        {"99999999999999999999999d", std::nullopt},  // past 64 bits
        {"9223372036854775807s", std::nullopt},
        {"0s", std::nullopt},
        {"0d", std::nullopt},
        {"1.5h", std::nullopt},
        {"10", std::nullopt},
        {"-1m", std::nullopt},
        {"+5m", std::nullopt},
        {"m", std::nullopt},
        {"", std::nullopt},
        {"5 m", std::nullopt},
        {" 5m", std::nullopt},
        {"5m ", std::nullopt},
        {"5M", std::nullopt},
        {"1h30m", std::nullopt},
        {"5w", std::nullopt},
        {"0x10s", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const auto parsed = parseDuration(c.text);
        if (c.seconds) {
            ASSERT_TRUE(parsed.value.has_value()) << parsed.error;
            EXPECT_EQ(parsed.value->count(), *c.seconds);
            EXPECT_TRUE(parsed.error.empty());
        } else {
            // The streamed count is evaluated only when the expectation fails, which is when a
            // value exists to dereference.
            EXPECT_FALSE(parsed.value.has_value()) << parsed.value->count();
            EXPECT_FALSE(parsed.error.empty());
        }
    }
}

TEST(DurationTest, SaysWhyItRefuses) {
    EXPECT_NE(parseDuration("10").error.find("unit"), std::string::npos);
    EXPECT_NE(parseDuration("3651d").error.find("3650d"), std::string::npos);
    EXPECT_NE(parseDuration("0h").error.find("zero"), std::string::npos);
}

TEST(DurationTest, FormatsWithTheLargestExactUnitAndParsesBackTheSame) {
    struct Case {
        long long seconds;
        std::string text;
    };
    // A unit is used only if it divides the seconds exactly: 129600 is one and a half days, so it
    // becomes 36h, and 86460 is 1441 whole minutes. Zero and negative input both give 0s.
    const std::vector<Case> cases = {
        {90, "90s"},
        {60, "1m"},
        {5400, "90m"},
        {3600, "1h"},
        {129600, "36h"},
        {604800, "7d"},
        {3601, "3601s"},
        {86460, "1441m"},
        {0, "0s"},
        {-5, "0s"},
        {kMaxDuration.count(), "3650d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(formatDuration(seconds{c.seconds}), c.text);
        // Zero and negatives are left out because the parser refuses 0s.
        if (c.seconds > 0) {
            EXPECT_EQ(parseDuration(c.text).value, seconds{c.seconds});
        }
    }
}

}  // namespace
