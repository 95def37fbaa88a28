// hubrik-bench against the real server, both as child processes talking over loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/UsageCase.h"

namespace hubrik::bench {
namespace {

using std::chrono::milliseconds;
using support::ChildProcess;
using support::Clock;
using support::UsageCase;

// Generous: sanitizer builds on a shared machine are many times slower than a plain build.
constexpr milliseconds kPatience{60000};

// Holds one server for a whole suite, since starting one per test would be slow; runBench then
// starts a fresh generator against it for each call.
class BenchEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A log line per message: the console is read but not kept.
        server_ = std::make_unique<ChildProcess>(ChildProcess::Options{
            {HUBRIK_SERVER_PATH, "0"}, ChildProcess::Input::kNothing, false,
            [](support::Stream, std::string_view line) {
                // Lines that name no port leave port_ as it is, so log lines printed later do not
                // reset it.
                if (const auto port = support::listeningPort(line)) {
                    port_ = *port;
                }
            }});
        ASSERT_TRUE(server_->waitUntil([] { return port_ != 0; }, Clock::now() + kPatience))
            << "the server did not say where it listens";
    }
    static void TearDownTestSuite() {
        server_.reset();
        // Every suite of this fixture starts a server of its own: the next one must wait for
        // its port, not run against the port of this one, now closed.
        port_ = 0;
    }

    // Puts the program and the common options in front of the test's own arguments and returns the
    // exit status with everything printed. The generator's timeout of 50 s is shorter than the 60
    // s of kPatience, so a stuck run can still report its own error before the test gives up on
    // it.
    static std::pair<int, std::string> runBench(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {HUBRIK_BENCH_PATH, "--port", std::to_string(port_),
                                             "--json", "--timeout", "50"});
        ChildProcess bench(std::move(arguments));
        const auto status = bench.waitForExit(kPatience);
        // The ASSERT macros need a function returning void, so the failure is recorded here and
        // the caller gets -1, a status that no exit code equals.
        if (!status) {
            ADD_FAILURE() << "hubrik-bench did not finish";
            return {-1, ""};
        }
        return {*status, bench.out()};
    }

    static inline std::unique_ptr<ChildProcess> server_;
    // 0 means that the server has not named its port yet; SetUpTestSuite waits for it to change.
    static inline unsigned port_ = 0;
};

class BenchScenarioTest : public BenchEndToEndTest,
                          public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(BenchScenarioTest, EveryMessageArrivesOnceAndInOrder) {
    // Without a port the generator would be started with --port 0, and its errors would hide the
    // real cause.
    ASSERT_NE(port_, 0u);
    const auto [status, output] = runBench(GetParam());
    EXPECT_EQ(status, 0) << output;
    // The JSON is searched as text, not parsed. The error field is matched with its closing quote,
    // so a message of any length fails the check. These fields are expected in all modes, also in
    // those that are run here without --messages.
    for (const std::string field : {"\"lost\":0,", "\"out_of_order\":0,", "\"malformed\":0,",
                                    "\"ok\":true", "\"error\":\"\""}) {
        EXPECT_NE(output.find(field), std::string::npos) << field << " in " << output;
    }
}

// With 300 messages and a window of 16, the fan-out publishers cannot send everything before
// deliveries open the window again. Each storm row has an --in-flight value below its client
// count, down to 1 for both 2 and 40 clients.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, BenchScenarioTest,
    ::testing::Values(
        std::vector<std::string>{"--mode", "fan-out", "--clients", "6", "--publishers", "2",
                                 "--messages", "300", "--window", "16"},
        std::vector<std::string>{"--mode", "pairs", "--clients", "6", "--messages", "300",
                                 "--lowat", "512"},
        std::vector<std::string>{"--mode", "idle", "--clients", "8"},
        std::vector<std::string>{"--mode", "storm", "--clients", "120", "--in-flight", "64"},
        std::vector<std::string>{"--mode", "storm", "--clients", "2", "--in-flight", "1"},
        std::vector<std::string>{"--mode", "storm", "--clients", "40", "--in-flight", "1"}));

/// The command line alone, before any connection.
class BenchUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(BenchUsageTest, OneLineNamingTheFaultAndItsStatus) {
    support::expectUsageOutcome(HUBRIK_BENCH_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, BenchUsageTest,
    ::testing::Values(
        UsageCase{"Help", {"--clients", "0", "-h"}, 0, "Usage: hubrik-bench [options]\n", ""},
        UsageCase{"Version", {"--version"}, 0, "hubrik-bench ", ""},
        UsageCase{"UnknownOption",
                  {"--bogus", "1"},
                  64,
                  "",
                  "hubrik-bench: unknown option '--bogus' (see --help)\n"},
        UsageCase{"ValueMissing",
                  {"--mode"},
                  64,
                  "",
                  "hubrik-bench: option --mode needs a value (see --help)\n"},
        UsageCase{"InFlightBelowRange",
                  {"--mode", "storm", "--in-flight", "0"},
                  64,
                  "",
                  "hubrik-bench: --in-flight: invalid value '0' (see --help)\n"},
        UsageCase{"StormAboveItsClients",
                  {"--mode", "storm", "--clients", "30001"},
                  64,
                  "",
                  "hubrik-bench: storm allows at most 30000 clients (see --help)\n"},
        UsageCase{"NotLoopback",
                  {"--host", "10.0.0.1"},
                  64,
                  "",
                  "hubrik-bench: --host: only the loopback addresses 127.0.0.1 and ::1 are "
                  "allowed (see --help)\n"},
        UsageCase{"ControlBytesStayOnOneLine",
                  {"--rate", "1\r\n"},
                  64,
                  "",
                  "hubrik-bench: --rate: invalid value '1\\x0d\\x0a' (see --help)\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(BenchEndToEndTest, AServerThatNeverAnswersFailsTheRunWithinItsTimeout) {
    // Listening but never accepting: connections complete, handshakes get no reply.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    // The backlog of 16 exceeds the 2 clients, so the kernel completes both connections although
    // accept is not called.
    ASSERT_EQ(::listen(silent, 16), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

    ChildProcess bench(std::vector<std::string>{
        HUBRIK_BENCH_PATH, "--port", std::to_string(ntohs(address.sin_port)), "--clients", "2",
        "--publishers", "1", "--timeout", "1", "--csv"});
    const auto status = bench.waitForExit(kPatience);
    ::close(silent);
    // Fatal, because the next line reads the value; the socket is closed before it, so a failure
    // here does not leak it.
    ASSERT_TRUE(status);
    // 1 is the status of a failed run; a rejected command line would give 2.
    EXPECT_EQ(*status, 1);
    EXPECT_NE(bench.out().find("timed out connecting"), std::string::npos) << bench.out();
}

}  // namespace
}  // namespace hubrik::bench
