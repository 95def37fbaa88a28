/*
 * Checks that limits changed through set() show up in inForce(), carried() and current(), and that
 * a refused change leaves them as they were. The settings live partly in hubrik::limits and partly
 * in hubrik::console, so the fixture resets both before a test and replays the saved pairs after
 * it. The first test also replays carried() onto the defaults, which must rebuild the same state.
 */
#include "server/LiveLimits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/LogEscape.h"
#include "console/TrafficLog.h"

namespace hubrik::limits {
namespace {

using nlohmann::json;

/// The limits are the process's: each test starts from the options' defaults and puts back
/// what it found.
class LiveLimitsTest : public ::testing::Test {
protected:
    // The carried pairs are read before the defaults overwrite them; in the other order TearDown
    // would put back the defaults. The two console settings are reset through their own setters.
    void SetUp() override {
        before_ = carried();
        install(ServerOptions{});
        console::setFieldLimit(ServerOptions{}.logFieldLimit);
        console::setTrafficLog(ServerOptions{}.logTraffic);
    }
    void TearDown() override {
        install(ServerOptions{});
        // The results are dropped, so a pair that set() refuses goes unreported here.
        for (const auto& [name, value] : before_) {
            (void)set(name, value);
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> before_;
};

TEST_F(LiveLimitsTest, EverySettableLimitIsShownAndCarriedAsSet) {
    struct Case {
        const char* name;
        const char* value;
        // set() takes each value as text, while inForce() gives numeric limits as JSON numbers and
        // log-traffic as a string, hence a type apart from `value`.
        json shown;
    };
    const std::vector<Case> cases{
        {"max-clients", "12", 12},          {"max-per-address", "3", 3},
        {"max-waiting-per-address", "2", 2}, {"line-rate", "1000000", 1000000},
        {"handshake-timeout", "0", 0},      {"log-field-limit", "65536", 65536},
        {"log-traffic", "summary", "summary"},
        // Off by default, so only between caps above 0 (refused below): unchanged here.
        {"max-waiting", "0", 0},
    };
    std::set<std::string> covered;
    for (const Case& c : cases) {
        covered.insert(c.name);
        ASSERT_EQ(set(c.name, c.value), std::nullopt) << c.name;
    }
    // A limit added to settableNames() without a row in the table fails here.
    EXPECT_EQ(covered, std::set<std::string>(settableNames().begin(), settableNames().end()));

    const json shown = inForce();
    // The lookups by name below would miss a surplus key; the size check catches it.
    EXPECT_EQ(shown.size(), cases.size());
    const auto kept = carried();
    ASSERT_EQ(kept.size(), cases.size());
    // By name, as the state has always carried them.
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    for (const Case& c : cases) {
        EXPECT_EQ(shown[c.name], c.shown) << c.name;
        EXPECT_NE(std::find(kept.begin(), kept.end(), std::pair<std::string, std::string>(
                                                         c.name, c.value)),
                  kept.end())
            << c.name;
    }
    const Limits now = current();
    EXPECT_EQ(now.maxClients, 12U);
    EXPECT_EQ(now.maxPerAddress, 3U);
    EXPECT_EQ(now.maxWaitingPerAddress, 2U);
    EXPECT_EQ(now.lineRate, 1000000U);
    EXPECT_EQ(now.handshakeTimeoutSeconds, 0U);
    EXPECT_EQ(console::fieldLimit(), 65536U);
    EXPECT_EQ(console::trafficLog(), console::TrafficLog::kSummary);

    // What an upgrade does: the defaults from the command line, then the carried values.
    install(ServerOptions{});
    console::setFieldLimit(ServerOptions{}.logFieldLimit);
    console::setTrafficLog(ServerOptions{}.logTraffic);
    // Without this the replay would prove nothing: if the defaults equalled the values set above,
    // the last comparison would hold even with a set() that did nothing.
    ASSERT_NE(inForce(), shown);
    for (const auto& [name, value] : kept) {
        ASSERT_EQ(set(name, value), std::nullopt) << name;
    }
    EXPECT_EQ(inForce(), shown);
}

TEST_F(LiveLimitsTest, RefusalsSayWhyAndChangeNothing) {
    struct Case {
        const char* name;
        const char* value;
        // True when the name itself is not settable, false when the name is known but its value is
        // refused.
        bool unknownName;
        // The whole sentence is compared. For the name holding byte 0x1b it shows the four
        // characters \x1b, not the raw byte.
        const char* sentence;
    };
    for (const Case& c : {
             Case{"max-clients", "0", false,
                  "Invalid value '0' for --max-clients: expected a number from 1 to 32766."},
             Case{"log-traffic", "some", false,
                  "Invalid value 'some' for --log-traffic: expected all, summary or none."},
             Case{"max-waiting", "5", false,
                  "max-waiting cannot be turned on while the server runs: only changed "
                  "between caps above 0."},
             // Options only a restart changes are no limits `set` knows.
             Case{"ipv6-prefix", "48", true, "Unknown limit 'ipv6-prefix'."},
             Case{"quiet-until-handshake", "", true, "Unknown limit 'quiet-until-handshake'."},
             Case{"max\x1b-clients", "1", true, "Unknown limit 'max\\x1b-clients'."},
         }) {
        const json before = inForce();
        const auto refusal = set(c.name, c.value);
        ASSERT_TRUE(refusal.has_value()) << c.name;
        EXPECT_EQ(*refusal, (SetRefusal{c.unknownName, c.sentence})) << c.name;
        EXPECT_EQ(inForce(), before) << c.name;
    }
}

TEST_F(LiveLimitsTest, MaxWaitingChangesOnlyBetweenCapsAboveZero) {
    ServerOptions capped;
    capped.maxWaiting = 4;
    // The cap of 4 has to come in through install(), because set() refuses to leave 0. From there
    // 4 to 9 is accepted, 9 to 0 is refused, and 9 must remain.
    install(capped);
    EXPECT_EQ(set("max-waiting", "9"), std::nullopt);
    EXPECT_EQ(current().maxWaiting, 9U);
    const auto refusal = set("max-waiting", "0");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->sentence,
              "max-waiting cannot be turned off while the server runs: only changed between "
              "caps above 0.");
    EXPECT_EQ(current().maxWaiting, 9U);
}

}  // namespace
}  // namespace hubrik::limits
