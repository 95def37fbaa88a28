// Admission control: the handshake deadline, the client and per-address limits, the caps on
// connections still waiting for their handshake, and the line rate, each on a server started
// with its options.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerTest.h"
#include "support/Waiting.h"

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
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the trickler's pace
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
    // The clock is what is tested: most of the 1 s deadline goes by before the handshake.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ann.handshake("Ann");
    expectNothingQueued(ann);
    // Quiet well past the deadline: a client that has introduced itself may idle. Nothing
    // to wait for: the test is that nothing happens in this time.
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

/// The next line `client` gets that satisfies `wanted`, passing over others; none when the
/// stream ends or nothing fits within `timeout`.
std::optional<std::string> nextMatching(TestClient& client, bool (*wanted)(std::string_view),
                                        milliseconds timeout = kPatience) {
    const auto deadline = support::deadlineAfter(timeout);
    while (Clock::now() < deadline) {
        auto line = client.tryReadLine(duration_cast<milliseconds>(deadline - Clock::now()) +
                                       milliseconds(1));
        if (!line || wanted(*line)) {
            return line;
        }
    }
    return std::nullopt;
}

bool isClientList(std::string_view line) { return line.starts_with("CL~0~"); }

class WaitingCapTest : public ServerTest {
protected:
    static constexpr int kMaxClients = 4;
    static constexpr int kMaxWaiting = 12;
    static constexpr int kPerAddress = 2;
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--max-clients",
                std::to_string(kMaxClients),
                "--max-waiting=" + std::to_string(kMaxWaiting),
                "--max-waiting-per-address",
                std::to_string(kPerAddress),
                "0"};
    }

    /// Connects from `address` (another host of 127/8) and leaves the connection silent.
    TestClient& silentFrom(const std::string& address) {
        TestClient::Options from;
        from.sourceAddress = address;
        return connect("127.0.0.1", from);
    }

    /// Connects, introduces itself and expects the client list, which names the silent
    /// connections too. Returns the player, or none when it was turned away.
    TestClient* player(std::string_view name) {
        TestClient& newcomer = connect();
        newcomer.handshake(name);
        return nextMatching(newcomer, isClientList) ? &newcomer : nullptr;
    }
};

TEST_F(WaitingCapTest, SilentConnectionsFillOnlyPlacesOfTheirOwnAndEveryPlayerGetsIn) {
    // Five hosts hold as many silent connections as they may, and are refused beyond that.
    for (int host = 2; host <= 6; ++host) {
        const std::string address = "127.0.0." + std::to_string(host);
        for (int i = 0; i < kPerAddress; ++i) {
            (void)silentFrom(address);
        }
        const std::size_t before = server().lineCount();
        auto extra = connectRaw(port(), address);
        EXPECT_TRUE(extra->expectClosed());
        expectConsoleLine("Connection refused: too many waiting connections from " + address +
                              ".",
                          before);
    }
    // Ten silent connections in a client limit of four: players come and go all the same.
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        TestClient* const visitor = player("Visitor");
        ASSERT_NE(visitor, nullptr) << "round " << round;
        visitor->send("CD~0~bye\n");
        EXPECT_TRUE(visitor->expectClosed());
        expectConsoleLine(tagged(visitor->id(), "CommHandler Exiting."));
    }
    // ...and fill the client limit, which then turns the next one away before it waits.
    std::vector<TestClient*> stayers;
    for (int i = 0; i < kMaxClients; ++i) {
        stayers.push_back(player("Stayer"));
        ASSERT_NE(stayers.back(), nullptr) << i;
    }
    std::size_t before = server().lineCount();
    EXPECT_TRUE(connectRaw(port(), "127.0.0.7")->expectClosed());
    expectConsoleLine("Connection refused: client limit " + std::to_string(kMaxClients) +
                          " reached.",
                      before);
    stayers.back()->send("CD~0~bye\n");
    expectConsoleLine(tagged(stayers.back()->id(), "CommHandler Exiting."));

    // The waiting places are shared: another host fills them, and the next is refused.
    for (int i = 0; i < kPerAddress; ++i) {
        (void)silentFrom("127.0.0.7");
    }
    before = server().lineCount();
    EXPECT_TRUE(connectRaw(port(), "127.0.0.8")->expectClosed());
    expectConsoleLine("Connection refused: waiting limit " + std::to_string(kMaxWaiting) +
                          " reached.",
                      before);
    EXPECT_NE(requestStats(server()).find(" refused=7 "), std::string::npos);
}

class LastClientPlaceTest : public ServerTest {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--max-clients=2", "--max-waiting=4", "0"};
    }
};

TEST_F(LastClientPlaceTest, OfTwoHandshakesForTheLastPlaceOneIsServedTheOtherNeverAnnounced) {
    TestClient& ann = join("Ann");
    // Both wait: waiting connections do not take the clients' places.
    std::array<TestClient*, 2> rivals{&connect(), &connect()};
    for (TestClient* rival : rivals) {
        rival->handshake("Rival");
    }
    std::vector<TestClient*> served;
    std::vector<TestClient*> refused;
    for (TestClient* rival : rivals) {
        (nextMatching(*rival, isClientList) ? served : refused).push_back(rival);
    }
    ASSERT_EQ(served.size(), 1U);
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_TRUE(refused[0]->gone());
    EXPECT_EQ(ann.readLine(), "CC2~" + served[0]->id() + "~~~1~20~Rival");
    expectConsoleLine(tagged(refused[0]->id(), "CommHandler Exiting."));
    EXPECT_EQ(handlerLines(refused[0]->id()),
              (std::vector<std::string>{
                  "Client connected. (CID=" + refused[0]->id() + ")",
                  tagged(refused[0]->id(), "Connection refused: client limit 2 reached."),
                  tagged(refused[0]->id(), "CommHandler Exiting.")}));
    // Never announced, so no departure either.
    ann.expectNothing();
    EXPECT_NE(requestStats(server()).find(" refused=1 "), std::string::npos);
}

class ReconnectingFlooderTest : public ServerTest {
protected:
    static constexpr int kRate = 10;
    static constexpr int kPerAddress = 4;
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--line-rate", std::to_string(kRate), "--max-per-address",
                std::to_string(kPerAddress), "0"};
    }
};

TEST_F(ReconnectingFlooderTest, ReconnectingAfterEveryBurstBuysNoMoreThanTheAddressesRate) {
    TestClient& reader = join("Reader");
    // Each connection introduces itself and sends the rest of a burst, then closes at once;
    // each of the address's four places reconnects 10 ms later, refused or not.
    std::string burst = "CC2~0~1~20~Flooder\n";
    for (int i = 1; i < kRate; ++i) {
        burst += "SM~" + reader.id() + "~flood\n";
    }
    constexpr auto kWindow = std::chrono::seconds(3);
    const auto start = Clock::now();
    std::array<Clock::time_point, kPerAddress> nextTry{};
    int relayed = 0;
    int connections = 0;
    while (Clock::now() < start + kWindow) {
        for (Clock::time_point& next : nextTry) {
            if (Clock::now() < next) {
                continue;
            }
            TestClient::Options from;
            from.sourceAddress = "127.0.0.2";
            TestClient flooder("127.0.0.1", port(), from);
            if (flooder.connected() && flooder.trySend(burst, milliseconds(100))) {
                ++connections;
            }
            next = Clock::now() + milliseconds(10);
        }
        while (const auto line = reader.tryReadLine(milliseconds(1))) {
            relayed += line->starts_with("SM~") ? 1 : 0;
        }
    }
    // Four connections staying connected: a burst each, then the rate each.
    const int allowed =
        kPerAddress * kRate * static_cast<int>(kWindow / std::chrono::seconds(1) + 1);
    EXPECT_LE(relayed, allowed + allowed / 10) << connections << " connections";
    EXPECT_GE(relayed, kRate) << "the flood did not flow at all";

    // Someone else is not charged for it: a newcomer's first burst passes at once.
    auto polite = connectRaw(port(), "127.0.0.3");
    std::string lines = "CC2~0~1~20~Polite\n";
    for (int i = 1; i < kRate; ++i) {
        lines += "SM~" + reader.id() + "~polite\n";
    }
    const auto sent = Clock::now();
    polite->send(lines);
    for (int i = 1; i < kRate; ++i) {
        ASSERT_TRUE(nextMatching(reader, [](std::string_view line) {
            return line.ends_with("~polite");
        })) << i;
    }
    // One empty bucket would take most of a second for these.
    EXPECT_LT(Clock::now() - sent, milliseconds(600));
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
