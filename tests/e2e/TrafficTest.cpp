// What the console shows of the traffic under each --log-traffic mode, and how
// --quiet-until-handshake keeps a connection out of the traffic until its handshake.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "ServerTest.h"

namespace hubrik::e2e {
namespace {

/// Joins without the fixture's echo (whose console line depends on the mode): `others` get
/// the arrival, the newcomer the list when there are others.
TestClient& enter(TestClient& newcomer, std::string_view name,
                  std::initializer_list<TestClient*> others) {
    newcomer.handshake(name);
    for (TestClient* other : others) {
        EXPECT_EQ(other->readLine(), "CC2~" + newcomer.id() + "~~~1~20~" + std::string(name));
    }
    if (others.size() > 0) {
        EXPECT_TRUE(newcomer.readLine().starts_with("CL~0~"));
    } else {
        // Alone: its echo says the handshake was handled before the next connection.
        newcomer.send("SYNC~" + newcomer.id() + "~joined\n");
        EXPECT_EQ(newcomer.readLine(), "SYNC~" + newcomer.id() + "~joined");
    }
    return newcomer;
}

struct ModeCase {
    const char* name;
    const char* mode;
    std::string sent;                   ///< by Ann (1), to Bob (2) and Cy (3)
    std::vector<std::string> consoled;  ///< the console lines it causes, in order
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class TrafficLogTest : public ServerTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--log-traffic", GetParam().mode, "0"};
    }
    TestClient& joinQuietly(std::string_view name, std::initializer_list<TestClient*> others) {
        return enter(connect(), name, others);
    }
};

TEST_P(TrafficLogTest, ConsoleShowsWhatTheModeSays) {
    TestClient& ann = joinQuietly("Ann", {});
    TestClient& bob = joinQuietly("Bob", {&ann});
    TestClient& cy = joinQuietly("Cy", {&ann, &bob});
    // Ann's lines to nobody frame what her line logs: her thread logs in order, and these
    // errors are logged under every mode.
    ann.send("SM~99~before\n");
    const std::size_t before = expectConsoleLine(tagged("1", "ERROR: No client with id 99."));
    ann.send(GetParam().sent);
    const bool toAll = GetParam().sent.starts_with("GM~0~");
    const std::string received = toAll ? "GM~1~count me" : "SM~1~hello";
    EXPECT_EQ(bob.readLine(), received);
    if (toAll) {
        EXPECT_EQ(cy.readLine(), received);
    }
    ann.send("SM~99~after\n");
    const std::size_t after =
        expectConsoleLine(tagged("1", "ERROR: No client with id 99."), before + 1);
    const auto lines = server().lines();
    ASSERT_LT(after, lines.size());
    std::vector<std::string> between(lines.begin() + static_cast<std::ptrdiff_t>(before) + 1,
                                     lines.begin() + static_cast<std::ptrdiff_t>(after));
    std::vector<std::string> expected = GetParam().consoled;
    if (std::string_view(GetParam().mode) != "none") {
        expected.push_back("(INCOMING) MsgType=SM toCID=99 Buffer=after");
    }
    EXPECT_EQ(between, expected);

    // The whole log agrees, the joins' arrivals and client lists included.
    std::size_t reflected = 0;
    for (const std::string& line : lines) {
        const bool traffic = line.starts_with("(REFLECT) ") || line.starts_with("(INCOMING) ");
        reflected += line.starts_with("(REFLECT) ") ? 1 : 0;
        if (std::string_view(GetParam().mode) == "none") {
            EXPECT_FALSE(traffic) << line;
        } else if (std::string_view(GetParam().mode) == "summary" &&
                   line.starts_with("(REFLECT) ")) {
            EXPECT_TRUE(line.ends_with(" client)") || line.ends_with(" clients)")) << line;
        }
    }
    if (std::string_view(GetParam().mode) == "summary") {
        expectConsoleLine("(REFLECT) CC2~2~~~1~20~Bob (to 1 client)");
        expectConsoleLine("(REFLECT) CL~0~1~~~~~1~20~Ann (to 1 client)");
        expectConsoleLine("(REFLECT) CC2~3~~~1~20~Cy (to 2 clients)");
        expectConsoleLine("(REFLECT) CL~0~1~~~~~1~20~Ann|2~~~~~1~20~Bob (to 1 client)");
    } else if (std::string_view(GetParam().mode) == "all") {
        // Arrivals 1+2, lists 1+1, Ann's echo, then the line.
        EXPECT_EQ(reflected, 6 + (toAll ? 2 : 1));
    }
    // Everything but the traffic stays.
    expectConsoleLine("Client connected. (CID=3)");
}

INSTANTIATE_TEST_SUITE_P(
    TrafficTest, TrafficLogTest,
    ::testing::Values(
        ModeCase{"AllBroadcast",
                 "all",
                 "GM~0~count me\n",
                 {"(INCOMING) MsgType=GM toCID=0 Buffer=count me", "(REFLECT) GM~1~count me",
                  "(REFLECT) GM~1~count me"}},
        ModeCase{"SummaryBroadcast",
                 "summary",
                 "GM~0~count me\n",
                 {"(INCOMING) MsgType=GM toCID=0 Buffer=count me",
                  "(REFLECT) GM~1~count me (to 2 clients)"}},
        ModeCase{"NoneBroadcast", "none", "GM~0~count me\n", {}},
        ModeCase{"AllDirect",
                 "all",
                 "SM~2~hello\n",
                 {"(INCOMING) MsgType=SM toCID=2 Buffer=hello", "(REFLECT) SM~1~hello"}},
        ModeCase{"SummaryDirect",
                 "summary",
                 "SM~2~hello\n",
                 {"(INCOMING) MsgType=SM toCID=2 Buffer=hello",
                  "(REFLECT) SM~1~hello (to 1 client)"}},
        ModeCase{"NoneDirect", "none", "SM~2~hello\n", {}}),
    CaseName());

class SummaryTest : public ServerTest {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--log-traffic", "summary", "0"};
    }
};

// A long line to more recipients than a sender's batch holds goes out in slices: the summary
// is still one line, with every recipient counted.
TEST_F(SummaryTest, WideBroadcastIsOneLineCountingEveryRecipient) {
    constexpr int kListeners = 300;
    TestClient& ann = enter(connect(), "Ann", {});
    std::vector<TestClient*> listeners;
    for (int i = 0; i < kListeners; ++i) {
        listeners.push_back(&connect());  // silent connections hear broadcasts by default
    }
    const std::string body(5000, 'w');
    ann.send("GM~0~" + body + "\n");
    for (TestClient* listener : {listeners.front(), listeners.back()}) {
        EXPECT_EQ(listener->readLine(), "GM~1~" + body);
    }
    ann.send("SM~9999~after\n");
    const std::size_t after = expectConsoleLine(tagged("1", "ERROR: No client with id 9999."));
    const std::string shown = "(REFLECT) GM~1~" + std::string(256 - 5, 'w') + "... (" +
                              std::to_string(body.size() + 5 - 256) + " more bytes)";
    const auto lines = server().lines();
    std::vector<std::string> reflected;
    for (std::size_t i = 0; i < after && i < lines.size(); ++i) {
        if (lines[i].starts_with("(REFLECT) GM~")) {
            reflected.push_back(lines[i]);
        }
    }
    EXPECT_EQ(reflected, (std::vector<std::string>{shown + " (to 300 clients)"}));
}

class QuietNewcomersTest : public ServerTest {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--quiet-until-handshake", "0"};
    }
};

TEST_F(QuietNewcomersTest, SilentConnectionIsLeftOutUntilItsHandshake) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    // Not join(): the fixture would have the silent connection hear every arrival.
    TestClient& silent = connect();
    const std::string sid = silent.id();

    ann.send("GM~0~hi all\n");
    EXPECT_EQ(bob.readLine(), "GM~1~hi all");
    bob.send("GM~0~bob here\n");
    EXPECT_EQ(ann.readLine(), "GM~2~bob here");
    ann.send("SM~" + sid + "~psst\n");
    expectConsoleLine(tagged("1", "ERROR: No client with id " + sid + "."));

    TestClient& cy = connect();
    cy.handshake("Cy");
    EXPECT_EQ(ann.readLine(), "CC2~" + cy.id() + "~~~1~20~Cy");
    EXPECT_EQ(bob.readLine(), "CC2~" + cy.id() + "~~~1~20~Cy");
    EXPECT_EQ(cy.readLine(), "CL~0~1~~~~~1~20~Ann|2~~~~~1~20~Bob");
    EXPECT_TRUE(silent.expectNothing());

    // Handshaken, it is a client like the others.
    silent.handshake("Sil");
    for (TestClient* other : {&ann, &bob, &cy}) {
        EXPECT_EQ(other->readLine(), "CC2~" + sid + "~~~1~20~Sil");
    }
    EXPECT_EQ(silent.readLine(),
              "CL~0~1~~~~~1~20~Ann|2~~~~~1~20~Bob|" + cy.id() + "~~~~~1~20~Cy");
    ann.send("GM~0~now you too\n");
    for (TestClient* other : {&bob, &cy, &silent}) {
        EXPECT_EQ(other->readLine(), "GM~1~now you too");
    }
    ann.send("SM~" + sid + "~psst\n");
    EXPECT_EQ(silent.readLine(), "SM~1~psst");
    cy.send("GM~0~from the newcomer\n");
    for (TestClient* other : {&ann, &bob, &silent}) {
        EXPECT_EQ(other->readLine(), "GM~" + cy.id() + "~from the newcomer");
    }
    for (TestClient* client : {&ann, &bob, &cy, &silent}) {
        expectNothingQueued(*client);
    }
}

TEST_F(QuietNewcomersTest, ConnectionThatNeverHandshakesIsNeverHeardOf) {
    TestClient& ann = join("Ann");
    // Refused for its first line, or gone without one (which the others would otherwise
    // hear as a departure): the lobby hears nothing either way, nor does it.
    TestClient& refused = connect();
    TestClient& vanished = connect();
    ann.send("GM~0~hi all\n");
    expectNothingQueued(ann);
    refused.send("GM~0~not a handshake\n");
    EXPECT_TRUE(refused.expectClosed());
    vanished.close();
    for (const TestClient* gone : {&refused, &vanished}) {
        expectConsoleLine(tagged(gone->id(), "CommHandler Exiting."));
    }
    EXPECT_TRUE(ann.expectNothing());
    expectNothingQueued(ann);
}

/// Without the option a connection is a recipient from the moment it is accepted.
TEST_F(ServerTest, SilentConnectionHearsTheLobbyByDefault) {
    TestClient& ann = join("Ann");
    TestClient& silent = connect();
    ann.send("GM~0~hi all\n");
    EXPECT_EQ(silent.readLine(), "GM~1~hi all");
    ann.send("SM~" + silent.id() + "~psst\n");
    EXPECT_EQ(silent.readLine(), "SM~1~psst");
    TestClient& bob = join("Bob");  // the silent connection hears the arrival too
    bob.send("GM~0~bob here\n");
    EXPECT_EQ(silent.readLine(), "GM~" + bob.id() + "~bob here");
    EXPECT_EQ(ann.readLine(), "GM~" + bob.id() + "~bob here");
    // And its going is announced like anybody's.
    const std::string sid = silent.id();
    silent.close();
    EXPECT_EQ(ann.readLine(), "CD~" + sid + "~Bye.");
    EXPECT_EQ(bob.readLine(), "CD~" + sid + "~Bye.");
}

}  // namespace
}  // namespace hubrik::e2e
