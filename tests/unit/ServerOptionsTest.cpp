/*
 * Checks how the server's command line becomes a ServerOptions value, and how single options are
 * later shown and changed by name. Two tables drive most of it: one lists arguments that must
 * parse, with the change each makes to the defaults, and the other lists arguments that must be
 * refused, with the exact error line. The remaining tests cover monitor addresses, help and
 * version, the help text, and the round trip from a parsed option through its text form and back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/ServerOptions.h"

namespace hubrik {
namespace {

using Action = CommandLine::Action;

// One accepted command line. The arguments do not include a program name, and the case states only
// what differs from the defaults.
struct RunCase {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(ServerOptions&)> expectedChange;  ///< applied to the defaults
};

// googletest finds this by argument-dependent lookup and prints the case name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

class CommandLineRunTest : public ::testing::TestWithParam<RunCase> {};

// The whole ServerOptions is compared, so a case fails as well when parsing touches an option it
// does not mention.
TEST_P(CommandLineRunTest, SetsExactlyTheGivenOptions) {
    const CommandLine parsed = parseCommandLine(GetParam().arguments);
    // Fatal, because the options are of no interest when the line was refused; the parser's own
    // message is then the useful output.
    ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
    ServerOptions expected;
    GetParam().expectedChange(expected);
    EXPECT_EQ(parsed.options, expected);
}

// What a bare port such as "9100" stands for: the monitor listens on loopback unless an address is
// given. The last member is true in the cases with a bracketed IPv6 address.
const MonitorEndpoint kLoopback9100{"127.0.0.1", 9100, false};

// The lambda at the end names each test after its case, so names must be unique and usable in a
// test name. Extra words after the port are ignored, even "-1", but an unknown option there is
// still an error, as the table of bad cases shows. A case with an empty change proves a default:
// "none" followed by "all" leaves the options untouched, so "all" is the default traffic mode.
INSTANTIATE_TEST_SUITE_P(
    ServerOptionsTest, CommandLineRunTest,
    ::testing::Values(
        RunCase{"Nothing", {}, [](ServerOptions&) {}},
        RunCase{"PortOnly", {"6000"}, [](ServerOptions& o) { o.port = 6000; }},
        RunCase{"PortZero", {"0"}, [](ServerOptions& o) { o.port = 0; }},
        RunCase{"ArgumentsAfterThePortIgnored", {"6000", "abc", "-1"},
                [](ServerOptions& o) { o.port = 6000; }},
        RunCase{"ValueAsNextArgument", {"--max-clients", "500"},
                [](ServerOptions& o) { o.maxClients = 500; }},
        RunCase{"ValueAfterEquals", {"--max-clients=500"},
                [](ServerOptions& o) { o.maxClients = 500; }},
        RunCase{"OptionsAroundThePort", {"--line-rate", "20", "6000", "--max-per-address=3"},
                [](ServerOptions& o) {
                    // "20" is taken as the value of --line-rate, so "6000" is the first free
                    // argument and becomes the port. Options are still read after it.
                    o.lineRate = 20;
                    o.port = 6000;
                    o.maxPerAddress = 3;
                }},
        RunCase{"WaitingCaps", {"--max-waiting", "64", "--max-waiting-per-address=4"},
                [](ServerOptions& o) {
                    // Both spellings, the value as the next argument and the value after an equals
                    // sign, can be mixed on one line. The following case gives --max-waiting
                    // twice: 32766 has to be accepted on the way, then the later 0 wins and equals
                    // the default, so only the cap per address differs.
                    o.maxWaiting = 64;
                    o.maxWaitingPerAddress = 4;
                }},
        RunCase{"WaitingCapsAtTheirEdges",
                {"--max-waiting=32766", "--max-waiting-per-address=32766", "--max-waiting=0"},
                [](ServerOptions& o) { o.maxWaitingPerAddress = 32766; }},
        RunCase{"LaterValueWins", {"--max-clients", "500", "--max-clients=7"},
                [](ServerOptions& o) { o.maxClients = 7; }},
        RunCase{"Edges",
                {"--max-clients=1", "--max-per-address=32766", "--handshake-timeout=0",
                 "--log-field-limit=0", "--line-rate=1000000"},
                [](ServerOptions& o) {
                    // The lowest accepted client limit is 1, while the handshake timeout and the
                    // log field limit accept 0. The values for --max-per-address and --line-rate
                    // are the highest accepted.
                    o.maxClients = 1;
                    o.maxPerAddress = 32766;
                    o.handshakeTimeoutSeconds = 0;
                    o.logFieldLimit = 0;
                    o.lineRate = 1000000;
                }},
        RunCase{"UpperEdges",
                {"--max-clients=32766", "--handshake-timeout=86400", "--log-field-limit=65536"},
                [](ServerOptions& o) {
                    // --max-clients=32766 is given as well but is not listed here, because it is
                    // already the default. It still has to be accepted for the case to pass.
                    o.handshakeTimeoutSeconds = 86400;
                    o.logFieldLimit = 65536;
                }},
        RunCase{"LeadingZeros", {"--handshake-timeout", "007"},
                [](ServerOptions& o) { o.handshakeTimeoutSeconds = 7; }},
        RunCase{"MonitorPortOnly", {"--monitor", "9100"},
                [](ServerOptions& o) { o.monitor = kLoopback9100; }},
        RunCase{"MonitorIpv4", {"--monitor=0.0.0.0:9100"},
                [](ServerOptions& o) { o.monitor = MonitorEndpoint{"0.0.0.0", 9100, false}; }},
        RunCase{"MonitorIpv6", {"--monitor", "[::1]:9100"},
                [](ServerOptions& o) { o.monitor = MonitorEndpoint{"::1", 9100, true}; }},
        RunCase{"MonitorAnyPort", {"--monitor", "[::]:0"},
                [](ServerOptions& o) { o.monitor = MonitorEndpoint{"::", 0, true}; }},
        RunCase{"TrafficModes", {"--log-traffic", "summary"},
                [](ServerOptions& o) { o.logTraffic = console::TrafficLog::kSummary; }},
        RunCase{"TrafficLaterModeWins", {"--log-traffic=none", "--log-traffic", "all"},
                [](ServerOptions&) {}},
        RunCase{"TrafficNone", {"--log-traffic=none"},
                [](ServerOptions& o) { o.logTraffic = console::TrafficLog::kNone; }},
        // A flag takes no value: the number after it is the port.
        RunCase{"QuietFlagBeforeThePort", {"--quiet-until-handshake", "6000"},
                [](ServerOptions& o) {
                    o.quietUntilHandshake = true;
                    o.port = 6000;
                }},
        RunCase{"QuietFlagTwice", {"--quiet-until-handshake", "--quiet-until-handshake"},
                [](ServerOptions& o) { o.quietUntilHandshake = true; }},
        RunCase{"TrustedProxiesAllCountInOrder",
                {"--trusted-proxy", "10.0.0.0/8", "6000", "--trusted-proxy=2001:db8::7"},
                [](ServerOptions& o) {
                    // Unlike the options where the later value wins, --trusted-proxy collects:
                    // both networks are kept in the order given, with the port between them.
                    o.port = 6000;
                    // An address without a prefix length is accepted too. Dereferencing the parse
                    // results relies on both literals being valid networks.
                    o.trustedProxies = {*net::Cidr::parse("10.0.0.0/8").cidr,
                                        *net::Cidr::parse("2001:db8::7").cidr};
                }},
        RunCase{"EventLogAndPrefixEdges",
                {"--event-log", "/var/log/x.jsonl", "--ipv6-prefix=1", "--ipv6-prefix", "128"},
                [](ServerOptions& o) {
                    // --ipv6-prefix is given twice, as 1 and then 128. The second value wins, but
                    // a refusal of the first would fail the case, so both ends of the range are
                    // covered.
                    o.eventLog = "/var/log/x.jsonl";
                    o.ipv6PrefixBits = 128;
                }},
        RunCase{"DoubleDashEndsOptions", {"--", "6000"},
                [](ServerOptions& o) { o.port = 6000; }}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// One refused command line. The error is compared in full, so a change to the wording or to a
// range in the parser has to be repeated here.
struct BadCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string expectedError;  ///< the whole line
};

void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class CommandLineBadTest : public ::testing::TestWithParam<BadCase> {};

// The text also must not contain a line break, since the error is meant to be one line even when
// it quotes what the user typed.
TEST_P(CommandLineBadTest, NamesTheFaultInOneLine) {
    const CommandLine parsed = parseCommandLine(GetParam().arguments);
    ASSERT_EQ(parsed.action, Action::kBadUsage);
    EXPECT_EQ(parsed.error, GetParam().expectedError);
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    ServerOptionsTest, CommandLineBadTest,
    ::testing::Values(
        BadCase{"UnknownLong", {"--max-client", "5"}, "ERROR: Unknown option '--max-client'."},
        BadCase{"UnknownWithValue", {"--bogus=1", "6000"}, "ERROR: Unknown option '--bogus'."},
        BadCase{"UnknownShort", {"-x"}, "ERROR: Unknown option '-x'."},
        BadCase{"UnknownAfterThePort", {"6000", "--bogus"}, "ERROR: Unknown option '--bogus'."},
        BadCase{"MaxClientsZero", {"--max-clients=0"},
                "ERROR: Invalid value '0' for --max-clients: expected a number from 1 to 32766."},
        BadCase{"MaxClientsAboveIds", {"--max-clients", "32767"},
                "ERROR: Invalid value '32767' for --max-clients: expected a number from 1 to "
                "32766."},
        BadCase{"NegativeAfterEquals", {"--max-per-address=-1"},
                "ERROR: Invalid value '-1' for --max-per-address: expected a number from 0 to "
                "32766."},
        BadCase{"MaxWaitingAboveIds", {"--max-waiting=32767"},
                "ERROR: Invalid value '32767' for --max-waiting: expected a number from 0 to "
                "32766."},
        BadCase{"MaxWaitingPerAddressNegative", {"--max-waiting-per-address", "-2"},
                "ERROR: Invalid value '-2' for --max-waiting-per-address: expected a number "
                "from 0 to 32766."},
        BadCase{"Word", {"--line-rate=fast"},
                "ERROR: Invalid value 'fast' for --line-rate: expected a number of lines a "
                "second from 0 to 1000000."},
        BadCase{"Fraction", {"--handshake-timeout=1.5"},
                "ERROR: Invalid value '1.5' for --handshake-timeout: expected a number of "
                "seconds from 0 to 86400."},
        BadCase{"EmptyValue", {"--handshake-timeout", ""},
                "ERROR: Invalid value '' for --handshake-timeout: expected a number of seconds "
                "from 0 to 86400."},
        BadCase{"NoValueAfterEquals", {"--handshake-timeout="},
                "ERROR: Missing value for --handshake-timeout."},
        BadCase{"NoValueAtTheEnd", {"6000", "--max-clients"},
                "ERROR: Missing value for --max-clients."},
        BadCase{"NextOptionInsteadOfValue", {"--max-clients", "--line-rate", "5"},
                "ERROR: Invalid value '--line-rate' for --max-clients: expected a number from 1 "
                "to 32766."},
        BadCase{"BeyondAnyInteger", {"--log-field-limit=99999999999999999999999"},
                "ERROR: Invalid value '99999999999999999999999' for --log-field-limit: "
                "expected a number of bytes from 0 to 65536."},
        BadCase{"ControlBytesEscaped", {"--line-rate=1\x1b[2J"},
                "ERROR: Invalid value '1\\x1b[2J' for --line-rate: expected a number of lines a "
                "second from 0 to 1000000."},
        BadCase{"BadPort", {"--max-clients=5", "abc"},
                "ERROR: Invalid port 'abc': expected a number from 0 to 65535."},
        BadCase{"NegativePort", {"-1"},
                "ERROR: Invalid port '-1': expected a number from 0 to 65535."},
        BadCase{"TrafficModeUnknown", {"--log-traffic=some"},
                "ERROR: Invalid value 'some' for --log-traffic: expected all, summary or none."},
        BadCase{"TrafficModeCase", {"--log-traffic", "ALL"},
                "ERROR: Invalid value 'ALL' for --log-traffic: expected all, summary or none."},
        BadCase{"TrafficModeMissing", {"--log-traffic"},
                "ERROR: Missing value for --log-traffic."},
        BadCase{"QuietFlagGivenAValue", {"--quiet-until-handshake=no"},
                "ERROR: Option --quiet-until-handshake takes no value."},
        BadCase{"EmptyPort", {""}, "ERROR: Invalid port '': expected a number from 0 to 65535."},
        BadCase{"PrefixZero", {"--ipv6-prefix=0"},
                "ERROR: Invalid value '0' for --ipv6-prefix: expected a number of bits from 1 "
                "to 128."},
        BadCase{"PrefixBeyondIpv6", {"--ipv6-prefix", "129"},
                "ERROR: Invalid value '129' for --ipv6-prefix: expected a number of bits from 1 "
                "to 128."},
        BadCase{"TrustedProxyHostBits", {"--trusted-proxy=10.0.0.0/8", "--trusted-proxy=10.1.0.0/8"},
                "ERROR: Invalid value '10.1.0.0/8' for --trusted-proxy: expected a network as "
                "ADDRESS or ADDRESS/BITS."},
        BadCase{"TrustedProxyName", {"--trusted-proxy", "balancer.local"},
                "ERROR: Invalid value 'balancer.local' for --trusted-proxy: expected a network "
                "as ADDRESS or ADDRESS/BITS."},
        BadCase{"EventLogEmpty", {"--event-log="}, "ERROR: Missing value for --event-log."}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ServerOptionsTest, MonitorAcceptsOnlyNumericAddressesInTheirOwnForm) {
    for (const char* bad : {"", ":9100", "localhost:9100", "::1:9100", "[::1]", "[::1]9100",
                            "[127.0.0.1]:9100", "127.0.0.1:", "127.0.0.1:65536", "1.2.3:80",
                            "[::1]:-1", "9100x"}) {
        const CommandLine parsed = parseCommandLine({"--monitor", bad});
        ASSERT_EQ(parsed.action, Action::kBadUsage) << bad;
        // Only the start of the message is compared, so the explanation after the expected form
        // can change without touching this test.
        EXPECT_TRUE(parsed.error.starts_with("ERROR: Invalid value '" + std::string(bad) +
                                             "' for --monitor: expected [ADDRESS:]PORT"))
            << parsed.error;
    }
}

TEST(ServerOptionsTest, HelpAndVersionWinOverEverythingElse) {
    EXPECT_EQ(parseCommandLine({"--help"}).action, Action::kHelp);
    EXPECT_EQ(parseCommandLine({"6000", "-h"}).action, Action::kHelp);
    // A bad value or a bad port does not hide the request for help or version, whether it comes
    // before or not.
    EXPECT_EQ(parseCommandLine({"--max-clients=0", "--help"}).action, Action::kHelp);
    EXPECT_EQ(parseCommandLine({"--version"}).action, Action::kVersion);
    EXPECT_EQ(parseCommandLine({"abc", "--version"}).action, Action::kVersion);
}

TEST(ServerOptionsTest, HelpListsEveryOptionWithItsDefault) {
    const std::string help = optionsHelpText();
    for (const char* entry :
         {"--handshake-timeout SECONDS", "--max-clients N", "--max-per-address N",
          "--max-waiting N", "--max-waiting-per-address N", "--line-rate N",
          "--log-field-limit BYTES", "--monitor [ADDRESS:]PORT"}) {
        // The line break and two spaces in front, and the space behind, tie the match to the start
        // of a help entry, so a mention of the option inside another description does not count.
        EXPECT_NE(help.find(std::string("\n  ") + entry + " "), std::string::npos) << entry;
    }
    std::size_t start = 0;
    while (start < help.size()) {
        // Without a further line break find() returns npos, and the minimum turns that into the
        // end of the text. The next start then lies past the end and the loop stops.
        const std::size_t end = std::min(help.find('\n', start), help.size());
        // No help line may be longer than 100 characters; the offending line is printed.
        EXPECT_LE(end - start, 100U) << help.substr(start, end - start);
        start = end + 1;
    }
    for (const char* fallback : {"Default: 30.", "Default: 32766.", "Default: 256."}) {
        EXPECT_NE(help.find(fallback), std::string::npos) << fallback;
    }
}

TEST(ServerOptionsTest, LiveOptionsAreTheLimitsAndShowWhatTheirParserTakesBack) {
    // The order is part of the expectation, not just the set of names.
    EXPECT_EQ(liveOptionNames(),
              (std::vector<std::string_view>{"handshake-timeout", "max-clients",
                                             "max-per-address", "max-waiting",
                                             "max-waiting-per-address", "line-rate",
                                             "log-field-limit", "log-traffic"}));
    // Every live option away from its default: shown and taken back one by one, they give
    // the same options, so nothing `set` or an upgrade carries is lost or changed on the way.
    const CommandLine parsed = parseCommandLine(
        {"--handshake-timeout", "0", "--max-clients", "7", "--max-per-address", "2",
         "--max-waiting", "3", "--max-waiting-per-address", "1",
         "--line-rate", "1000000", "--log-field-limit", "0", "--log-traffic", "none"});
    ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
    ServerOptions rebuilt;
    // Starting from defaults, each option is turned into text and applied under the same name. An
    // option that lost its value on the way would stay at its default and make the final
    // comparison fail.
    for (const std::string_view name : liveOptionNames()) {
        const auto value = optionValue(name, parsed.options);
        ASSERT_TRUE(value.has_value()) << name;
        // applyOptionValue returns an error text, so nullopt means the value was accepted.
        EXPECT_EQ(applyOptionValue(name, optionValueText(*value), rebuilt), std::nullopt)
            << name;
    }
    EXPECT_EQ(rebuilt, parsed.options);
    // Values keep their type: a mode is shown as a string and a limit as an unsigned number.
    EXPECT_EQ(optionValue("log-traffic", parsed.options), OptionValue(std::string("none")));
    EXPECT_EQ(optionValue("max-clients", parsed.options), OptionValue(std::uint64_t{7}));
}

TEST(ServerOptionsTest, ShownValuesOfTheFixedOptionsAndNoneForTheUnshown) {
    const CommandLine parsed = parseCommandLine({"--ipv6-prefix=48", "--quiet-until-handshake"});
    ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
    EXPECT_EQ(optionValue("ipv6-prefix", parsed.options), OptionValue(std::uint64_t{48}));
    EXPECT_EQ(optionValue("quiet-until-handshake", parsed.options), OptionValue(true));
    EXPECT_EQ(optionValueText(OptionValue(false)), "false");
    // Options that exist but are not shown, such as monitor and trusted-proxy, give the same empty
    // answer as a name that does not exist.
    for (const char* unshown : {"monitor", "admin-socket", "trusted-proxy", "no-such", ""}) {
        EXPECT_EQ(optionValue(unshown, parsed.options), std::nullopt) << unshown;
    }
}

TEST(ServerOptionsTest, ApplyingOneValueTellsWhatTheCommandLineWould) {
    ServerOptions options;
    // The same sentence as on the command line, but without the "ERROR: " in front.
    EXPECT_EQ(applyOptionValue("max-clients", "0", options),
              "Invalid value '0' for --max-clients: expected a number from 1 to 32766.");
    EXPECT_EQ(applyOptionValue("max-clients", "9", options), std::nullopt);
    EXPECT_EQ(options.maxClients, 9U);
    // A flag takes no value, so it is no option a value can be applied to.
    EXPECT_EQ(applyOptionValue("quiet-until-handshake", "", options),
              "Unknown option 'quiet-until-handshake'.");
    // Names are given without the leading dashes here, and the error quotes the name exactly as it
    // was passed.
    EXPECT_EQ(applyOptionValue("--max-clients", "9", options), "Unknown option '--max-clients'.");
}

}  // namespace
}  // namespace hubrik
