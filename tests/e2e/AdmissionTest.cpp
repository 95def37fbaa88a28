// Admission control: the handshake deadline, the client and per-address limits, and the line
// rate, each on a server started with its option.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerTest.h"

namespace hubrik::e2e {
namespace {

using std::chrono::duration_cast;

/// The "Stats:" line the server prints on SIGUSR1, once it has printed it.
std::string requestStats(ServerProcess& server) {
    const std::size_t from = server.lineCount();
    server.signal(SIGUSR1);
    const auto line = server.waitForLine(
        [](std::string_view text) { return text.starts_with("Stats: "); }, kPatience, from);
    return line ? line->text : "<no Stats line>";
}

/// Connects without the fixture's bookkeeping: for connections the server refuses.
std::unique_ptr<TestClient> connectRaw(std::uint16_t port, const std::string& from = {}) {
    TestClient::Options options;
    options.sourceAddress = from;
    auto client = std::make_unique<TestClient>("127.0.0.1", port, options);
    EXPECT_TRUE(client->connected()) << client->error();
    return client;
}

class HandshakeDeadlineTest : public ServerTest {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--handshake-timeout=1", "0"};
    }
};

TEST_F(HandshakeDeadlineTest, SilentAndTricklingConnectionsAreClosedAndNobodyIsTold) {
    TestClient& ann = join("Ann");
    const auto start = Clock::now();
    TestClient& silent = connect();
    TestClient& trickling = connect();
    // A first line that never ends: each byte arrives well within the deadline, the line
    // does not. (On a slow machine the deadline may come before the last byte.)
    for (const char byte : std::string("CC2~0~1~20~Sl")) {
        (void)trickling.trySend(std::string(1, byte));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_TRUE(silent.expectClosed());
    EXPECT_TRUE(trickling.expectClosed());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    for (const TestClient* client : {&silent, &trickling}) {
        expectConsoleLine(tagged(client->id(), "CommHandler Exiting."));
        EXPECT_EQ(handlerLines(client->id()),
                  (std::vector<std::string>{
                      "Client connected. (CID=" + client->id() + ")",
                      tagged(client->id(), "ERROR: No handshake within 1 seconds."),
                      tagged(client->id(), "CommHandler Exiting.")}));
    }
    // Never announced, so no departure either.
    ann.expectNothing();
    EXPECT_NE(requestStats(server()).find(" refused=2 "), std::string::npos);
}

TEST_F(HandshakeDeadlineTest, AHandshakeJustInTimeIsKeptAndTheDeadlineEndsWithIt) {
    TestClient& ann = connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ann.handshake("Ann");
    expectNothingQueued(ann);
    // Quiet well past the deadline: a client that has introduced itself may idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    expectNothingQueued(ann);
    EXPECT_EQ(handlerLines(ann.id()),
              std::vector<std::string>{"Client connected. (CID=" + ann.id() + ")"})
        << "the client was ended or warned";
}

class MaxClientsTest : public ServerTest {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--max-clients", "2", "0"};
    }
};

TEST_F(MaxClientsTest, ExactlyNAreServedTheNextIsRefusedWithoutTakingAnId) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    const std::size_t before = server().lineCount();
    auto third = connectRaw(port());
    EXPECT_TRUE(third->expectClosed());
    const std::size_t refusal =
        expectConsoleLine("Connection refused: client limit 2 reached.", before);
    EXPECT_EQ(server().lines().at(refusal - 1), "Socket connect...");
    ann.expectNothing();

    bob.send("CD~0~bye\n");
    EXPECT_EQ(ann.readLine(), "CD~2~bye");
    EXPECT_TRUE(bob.expectClosed());
    expectConsoleLine(tagged(bob.id(), "CommHandler Exiting."));
    // A place is free again, and the refused connection took no id: the next one is 3.
    TestClient& carol = join("Carol");
    EXPECT_EQ(carol.id(), "3");
    EXPECT_NE(requestStats(server()).find(" refused=1 "), std::string::npos);
}

class MaxPerAddressTest : public ServerTest {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--max-per-address=2", "0"};
    }
};

TEST_F(MaxPerAddressTest, AnAddressHoldsNAnotherHostIsNotAffected) {
    (void)connect("127.0.0.1");
    TestClient& second = connect("127.0.0.1");
    const std::size_t before = server().lineCount();
    auto third = connectRaw(port());
    EXPECT_TRUE(third->expectClosed());
    // The dual-stack listener sees ::ffff:127.0.0.1; the operator reads the IPv4 address.
    expectConsoleLine("Connection refused: too many connections from 127.0.0.1.", before);

    TestClient::Options otherHost;
    otherHost.sourceAddress = "127.0.0.2";
    TestClient& elsewhere = connect("127.0.0.1", otherHost);
    elsewhere.handshake("Elsewhere");
    EXPECT_TRUE(elsewhere.readLine().starts_with("CL~0~"));

    // One of the first two leaves; its place is free once its handler has exited.
    second.close();
    expectConsoleLine(tagged(second.id(), "CommHandler Exiting."));
    TestClient& replacement = connect("127.0.0.1");
    replacement.handshake("Replacement");
    EXPECT_TRUE(replacement.readLine().starts_with("CL~0~"));
}

class LineRateTest : public ServerTest {
protected:
    static constexpr int kRate = 50;
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--line-rate", std::to_string(kRate), "0"};
    }
};

TEST_F(LineRateTest, AFloodArrivesWholeInOrderAndSlowerWhileOthersPassAtOnce) {
    constexpr int kFlood = 3 * kRate;
    TestClient& flooder = join("Flooder");
    TestClient& reader = join("Reader");
    TestClient& other = join("Other");

    std::string flood;
    for (int i = 0; i < kFlood; ++i) {
        flood += "SM~" + reader.id() + "~" + std::to_string(i) + "\n";
    }
    const auto start = Clock::now();
    flooder.send(flood);
    // Once the flood is held back, another client's line goes straight through it.
    ASSERT_EQ(reader.readLine(), "SM~" + flooder.id() + "~0");
    const auto otherSent = Clock::now();
    other.send("SM~" + reader.id() + "~other\n");

    int next = 1;
    Clock::duration otherTook{};
    bool otherSeen = false;
    while (next < kFlood || !otherSeen) {
        const std::string line = reader.readLine();
        if (line == "SM~" + other.id() + "~other") {
            otherTook = Clock::now() - otherSent;
            otherSeen = true;
            continue;
        }
        ASSERT_EQ(line, "SM~" + flooder.id() + "~" + std::to_string(next)) << "lost or reordered";
        ++next;
    }
    const auto floodTook = Clock::now() - start;
    // The burst passes at once, the rest at the rate: two seconds at least.
    EXPECT_GE(floodTook, std::chrono::milliseconds(1900));
    EXPECT_LT(otherTook, floodTook / 4)
        << "other: " << duration_cast<std::chrono::milliseconds>(otherTook).count()
        << " ms, flood: " << duration_cast<std::chrono::milliseconds>(floodTook).count()
        << " ms";
    const std::string stats = requestStats(server());
    EXPECT_EQ(stats.find(" throttled=0"), std::string::npos) << stats;
    expectNothingQueued(flooder);
}

}  // namespace
}  // namespace hubrik::e2e
