#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench/Options.h"

namespace hubrik::bench {
namespace {

ParseResult parse(const std::vector<std::string_view>& arguments) {
    return parseOptions(arguments);
}

TEST(OptionsTest, DefaultsDescribeTheStandardFanOutRun) {
    const ParseResult parsed = parse({});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << tools::usageMessage(parsed);
    const Options& o = std::get<Options>(parsed);
    EXPECT_EQ(o.mode, Mode::FanOut);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 5500);
    EXPECT_EQ(o.clients, 50u);
    EXPECT_EQ(o.publishers, 5u);
    EXPECT_EQ(o.window, 256u);
    EXPECT_EQ(o.timeoutSeconds, 60.0);
    EXPECT_EQ(o.format, OutputFormat::Text);
    EXPECT_EQ(o.recipientsPerMessage(), 49u);
}

struct ValidCase {
    std::vector<std::string_view> arguments;
    // Looks only at the options its case is about. It runs after the test has made sure that there
    // is no error and that the command is Run.
    std::function<void(const Options&)> check;
};

class ValidOptionsTest : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidOptionsTest, SetsWhatWasAskedFor) {
    const ParseResult parsed = parse(GetParam().arguments);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << tools::usageMessage(parsed);
    GetParam().check(std::get<Options>(parsed));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidOptionsTest,
    testing::Values(
        ValidCase{{"--clients", "50", "--publishers", "5", "--messages", "20000", "--size", "64",
                   "--window", "256", "--lowat", "4096"},
                  [](const Options& o) {
                      EXPECT_EQ(o.messages, 20000u);
                      EXPECT_EQ(o.payloadBytes, 64u);
                      EXPECT_EQ(o.lowWaterBytes, 4096u);
                  }},
        ValidCase{{"--mode=pairs", "--clients=10", "--json"},
                  [](const Options& o) {
                      EXPECT_EQ(o.mode, Mode::Pairs);
                      // In pairs mode all 10 clients publish, each to one partner, whatever the
                      // publishers option says. The idle and storm cases below expect a count of 0
                      // although the default is 5.
                      EXPECT_EQ(o.publisherCount(), 10u);
                      EXPECT_EQ(o.recipientsPerMessage(), 1u);
                      EXPECT_EQ(o.format, OutputFormat::Json);
                  }},
        ValidCase{{"--mode", "idle", "--clients", "1", "--hold", "2.5", "--server-pid", "77"},
                  [](const Options& o) {
                      EXPECT_EQ(o.mode, Mode::Idle);
                      EXPECT_EQ(o.publisherCount(), 0u);
                      EXPECT_EQ(o.holdSeconds, 2.5);
                      EXPECT_EQ(o.serverPid, 77);
                  }},
        ValidCase{{"--mode", "storm", "--clients", "10000", "--in-flight", "256"},
                  [](const Options& o) {
                      EXPECT_EQ(o.mode, Mode::Storm);
                      EXPECT_EQ(o.inFlight, 256u);
                      EXPECT_EQ(o.publisherCount(), 0u);
                  }},
        ValidCase{{"--rate", "2000", "--duration", "5", "--publishers", "4"},
                  [](const Options& o) { EXPECT_EQ(o.messages, 2500u) << "rate x duration / publishers"; }},
        ValidCase{{"--host", "::1", "--port", "1", "--csv", "--no-progress", "--timeout", "0.5"},
                  [](const Options& o) {
                      EXPECT_EQ(o.host, "::1");
                      EXPECT_EQ(o.port, 1);
                      EXPECT_EQ(o.format, OutputFormat::Csv);
                      EXPECT_FALSE(o.progress);
                      EXPECT_EQ(o.timeoutSeconds, 0.5);
                  }},
        ValidCase{{"--mode", "fanout", "--window", "0", "--size", "28"},
                  [](const Options& o) {
                      EXPECT_EQ(o.window, 0u);
                      EXPECT_EQ(o.payloadBytes, 28u);
                  }},
        // Each bound's edge is still in; a later value overrides an earlier one.
        ValidCase{{"--mode=storm", "--clients", "2", "--in-flight", "1"},
                  [](const Options& o) {
                      EXPECT_EQ(o.clients, 2u);
                      EXPECT_EQ(o.inFlight, 1u);
                  }},
        ValidCase{{"--mode", "storm", "--clients", "30000", "--port", "65535"},
                  [](const Options& o) {
                      EXPECT_EQ(o.clients, 30000u);
                      EXPECT_EQ(o.port, 65535);
                  }},
        ValidCase{{"--size", "60000", "--clients", "3", "--clients", "7", "--timeout", "0.001"},
                  [](const Options& o) {
                      EXPECT_EQ(o.payloadBytes, 60000u);
                      EXPECT_EQ(o.clients, 7u);
                      EXPECT_EQ(o.timeoutSeconds, 0.001);
                  }}));

struct InvalidCase {
    std::vector<std::string_view> arguments;
    // Must not be empty, because find would then succeed on any text, even on the empty error of
    // accepted arguments.
    std::string_view complaint;  // part of the error text
};

class InvalidOptionsTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidOptionsTest, NamesTheProblem) {
    const std::string error = tools::usageMessage(parse(GetParam().arguments));
    EXPECT_NE(error.find(GetParam().complaint), std::string::npos) << error;
}

// The rows run from single values that are malformed or out of range, through unknown or
// incomplete arguments, to values that are fine alone but clash with each other. "--size=" has a
// value, the empty one, so it is reported as invalid, while a final "--messages" has none and
// "needs a value". NaN needs a row of its own because every ordered comparison with it is false,
// so a plain range test can let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidOptionsTest,
    testing::Values(InvalidCase{{"--host", "192.168.1.1"}, "loopback"},
                    InvalidCase{{"--host", "localhost"}, "loopback"},
                    InvalidCase{{"--port", "0"}, "--port"},
                    InvalidCase{{"--port", "65536"}, "--port"},
                    InvalidCase{{"--clients", "-3"}, "--clients"},
                    InvalidCase{{"--clients", "12x"}, "--clients"},
                    InvalidCase{{"--size", "27"}, "--size"},
                    InvalidCase{{"--size", "60001"}, "--size"},
                    InvalidCase{{"--size="}, "--size: invalid value ''"},
                    InvalidCase{{"--timeout", "0.0009"}, "--timeout"},
                    InvalidCase{{"--rate", "nan"}, "--rate"},
                    InvalidCase{{"--messages"}, "needs a value"},
                    InvalidCase{{"--mode", "storms"}, "--mode"},
                    InvalidCase{{"--mode", "storm", "--clients", "1"}, "at least 2"},
                    InvalidCase{{"--mode", "storm", "--clients", "30001"}, "at most 30000"},
                    InvalidCase{{"--in-flight", "0"}, "--in-flight"},
                    InvalidCase{{"--bogus", "1"}, "unknown option"},
                    InvalidCase{{"stray"}, "unexpected argument"},
                    InvalidCase{{"--csv", "--json"}, "choose one"},
                    InvalidCase{{"--clients", "4", "--publishers", "5"}, "cannot exceed"},
                    InvalidCase{{"--clients", "1"}, "at least 2"},
                    InvalidCase{{"--mode", "pairs", "--clients", "7"}, "even"},
                    InvalidCase{{"--duration", "3"}, "needs --rate"},
                    InvalidCase{{"--rate", "10", "--duration", "3", "--messages", "9"}, "not both"},
                    InvalidCase{{"--clients", "100000", "--publishers", "60000"}, "too large"}));

TEST(OptionsTest, HelpAndVersionWinOverEverythingElse) {
    EXPECT_TRUE(std::holds_alternative<tools::ShowHelp>(parse({"--clients", "3", "--help"})));
    EXPECT_TRUE(std::holds_alternative<tools::ShowHelp>(parse({"-h"})));
    EXPECT_TRUE(std::holds_alternative<tools::ShowHelp>(parse({"--bogus", "--clients", "x", "-h"})));
    EXPECT_TRUE(std::holds_alternative<tools::ShowVersion>(parse({"--version"})));
    EXPECT_NE(usageText().find("--lowat"), std::string_view::npos);
}

}  // namespace
}  // namespace hubrik::bench
