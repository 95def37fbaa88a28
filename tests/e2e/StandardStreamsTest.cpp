// The server's standard streams as an operator may leave them: closed at start, or a console
// pipe nobody reads when the server is told to stop.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TestClient.h"

namespace hubrik::e2e {
namespace {

using Output = support::ChildProcess::Output;
using std::chrono::seconds;

TEST(StandardStreamsTest, ClosedAtStartTheyNeverBecomeAClientsConnection) {
    ServerProcess server({"0"}, Output::kClosed);
    const auto port = server.port();
    ASSERT_TRUE(port);
    // The listener and the first clients take the lowest free descriptors: left closed, 0, 1
    // and 2 would be theirs, and the console log would go to one of these clients.
    TestClient ann("127.0.0.1", *port);
    ann.handshake("Ann");
    ann.send("SM~1~ready\n");  // to itself: its handshake is through once this is back
    EXPECT_EQ(ann.readLine(), "SM~1~ready");
    TestClient bob("127.0.0.1", *port);
    bob.handshake("Bob");
    EXPECT_EQ(ann.readLine(), "CC2~2~~~1~20~Bob");
    EXPECT_EQ(bob.readLine(), "CL~0~1~~~~~1~20~Ann");
    TestClient cy("127.0.0.1", *port);
    cy.handshake("Cy");
    EXPECT_EQ(ann.readLine(), "CC2~3~~~1~20~Cy");
    EXPECT_EQ(bob.readLine(), "CC2~3~~~1~20~Cy");
    EXPECT_EQ(cy.readLine(), "CL~0~1~~~~~1~20~Ann|2~~~~~1~20~Bob");
    ann.send("SM~0~hello\n");
    EXPECT_EQ(bob.readLine(), "SM~1~hello");
    EXPECT_EQ(cy.readLine(), "SM~1~hello");
    // Nothing but the protocol reached any of them: no banner, no traffic lines.
    for (TestClient* client : {&ann, &bob, &cy}) {
        EXPECT_EQ(client->tryReadLine(kQuietSpell), std::nullopt);
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

TEST(StandardStreamsTest, StopWithAStalledConsoleEndsWithinTheLimitAndSaysSo) {
    ServerProcess server({"0"}, Output::kStalled);
    const auto port = server.port();
    ASSERT_TRUE(port);
    TestClient ann("127.0.0.1", *port);
    ann.handshake("Ann");
    ann.send("SM~1~ready\n");
    EXPECT_EQ(ann.readLine(), "SM~1~ready");
    TestClient bob("127.0.0.1", *port);
    bob.handshake("Bob");
    EXPECT_EQ(ann.readLine(), "CC2~2~~~1~20~Bob");
    EXPECT_EQ(bob.readLine(), "CL~0~1~~~~~1~20~Ann");
    // Each relayed line is logged on its way in and on its way out: far more console text
    // than the pipe holds, and all of it printed before Bob reads the last line.
    const std::string body(200, 'x');
    constexpr int kLines = 1000;
    std::string burst;
    for (int n = 0; n < kLines; ++n) {
        burst += "SM~2~" + std::to_string(n) + body + "\n";
    }
    ann.send(burst);
    for (int n = 0; n < kLines; ++n) {
        ASSERT_EQ(bob.readLine(), "SM~1~" + std::to_string(n) + body);
    }

    const auto signalled = Clock::now();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(kPatience), 0);
    const auto took = Clock::now() - signalled;
    // It waits out the whole limit for the console, and then not much more.
    EXPECT_GE(took, seconds{3});
    EXPECT_LT(took, seconds{6});
    const std::vector<std::string> errors = server.errorLines();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(),
              "ERROR: Stopped with console lines left unwritten: standard output did not take "
              "them in time.");
}

}  // namespace
}  // namespace hubrik::e2e
