// The soak's command line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soak/Options.h"

namespace hubrik::soak {
namespace {

// Takes a vector so that the tests can pass a braced list.
ParseResult parse(std::vector<std::string_view> arguments) { return parseOptions(arguments); }

TEST(OptionsTest, DefaultsRunTenMinutesWithTwoHundredClients) {
    const ParseResult outcome = parse({});
    // Must be an ASSERT: going on with another alternative would make std::get throw.
    ASSERT_TRUE(std::holds_alternative<Options>(outcome)) << tools::usageMessage(outcome);
    const Options& options = std::get<Options>(outcome);
    EXPECT_EQ(options.durationSeconds, 600);
    EXPECT_EQ(options.clients, 200U);
    EXPECT_FALSE(options.seedGiven);
    EXPECT_EQ(options.effectiveRate(), 100);
    // The default warm-up is no fixed share of the duration: here it is 60 s of 600, a tenth,
    // while the 20 s run in the next test gets 10 s, a half.
    EXPECT_EQ(options.effectiveWarmup(), 60);
}

// A value may follow "=" in the same argument or stand in the next one, and both forms mix freely
// on one command line.
TEST(OptionsTest, TakesBothSpellings) {
    const ParseResult outcome =
        parse({"--duration=20", "--clients", "100", "--seed", "7", "--server", "/x/hubrik-server"});
    ASSERT_TRUE(std::holds_alternative<Options>(outcome)) << tools::usageMessage(outcome);
    const Options& options = std::get<Options>(outcome);
    EXPECT_EQ(options.durationSeconds, 20);
    EXPECT_EQ(options.clients, 100U);
    EXPECT_TRUE(options.seedGiven);
    EXPECT_EQ(options.seed, 7U);
    EXPECT_EQ(options.server, "/x/hubrik-server");
    EXPECT_EQ(options.effectiveWarmup(), 10);
}

TEST(OptionsTest, EachBoundsEdgeIsStillIn) {
    // The pid is accepted only because a port comes with it; PidWithoutPort below shows the
    // refusal. A warm-up of 0 must be kept as 0 and not be taken for "not given", which would
    // bring the default back.
    const ParseResult low = parse({"--clients", "2", "--patience", "10", "--port", "65535",
                                    "--pid", "1", "--warmup=0", "--progress", "0"});
    ASSERT_TRUE(std::holds_alternative<Options>(low)) << tools::usageMessage(low);
    const Options& lowOptions = std::get<Options>(low);
    EXPECT_EQ(lowOptions.clients, 2U);
    EXPECT_EQ(lowOptions.patienceSeconds, 10);
    EXPECT_EQ(lowOptions.port, 65535);
    EXPECT_EQ(lowOptions.pid, 1);
    EXPECT_EQ(lowOptions.effectiveWarmup(), 0);
    // The seed is 2^64 - 1, the largest value 64 bits can hold.
    const ParseResult high = parse({"--clients", "30000", "--seed", "18446744073709551615"});
    ASSERT_TRUE(std::holds_alternative<Options>(high)) << tools::usageMessage(high);
    const Options& highOptions = std::get<Options>(high);
    EXPECT_EQ(highOptions.clients, 30000U);
    EXPECT_EQ(highOptions.seed, 18446744073709551615U);
    // Help wins even after a valid option, and comes back as its own alternative, not as an error.
    EXPECT_TRUE(std::holds_alternative<tools::ShowHelp>(parse({"--clients", "7", "-h"})));
}

struct BadCase {
    const char* name;
    std::vector<std::string_view> arguments;
    std::string_view named;  ///< the error must name this
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const BadCase& bad, std::ostream* out) { *out << bad.name; }

class OptionsErrorTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(OptionsErrorTest, IsRefusedNamingTheCulprit) {
    // Only a part of the message is compared, so its wording may change as long as the culprit is
    // still named.
    const std::string error = tools::usageMessage(parse(GetParam().arguments));
    EXPECT_NE(error.find(GetParam().named), std::string::npos) << error;
}

// Several values lie just past an edge that the tests above accept: 1 and 30001 clients against 2
// and 30000, port 65536 against 65535, patience 9.99 against 10. The tolerance is 2^54 MiB, which
// times 1024 is 2^64 KiB, one more than 64 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    OptionsTest, OptionsErrorTest,
    ::testing::Values(BadCase{"NotLoopback", {"--host", "10.0.0.1"}, "loopback"},
                      BadCase{"ZeroDuration", {"--duration", "0"}, "--duration 0"},
                      BadCase{"OneClient", {"--clients", "1"}, "--clients 1"},
                      BadCase{"TooManyClients", {"--clients", "30001"}, "--clients 30001"},
                      BadCase{"PortAboveRange", {"--port", "65536"}, "--port 65536"},
                      BadCase{"EmptyServer", {"--server="}, "--server needs a path"},
                      BadCase{"NegativeWarmup", {"--warmup", "-1"}, "--warmup -1"},
                      BadCase{"ToleranceOverflows",
                              {"--rss-tolerance-mib", "18014398509481984"},
                              "--rss-tolerance-mib"},
                      BadCase{"Stray", {"stray"}, "unexpected argument 'stray'"},
                      BadCase{"ShortPatience", {"--patience", "5"}, "twice the send timeout"},
                      BadCase{"PatienceJustShort", {"--patience", "9.99"}, "--patience 9.99"},
                      BadCase{"PidWithoutPort", {"--pid", "12"}, "--port"},
                      BadCase{"ServerAndPort", {"--server", "x", "--port", "5500"}, "exclude"},
                      BadCase{"MissingValue", {"--seed"}, "--seed"},
                      BadCase{"Unknown", {"--fast"}, "--fast"}),
    [](const ::testing::TestParamInfo<BadCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace hubrik::soak
