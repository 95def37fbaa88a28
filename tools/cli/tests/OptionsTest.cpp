/*
 * Feeds argument lists to parseOptions and checks which alternative of its result comes back:
 * Options, UsageError, ShowHelp or ShowVersion. Accepted lists are compared as whole Options
 * values, rejected ones by their error message. The help text, the version text and
 * scriptRequested are checked beside it. SCOPED_TRACE prints the joined arguments of a failing row
 * in the table tests.
 */
#include "cli/Options.h"

#include "Version.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

using namespace std::chrono_literals;

// Separates the arguments with single spaces, without one in front. No quoting is added, so "Ann
// Lee" as one argument looks like two in a trace; the result is for reading, not for parsing
// again.
std::string joined(const std::vector<std::string_view>& args) {
    std::string text;
    for (const auto arg : args) {
        text += text.empty() ? "" : " ";
        text += arg;
    }
    return text;
}

// The whole Options value is compared, so an argument that also changes an unrelated field fails
// its row.
struct AcceptedCase {
    std::vector<std::string_view> args;
    Options expected;
};

// Waits are given in seconds and kept in milliseconds: "1.5" becomes 1500 ms, and "0.0001" is
// raised to 1 ms instead of vanishing to 0. Repeating -p keeps the last value, while repeated
// --send values add up in order. Brackets around an IPv6 host are removed. Version parts stay
// text, so "2.020" keeps its minor part as "020".
TEST(OptionsTest, AcceptedCommandLines) {
    // Designated initializers leave every other field at its default.
    const std::vector<AcceptedCase> cases = {
        {{}, Options{}},
        {{"-H", "::1", "-p", "6000"}, Options{.host = "::1", .port = 6000}},
        {{"-H", "[::1]"}, Options{.host = "::1"}},
        {{"-H", "lobby.example", "-p", "65535"}, Options{.host = "lobby.example", .port = 65535}},
        {{"--name", "Ann Lee", "--client-version", "1.10"},
         Options{.name = "Ann Lee", .versionMajor = "1", .versionMinor = "10"}},
        {{"--name=", "--client-version=2.020"},
         Options{.name = "", .versionMajor = "2", .versionMinor = "020"}},
        {{"--send", "SM~0~a", "--send=QC~0~b", "--send", "-x"},
         Options{.sends = {"SM~0~a", "QC~0~b", "-x"}}},
        {{"--expect", "3", "--wait", "1.5"}, Options{.expect = 3, .wait = 1500ms}},
        {{"--wait=.25"}, Options{.wait = 250ms}},
        {{"--wait", "0.0001"}, Options{.wait = 1ms}},
        {{"-p", "1", "-p", "2"}, Options{.port = 2}},
        // The long spellings hubrik-bench shares, mixed with the short ones.
        {{"--host", "::1", "--port=6000"}, Options{.host = "::1", .port = 6000}},
        {{"-p", "1", "--port", "2"}, Options{.port = 2}},
        {{"--type", "XY"}, Options{.chatType = "XY"}},
        // Each bound's edge is still in.
        {{"--expect", "1000000000", "--wait", "1000000"},
         Options{.expect = 1'000'000'000, .wait = 1'000'000'000ms}},
        {{"--client-version", "123456789.987654321"},
         Options{.versionMajor = "123456789", .versionMinor = "987654321"}},
        // An option's value is taken as it stands, even when it looks like an option.
        {{"--send", "--help", "--name", "-p"}, Options{.name = "-p", .sends = {"--help"}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(joined(testCase.args));
        const auto result = parseOptions(testCase.args);
        const auto* options = std::get_if<Options>(&result);
        // A fatal assertion is needed because the next line dereferences the pointer. It also ends
        // the test, so later rows do not run after such a failure.
        ASSERT_NE(options, nullptr);
        EXPECT_EQ(*options, testCase.expected);
    }
}

TEST(OptionsTest, RejectedCommandLines) {
    // Several rows sit just past a limit accepted above: port 65536 after 65535, an expect of
    // 1000000001 after 1000000000, a wait of 1000000.001 seconds after 1000000, and ten digits in
    // a version part after nine. Numbers must be plain decimals, so "55a", "5.", "inf" and "1e3"
    // fail. Line breaks are refused in a type, a name and a line to send.
    const std::vector<std::vector<std::string_view>> cases = {
        {"--bogus"},
        {"extra"},
        {"-H"},
        {"-H", ""},
        {"-h", "lobby.example"},
        {"-p", "1", "-h", "::1"},
        {"--host"},
        {"--host", "[]"},
        {"--type", ""},
        {"--type", "A~B"},
        {"--type", "A\nB"},
        {"--type", "ABCDEFGHIJKLMNOPQ"},
        {"-p"},
        {"-p", "0"},
        {"-p", "65536"},
        {"-p", "55a"},
        {"-p", "-1"},
        {"--client-version", "1"},
        {"--client-version", "1."},
        {"--client-version", "1.x"},
        {"--client-version", "-1.20"},
        {"--client-version", "1234567890.1"},
        {"--name", "two\nlines"},
        {"--send", "a\rb"},
        {"--expect", "0"},
        {"--expect", "-2"},
        {"--expect", "many"},
        {"--wait", "0"},
        {"--wait", "-1"},
        {"--wait", "5."},
        {"--wait", "inf"},
        {"--wait", "1e3"},
        {"--wait", "2000000"},
        {"--wait", "1000000.001"},
        {"--expect", "1000000001"},
        {"--client-version", "1.1234567890"},
        {"-x"},
        {"--"},
        {"--name"},
        {"--send"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(joined(args));
        const auto result = parseOptions(args);
        const auto* error = std::get_if<UsageError>(&result);
        ASSERT_NE(error, nullptr);
        EXPECT_FALSE(error->message.empty());
    }
}

// Help and version take effect even when bad arguments stand before or after them. "-h" counts as
// help when it stands last or an option follows it; followed by a plain value it is a usage error,
// as a later test shows. A "--help" that is the value of --send stays a value.
TEST(OptionsTest, HelpAndVersionWinWherever) {
    const std::vector<std::string_view> help = {"--bogus", "-p", "nonsense", "--help"};
    const std::vector<std::string_view> shortHelp = {"-p", "nonsense", "-h", "--bogus"};
    const std::vector<std::string_view> helpAlone = {"-h"};
    const std::vector<std::string_view> version = {"--version", "stray"};
    // Wrapping the expected value in ParseResult makes the comparison cover which alternative is
    // held, so a UsageError cannot pass for help.
    EXPECT_EQ(parseOptions(help), ParseResult{ShowHelp{}});
    EXPECT_EQ(parseOptions(shortHelp), ParseResult{ShowHelp{}});
    EXPECT_EQ(parseOptions(helpAlone), ParseResult{ShowHelp{}});
    EXPECT_EQ(parseOptions(version), ParseResult{ShowVersion{}});
    EXPECT_EQ(versionText(), "hubrik-cli " + std::string(build::kVersion));
}

// The full message is compared because it repeats the host that was typed in both new spellings:
// "-h ::1" is answered with "-H ::1" and "--host ::1". A missing host is reported under the
// spelling the user chose, -H or --host.
TEST(OptionsTest, TheOldShortHostIsRefusedNamingTheNewOne) {
    // -h was the host until it became help, as in the other tools: a script that still gives
    // "-h HOST" must stop with a usage error, not print the help and exit 0.
    struct Case {
        std::vector<std::string_view> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-h", "lobby.example"},
         "-h is help now; give the host as -H lobby.example or --host lobby.example"},
        {{"--name", "Dee", "-h", "::1", "-p", "5500"},
         "-h is help now; give the host as -H ::1 or --host ::1"},
        {{"-H"}, "option -H needs a HOST"},
        {{"--host"}, "option --host needs a HOST"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(joined(testCase.args));
        const auto result = parseOptions(testCase.args);
        // Must be fatal, since std::get on the next line throws if another alternative is held.
        ASSERT_TRUE(std::holds_alternative<UsageError>(result));
        EXPECT_EQ(std::get<UsageError>(result).message, testCase.message);
    }
}

// The search strings include the indent and the padding between columns, so realigning the table
// in the help text means changing them here too.
TEST(OptionsTest, HelpListsEveryExitStatus) {
    const auto help = helpText();
    for (const auto* line : {"  0   success", "  1   connection failure", "  2   refused",
                             "  3   timeout", "  64  usage error"}) {
        EXPECT_NE(help.find(line), std::string::npos) << line;
    }
}

// One send, an expect or a wait is enough on its own, and default options ask for none. The
// defaults must therefore stay distinguishable from a given value, even one as small as 1 ms.
TEST(OptionsTest, ScriptModeIsRequestedBySendExpectOrWait) {
    EXPECT_FALSE(Options{}.scriptRequested());
    EXPECT_TRUE(Options{.sends = {"x"}}.scriptRequested());
    EXPECT_TRUE(Options{.expect = 1}.scriptRequested());
    EXPECT_TRUE(Options{.wait = 1ms}.scriptRequested());
}

}  // namespace
}  // namespace hubrik::cli
