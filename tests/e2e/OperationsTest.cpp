// What an operator does with a running server: ask for its counters, stop it with a signal,
// and ask the program itself for help or its version.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TestClient.h"
#include "support/Waiting.h"

namespace hubrik::e2e {
namespace {

const std::string kExpectedStats =
    "Stats: clients=2 peak=2 accepted=2 refused=0 lines_in=4 lines_out=3 bytes_in=49 "
    "bytes_out=48 send_failures=0 long_lines=0 unknown_destinations=1 throttled=0";

/// A server on a free port with two handshaken clients that have exchanged a few lines.
class RunningServer {
public:
    RunningServer() : server_({"0"}) {
        const auto port = server_.port();
        EXPECT_TRUE(port);
        ann_ = std::make_unique<TestClient>("127.0.0.1", *port);
        ann_->handshake("Ann");
        EXPECT_TRUE(server_.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Ann"));
        bob_ = std::make_unique<TestClient>("127.0.0.1", *port);
        bob_->handshake("Bob");
        EXPECT_EQ(ann_->readLine(), "CC2~2~~~1~20~Bob");
        EXPECT_EQ(bob_->readLine(), "CL~0~1~~~~~1~20~Ann");
        ann_->send("SM~2~hello\nSM~9~nobody\n");
        EXPECT_EQ(bob_->readLine(), "SM~1~hello");
        EXPECT_TRUE(server_.waitForLine("(CID=1) ERROR: No client with id 9."));
        waitUntilTheSendsAreCounted();
    }
    ServerProcess& server() { return server_; }

private:
    /// A writer counts a line once its send() has returned, which may be just after the
    /// recipient has read it: ask for the counters until the lines read above are counted.
    void waitUntilTheSendsAreCounted() {
        std::size_t from = 0;
        (void)support::waitUntil(
            [&] {
                server_.signal(SIGUSR1);
                const auto stats = server_.waitForLine(
                    [](std::string_view text) { return text.starts_with("Stats: "); },
                    kPatience, from);
                if (!stats) {
                    return true;  // the tests' own check of the counters says what is wrong
                }
                from = stats->index + 1;
                return stats->text == kExpectedStats;
            },
            kPatience, std::chrono::milliseconds{20});
    }

    ServerProcess server_;
    std::unique_ptr<TestClient> ann_;
    std::unique_ptr<TestClient> bob_;
};

TEST(OperationsTest, CountersArePrintedOnRequest) {
    RunningServer running;
    const std::size_t from = running.server().lines().size();
    running.server().signal(SIGUSR1);
    EXPECT_TRUE(running.server().waitForLine(kExpectedStats, kPatience, from));
    EXPECT_FALSE(running.server().hasExited());
}

struct StopCase {
    int signal;
    const char* finalLine;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.finalLine; }

class StopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopTest, StopsWithEverythingLoggedAndAFinalLine) {
    RunningServer running;
    running.server().signal(GetParam().signal);
    ASSERT_EQ(running.server().waitForExit(), 0);
    const std::vector<std::string> lines = running.server().lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], kExpectedStats);
    EXPECT_EQ(lines.back(), GetParam().finalLine);
    // Everything the clients caused before the signal was written before the final line.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "(REFLECT) SM~1~hello"), lines.end());
    EXPECT_TRUE(running.server().errorLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(StopCase{SIGTERM, "Server stopped on SIGTERM."},
                                           StopCase{SIGINT, "Server stopped on SIGINT."},
                                           StopCase{SIGHUP, "Server stopped on SIGHUP."}));

TEST(OperationsTest, HelpAndVersionAnswerWithoutStartingTheServer) {
    ServerProcess version({"--version"});
    ASSERT_EQ(version.waitForExit(), 0);
    EXPECT_EQ(version.lines(), std::vector<std::string>{"hubrik-server 1.10.0"});

    ServerProcess help({"--help"});
    ASSERT_EQ(help.waitForExit(), 0);
    const auto lines = help.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Usage: hubrik-server [OPTIONS] [PORT]");
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line == "Hubrik Server"; }))
        << "help must not start the server";
}

}  // namespace
}  // namespace hubrik::e2e
