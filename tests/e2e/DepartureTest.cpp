// How clients leave: with a disconnect line, by closing or resetting, with the old handshake
// line; what the others are told, what the console shows, and who is listed afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ServerTest.h"

namespace hubrik::e2e {
namespace {

struct LeaveCase {
    const char* name;
    std::function<void(TestClient&)> leave;
    const char* farewell;  ///< what the others get, or nullptr when they are not told
    bool failurePath;      ///< whether the handler ends through its failure path
};

void PrintTo(const LeaveCase& c, std::ostream* out) { *out << c.name; }

class DepartureTest : public ServerTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(DepartureTest, OthersAreToldAsTheProtocolSaysAndTheClientIsNoLongerListed) {
    const LeaveCase& c = GetParam();
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    TestClient& cy = join("Cy");

    c.leave(bob);
    if (c.farewell != nullptr) {
        EXPECT_EQ(ann.readLine(), c.farewell);
        EXPECT_EQ(cy.readLine(), c.farewell);
    }
    const std::size_t exit = expectConsoleLine("(CID=2) CommHandler Exiting.");
    if (!bob.gone()) {
        bob.expectClosed();
    }
    std::vector<std::string> expected{"Client connected. (CID=2)"};
    if (c.failurePath) {
        expected.push_back("(CID=2) CommHandler Exception. Client disconnected.");
        // The farewell goes out between the exception and the exit line.
        const std::size_t exception =
            expectConsoleLine("(CID=2) CommHandler Exception. Client disconnected.");
        const std::size_t first = expectConsoleLine("(REFLECT) CD~2~Bye.", exception);
        const std::size_t second = expectConsoleLine("(REFLECT) CD~2~Bye.", first + 1);
        EXPECT_LT(second, exit);
    }
    expected.push_back("(CID=2) CommHandler Exiting.");
    EXPECT_EQ(handlerLines("2"), expected);

    // Told once only, and gone from the list a newcomer gets.
    expectNothingQueued(ann);
    expectNothingQueued(cy);
    TestClient& dee = connect();
    dee.handshake("Dee");
    EXPECT_EQ(ann.readLine(), "CC2~4~~~1~20~Dee");
    EXPECT_EQ(cy.readLine(), "CC2~4~~~1~20~Dee");
    EXPECT_EQ(dee.readLine(), "CL~0~1~~~~~1~20~Ann|3~~~~~1~20~Cy");
}

INSTANTIATE_TEST_SUITE_P(
    DepartureTest, DepartureTest,
    ::testing::Values(
        LeaveCase{"DisconnectLineIgnoresDestination",
                  [](TestClient& c) { c.send("CD~5~bye\n"); }, "CD~2~bye", false},
        LeaveCase{"DisconnectLineWithEmptyBody", [](TestClient& c) { c.send("CD~0~\n"); },
                  "CD~2~", false},
        LeaveCase{"Close", [](TestClient& c) { c.close(); }, "CD~2~Bye.", true},
        LeaveCase{"HalfClose", [](TestClient& c) { c.shutdownSending(); }, "CD~2~Bye.", true},
        LeaveCase{"Reset", [](TestClient& c) { c.reset(); }, "CD~2~Bye.", true},
        LeaveCase{"OldHandshakeLine", [](TestClient& c) { c.send("CC~0~\n"); }, nullptr,
                  false}),
    CaseName());

using DepartureOrderTest = ServerTest;

TEST_F(DepartureOrderTest, LastLineWithoutTerminatorIsDeliveredBeforeTheFarewell) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    TestClient& cy = join("Cy");
    bob.send("SM~1~tail");
    bob.shutdownSending();
    EXPECT_EQ(ann.readLine(), "SM~2~tail");
    EXPECT_EQ(ann.readLine(), "CD~2~Bye.");
    EXPECT_EQ(cy.readLine(), "CD~2~Bye.");
    bob.expectClosed();
}

TEST_F(DepartureOrderTest, ClientThatNeverJoinedIsStillSaidGoodbyeToWhenItDrops) {
    TestClient& ann = join("Ann");
    TestClient& silent = connect();
    silent.close();
    EXPECT_EQ(ann.readLine(), "CD~2~Bye.");
}

TEST_F(DepartureOrderTest, EveryHandlerIsFramedByItsConnectAndExitLines) {
    TestClient& ann = join("Ann");
    TestClient& refused = connect();
    refused.send("CC2~0~1~19~Old\n");
    TestClient& badFirst = connect();
    badFirst.send("hello\n");
    TestClient& oldStyle = connect();
    oldStyle.send("CC~0~x\n");
    TestClient& leaver = connect();
    leaver.send("CC2~0~1~20~Lee\nCD~0~bye\n");
    TestClient& dropper = connect();
    dropper.send("CC2~0~1~20~Dee\n");
    dropper.close();
    ann.send("CD~0~bye\n");

    for (int id = 1; id <= 6; ++id) {
        expectConsoleLine(tagged(std::to_string(id), "CommHandler Exiting."));
    }
    expectHandlersFramed(server().lines(), /*allExited=*/true);
}

TEST_F(DepartureOrderTest, ClientsLeavingTogetherLogNothingAfterTheirExitLines) {
    constexpr int kClients = 20;
    std::vector<TestClient*> clients;
    for (int i = 1; i <= kClients; ++i) {
        clients.push_back(&join("P" + std::to_string(i)));
    }
    // Each farewell is broadcast to the others while they are leaving too, and while
    // their last broadcasts are still on their way.
    std::string lastWords;
    for (int i = 0; i < 20; ++i) {
        lastWords += "GM~0~" + std::to_string(i) + "\n";
    }
    for (TestClient* client : clients) {
        client->send(lastWords);
    }
    for (TestClient* client : clients) {
        client->close();
    }
    for (int id = 1; id <= kClients; ++id) {
        expectConsoleLine(tagged(std::to_string(id), "CommHandler Exiting."));
    }
    expectHandlersFramed(server().lines(), /*allExited=*/true);
}

}  // namespace
}  // namespace hubrik::e2e
