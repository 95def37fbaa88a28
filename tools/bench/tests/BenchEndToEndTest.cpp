// hubrik-bench against the real server, both as child processes talking over loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace hubrik::bench {
namespace {

using std::chrono::milliseconds;
using testing::ChildProcess;

// Generous: sanitizer builds on a shared machine are many times slower than a plain build.
constexpr milliseconds kPatience{60000};

class BenchEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{HUBRIK_SERVER_PATH, "0"});
        const auto line = server_->waitForLine("Listening on port ", kPatience);
        ASSERT_TRUE(line) << "the server did not say where it listens";
        const std::string_view digits = std::string_view(*line).substr(18);
        std::from_chars(digits.data(), digits.data() + digits.size(), port_);
        // A log line per message: the console must never fill up and stall the server.
        server_->discardOutput();
    }
    static void TearDownTestSuite() { server_.reset(); }

    static std::pair<int, std::string> runBench(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {HUBRIK_BENCH_PATH, "--port", std::to_string(port_),
                                             "--json", "--timeout", "50"});
        ChildProcess bench(arguments);
        const auto outcome = bench.waitForExit(kPatience);
        if (!outcome) {
            ADD_FAILURE() << "hubrik-bench did not finish";
            return {-1, ""};
        }
        return *outcome;
    }

    static inline std::unique_ptr<ChildProcess> server_;
    static inline unsigned port_ = 0;
};

class BenchScenarioTest : public BenchEndToEndTest,
                          public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(BenchScenarioTest, EveryMessageArrivesOnceAndInOrder) {
    ASSERT_NE(port_, 0u);
    const auto [status, output] = runBench(GetParam());
    EXPECT_EQ(status, 0) << output;
    for (const std::string field : {"\"lost\":0,", "\"out_of_order\":0,", "\"malformed\":0,",
                                    "\"ok\":true", "\"error\":\"\""}) {
        EXPECT_NE(output.find(field), std::string::npos) << field << " in " << output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BenchScenarioTest,
    ::testing::Values(
        std::vector<std::string>{"--mode", "fan-out", "--clients", "6", "--publishers", "2",
                                 "--messages", "300", "--window", "16"},
        std::vector<std::string>{"--mode", "pairs", "--clients", "6", "--messages", "300",
                                 "--lowat", "512"},
        std::vector<std::string>{"--mode", "idle", "--clients", "8"}));

TEST_F(BenchEndToEndTest, AServerThatNeverAnswersFailsTheRunWithinItsTimeout) {
    // Listening but never accepting: connections complete, handshakes get no reply.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);

    ChildProcess bench({HUBRIK_BENCH_PATH, "--port", std::to_string(ntohs(address.sin_port)),
                        "--clients", "2", "--publishers", "1", "--timeout", "1", "--csv"});
    const auto outcome = bench.waitForExit(kPatience);
    ::close(silent);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, 1);
    EXPECT_NE(outcome->second.find("timed out connecting"), std::string::npos) << outcome->second;
}

}  // namespace
}  // namespace hubrik::bench
