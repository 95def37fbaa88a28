// Descriptor exhaustion: a server that runs out of descriptors stays up, says so once per burst
// of failed accepts rather than once per retry, and takes connections again as soon as clients
// leave and give their descriptors back.
//
// The server runs under a low descriptor limit (soft and hard, as `prlimit --nofile=N:N` sets
// it), so a few dozen connections exhaust it. Connections beyond what it can accept still
// complete on the client side: the kernel holds them in the listen backlog until an accept
// succeeds.
#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ServerProcess.h"
#include "TestClient.h"

namespace hubrik::reliability {
namespace {

using e2e::ConsoleLine;
using e2e::kPatience;
using e2e::milliseconds;
using e2e::ServerProcess;
using e2e::TestClient;

constexpr int kDescriptorLimit = 40;
/// Far more connections than the limit allows, so a server that never runs out is caught.
constexpr int kMostConnections = 4 * kDescriptorLimit;
/// Accepted clients that leave to end a burst. One connection waits in the backlog when they
/// do, so the server has descriptors to spare for a newcomer once it has taken that one in.
constexpr std::size_t kLeaving = 4;
/// How long to watch for a flood of failure lines while the server is out of descriptors:
/// ten of its pauses between retries.
constexpr milliseconds kExhaustedSpell{1000};

constexpr std::string_view kConnectedPrefix = "Client connected. (CID=";
constexpr std::string_view kFailurePrefix = "ERROR: Accept failed";
constexpr std::string_view kFirstFailure = "ERROR: Accept failed: Too many open files.";
constexpr std::string_view kRepeatsSuffix = " more times: Too many open files.";

bool isFailureLine(std::string_view line) { return line.starts_with(kFailurePrefix); }

/// N from "ERROR: Accept failed N more times: <reason>.", or none for any other line.
std::optional<unsigned long> repeatsIn(std::string_view line) {
    static constexpr std::string_view kPrefix = "ERROR: Accept failed ";
    if (!line.starts_with(kPrefix) || !line.ends_with(kRepeatsSuffix)) {
        return std::nullopt;
    }
    const std::string_view number =
        line.substr(kPrefix.size(), line.size() - kPrefix.size() - kRepeatsSuffix.size());
    unsigned long value = 0;
    const auto [stop, error] =
        std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || stop != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

/// A connected client and the id the console gave it (empty while it waits in the backlog).
struct Member {
    std::unique_ptr<TestClient> client;
    std::string id;
};

class DescriptorExhaustionTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--nofile=" + std::to_string(kDescriptorLimit), "0"});
        const auto bound = server_->port();
        ASSERT_TRUE(bound) << "the server printed no listening line";
        port_ = *bound;
    }

    void TearDown() override {
        EXPECT_FALSE(server_->hasExited()) << "the server ended during the test";
        const auto errors = server_->errorLines();
        EXPECT_TRUE(errors.empty()) << "the server wrote to standard error: " << errors.front();
    }

    ServerProcess& server() { return *server_; }

    std::unique_ptr<TestClient> open() {
        auto client = std::make_unique<TestClient>("127.0.0.1", port_);
        EXPECT_TRUE(client->connected()) << client->error();
        return client;
    }

    /// The next "Client connected." line, whose id it returns; clients are connected one at a
    /// time, so it belongs to the latest one.
    std::string expectConnectedLine() {
        const auto line = server_->waitForLine(
            [](std::string_view text) { return text.starts_with(kConnectedPrefix); }, kPatience,
            nextConnected_);
        if (!line) {
            ADD_FAILURE() << "no \"Client connected.\" line";
            return {};
        }
        nextConnected_ = line->index + 1;
        const std::string_view rest = std::string_view(line->text).substr(kConnectedPrefix.size());
        return std::string(rest.substr(0, rest.find(')')));
    }

    /// Waits for the accept loop's "Socket connect..." line for the latest connection and
    /// returns its console index.
    std::size_t expectAccepted() {
        const auto line = server_->waitForLine("Socket connect...", kPatience, nextAcceptLine_);
        if (!line) {
            ADD_FAILURE() << "no \"Socket connect...\" line";
            return nextAcceptLine_;
        }
        nextAcceptLine_ = line->index + 1;
        return line->index;
    }

    /// Connects clients one at a time until the server reports that it cannot accept one.
    /// The accepted ones join `members_`; the one the server could not take is returned, and
    /// the console index of the failure line goes to `failureIndex`. The accept loop prints
    /// "Socket connect..." or the failure line itself, in the order it accepts or fails, so its
    /// lines, unlike the handlers' lines, say which connection failed.
    std::unique_ptr<TestClient> exhaust(std::size_t& failureIndex) {
        for (int attempt = 0; attempt < kMostConnections; ++attempt) {
            auto client = open();
            const auto line = server_->waitForLine(
                [](std::string_view text) {
                    return text == "Socket connect..." || isFailureLine(text);
                },
                kPatience, nextAcceptLine_);
            if (!line) {
                ADD_FAILURE() << "the server neither took connection " << attempt
                              << " nor said why";
                return nullptr;
            }
            nextAcceptLine_ = line->index + 1;
            if (isFailureLine(line->text)) {
                EXPECT_EQ(line->text, kFirstFailure);
                failureIndex = line->index;
                return client;
            }
            members_.push_back(Member{std::move(client), expectConnectedLine()});
        }
        ADD_FAILURE() << "the server took " << kMostConnections
                      << " connections under a limit of " << kDescriptorLimit << " descriptors";
        return nullptr;
    }

    /// Joins `client` to the session and expects its client list, which the registered others
    /// guarantee. Farewells of clients that left meanwhile may come first.
    static void expectJoins(TestClient& client, const std::string& name) {
        client.handshake(name);
        for (int skipped = 0; skipped < 4 * kDescriptorLimit; ++skipped) {
            const std::string line = client.readLine();
            if (line.starts_with("CL~0~") || line.starts_with("<")) {
                EXPECT_TRUE(line.starts_with("CL~0~")) << name << " got " << line;
                return;
            }
        }
        ADD_FAILURE() << name << " got no client list";
    }

    /// The witness sends itself a line and must get it back: the server still serves the
    /// clients it has. Lines about others' comings and goings may come first.
    void expectServed(Member& witness) {
        const std::string echo = "SYNC~" + witness.id + "~" + std::to_string(++syncs_);
        witness.client->send(echo + "\n");
        for (int skipped = 0; skipped < 4 * kDescriptorLimit; ++skipped) {
            const std::string line = witness.client->readLine();
            if (line == echo || line.starts_with("<")) {
                EXPECT_EQ(line, echo);
                return;
            }
        }
        ADD_FAILURE() << "the witness's own line never came back";
    }

    std::vector<Member> members_;

private:
    std::unique_ptr<ServerProcess> server_;
    std::uint16_t port_ = 0;
    std::size_t nextConnected_ = 0;   ///< where to look for the next "Client connected." line
    std::size_t nextAcceptLine_ = 0;  ///< where to look for the accept loop's next line
    int syncs_ = 0;
};

TEST_F(DescriptorExhaustionTest, StaysUpLogsEachBurstBrieflyAndAcceptsAgainWhenClientsLeave) {
    // The first client joins properly and watches over the server's service throughout; the
    // others connect and stay silent, each holding one of the server's descriptors.
    auto witness = open();
    (void)expectAccepted();
    members_.push_back(Member{std::move(witness), expectConnectedLine()});
    members_.front().client->handshake("Witness");
    expectServed(members_.front());

    constexpr int kBursts = 2;
    for (int burst = 1; burst <= kBursts; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        std::size_t failureIndex = 0;
        std::unique_ptr<TestClient> waiting = exhaust(failureIndex);
        ASSERT_TRUE(waiting);
        ASSERT_GT(members_.size(), kLeaving + 1);

        // The server retries about ten times a second while it is out of descriptors; none of
        // those retries may add a line, and the clients it has are still served.
        EXPECT_FALSE(server().waitForLine(isFailureLine, kExhaustedSpell, failureIndex + 1))
            << "a second failure line within one burst";
        expectServed(members_.front());

        // Some clients leave. The first descriptor they give back takes the waiting connection
        // in, and the retries are summed up in one line.
        std::vector<std::string> leavers;
        for (std::size_t i = 0; i < kLeaving; ++i) {
            members_.back().client->close();
            leavers.push_back(members_.back().id);
            members_.pop_back();
        }
        const auto summary = server().waitForLine(isFailureLine, kPatience, failureIndex + 1);
        ASSERT_TRUE(summary) << "no line summing up the failed retries";
        const auto repeats = repeatsIn(summary->text);
        ASSERT_TRUE(repeats) << summary->text;
        EXPECT_GE(*repeats, 1U) << "the server did not retry while out of descriptors";
        (void)expectAccepted();
        const std::string waitingId = expectConnectedLine();
        expectJoins(*waiting, "Waited" + std::to_string(burst));
        members_.push_back(Member{std::move(waiting), waitingId});

        // Once the leavers' handlers have closed their connections, a newcomer gets in too.
        // (Connecting it earlier could find the server out of descriptors again: a new burst.)
        for (const std::string& id : leavers) {
            EXPECT_TRUE(server().waitForLine("(CID=" + id + ") CommHandler Exiting."))
                << "client " << id << " left but its handler did not end";
        }
        auto newcomer = open();
        const std::size_t burstEnd = expectAccepted();
        const std::string newcomerId = expectConnectedLine();
        expectJoins(*newcomer, "Newcomer" + std::to_string(burst));
        members_.push_back(Member{std::move(newcomer), newcomerId});
        expectServed(members_.front());

        // Accept takes a descriptor before it looks for a connection, so the server is "out of
        // descriptors" whenever it holds its last one, even with nobody waiting. Taking the
        // waiting connection in with the first descriptor given back can therefore start a
        // second, short run of failures before the other leavers' descriptors come back: one
        // more line and its summary. Anything beyond that is one line per retry or worse.
        const auto lines = server().lines();
        std::vector<std::string> failureLines;
        for (std::size_t i = failureIndex; i <= burstEnd && i < lines.size(); ++i) {
            if (isFailureLine(lines[i])) {
                EXPECT_TRUE(lines[i] == kFirstFailure || repeatsIn(lines[i])) << lines[i];
                failureLines.push_back(lines[i]);
            }
        }
        EXPECT_LE(failureLines.size(), 4U)
            << "failure lines for one burst: " << ::testing::PrintToString(failureLines);
    }
}

}  // namespace
}  // namespace hubrik::reliability
