// Routing among joined clients: direct, broadcast, to oneself; how lines are cut and split;
// which texts a client's lines set and how a newcomer's list shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "ServerTest.h"

namespace hubrik::e2e {
namespace {

using namespace std::string_literals;

/// Ann (1), Bob (2) and Cy (3), joined in that order.
class RoutingTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ann_ = &join("Ann");
        bob_ = &join("Bob");
        cy_ = &join("Cy");
        ASSERT_EQ(cy_->id(), "3");
    }

    /// After `sender`'s lines have all been handled, nobody in `others` got anything more.
    void expectNothingMore(TestClient& sender, std::initializer_list<TestClient*> others) {
        expectNothingQueued(sender);
        for (TestClient* other : others) {
            expectNothingQueued(*other);
        }
    }

    TestClient* ann_ = nullptr;
    TestClient* bob_ = nullptr;
    TestClient* cy_ = nullptr;
};

TEST_F(RoutingTest, DirectMessageReachesOnlyItsAddressee) {
    ann_->send("SM~2~hello\n");
    EXPECT_EQ(bob_->readLine(), "SM~1~hello");
    expectNothingMore(*ann_, {bob_, cy_});
}

TEST_F(RoutingTest, DestinationZeroReachesEveryoneButTheSender) {
    bob_->send("GM~0~to all\n");
    EXPECT_EQ(ann_->readLine(), "GM~2~to all");
    EXPECT_EQ(cy_->readLine(), "GM~2~to all");
    expectNothingMore(*bob_, {ann_, cy_});
}

TEST_F(RoutingTest, MessageToOwnIdComesBack) {
    cy_->send("GM~3~to me\n");
    EXPECT_EQ(cy_->readLine(), "GM~3~to me");
    expectNothingMore(*cy_, {ann_, bob_});
}

TEST_F(RoutingTest, BroadcastIsLoggedOncePerRecipient) {
    ann_->send("GM~0~count me\n");
    EXPECT_EQ(bob_->readLine(), "GM~1~count me");
    EXPECT_EQ(cy_->readLine(), "GM~1~count me");
    expectConsoleLine("(INCOMING) MsgType=GM toCID=0 Buffer=count me");
    const std::size_t first = expectConsoleLine("(REFLECT) GM~1~count me");
    const std::size_t second = expectConsoleLine("(REFLECT) GM~1~count me", first + 1);
    // Ann's echo is logged after everything her broadcast logged.
    const std::size_t echo = expectNothingQueued(*ann_);
    const auto lines = server().lines();
    for (std::size_t i = second + 1; i < echo && i < lines.size(); ++i) {
        EXPECT_NE(lines[i], "(REFLECT) GM~1~count me");
    }
}

struct LineCase {
    const char* name;
    std::string sent;                   ///< bytes Ann (1) sends
    std::vector<std::string> received;  ///< lines Bob (2) gets from her
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineRoutingTest : public RoutingTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineRoutingTest, ArrivesAsExpected) {
    ann_->send(GetParam().sent);
    for (const std::string& expected : GetParam().received) {
        EXPECT_EQ(bob_->readLine(), expected);
    }
    expectNothingMore(*ann_, {bob_, cy_});
}

INSTANTIATE_TEST_SUITE_P(
    RoutingTest, LineRoutingTest,
    ::testing::Values(
        LineCase{"FurtherSeparatorsStayInTheBody", "A~2~B~C~D\n", {"A~1~B~C~D"}},
        LineCase{"EmptyBody", "SM~2~\n", {"SM~1~"}},
        LineCase{"EmptyType", "~2~x\n", {"~1~x"}},
        LineCase{"CarriageReturnEndsALine", "SM~2~one\rSM~2~two\n", {"SM~1~one", "SM~1~two"}},
        LineCase{"CrLfIsOneTerminator", "SM~2~one\r\nSM~2~two\r\n", {"SM~1~one", "SM~1~two"}},
        LineCase{"LineWithoutSeparatorKeepsTypeAndDestination",
                 "SM~2~first\nsecond\n",
                 {"SM~1~first", "SM~1~second"}},
        LineCase{"EmptyLineKeepsTypeAndDestination", "SM~2~one\n\n", {"SM~1~one", "SM~1~"}},
        LineCase{"TwoCarriageReturnsEndAnEmptyLine", "SM~2~one\r\r", {"SM~1~one", "SM~1~"}},
        LineCase{"OneSeparatorKeepsDestination", "SM~2~first\nXY~solo\n",
                 {"SM~1~first", "XY~1~solo"}},
        LineCase{"LowerCaseClientConnectIsRoutedByDestination", "cc2~2~1~20~x\n",
                 {"cc2~1~1~20~x"}},
        LineCase{"MixedCaseDisconnectIsRoutedByDestination", "Cd~2~x\n", {"Cd~1~x"}},
        LineCase{"ServerTypesFromClientsAreRoutedByDestination",
                 "CL~2~9~~x|8~~y\nSM~2~note\nNO~2~n\n",
                 {"CL~1~9~~x|8~~y", "SM~1~note", "NO~1~n"}},
        LineCase{"BodyBytesPassUnchanged",
                 "SM~2~\x80\xff\xc3\xa9 \x01\x1b[31m\t\x7f\x00" "end\n"s,
                 {"SM~1~\x80\xff\xc3\xa9 \x01\x1b[31m\t\x7f\x00" "end"s}}),
    CaseName());

TEST_F(RoutingTest, StatusAndInfoShowInNewcomersList) {
    ann_->send("QC~0~a|b~c\n");
    EXPECT_EQ(bob_->readLine(), "QC~1~a|b~c");
    EXPECT_EQ(cy_->readLine(), "QC~1~a|b~c");
    bob_->send("PC~2~2~0~Bobby\nQC~2~\n");
    EXPECT_EQ(bob_->readLine(), "PC~2~2~0~Bobby");
    EXPECT_EQ(bob_->readLine(), "QC~2~");
    cy_->send("QC~3~away\nQD~3~\n");
    EXPECT_EQ(cy_->readLine(), "QC~3~away");
    EXPECT_EQ(cy_->readLine(), "QD~3~");

    TestClient& dee = connect();
    dee.handshake("Dee");
    for (TestClient* other : {ann_, bob_, cy_}) {
        EXPECT_EQ(other->readLine(), "CC2~4~~~1~20~Dee");
    }
    EXPECT_EQ(dee.readLine(), "CL~0~1~a|b~c~1~20~Ann|2~~2~0~Bobby|3~~~~~1~20~Cy");
}

TEST_F(RoutingTest, SecondClientConnectReannouncesWithoutVersionCheck) {
    bob_->send("QC~2~busy\nCC2~0~1~1~Old Bob\n");
    EXPECT_EQ(bob_->readLine(), "QC~2~busy");
    EXPECT_EQ(ann_->readLine(), "CC2~2~~~1~1~Old Bob");
    EXPECT_EQ(cy_->readLine(), "CC2~2~~~1~1~Old Bob");
    EXPECT_EQ(bob_->readLine(), "CL~0~1~~~~~1~20~Ann|3~~~~~1~20~Cy");
    expectNothingMore(*bob_, {ann_, cy_});

    TestClient& dee = connect();
    dee.handshake("Dee");
    for (TestClient* other : {ann_, bob_, cy_}) {
        EXPECT_EQ(other->readLine(), "CC2~4~~~1~20~Dee");
    }
    EXPECT_EQ(dee.readLine(), "CL~0~1~~~~~1~20~Ann|2~~~~~1~1~Old Bob|3~~~~~1~20~Cy");
}

// Lists of more clients than the server keeps in one piece: each list must still show every
// client's texts as they are now and leave out exactly the newcomer and who has left, wherever
// in the lobby they are.
using LongListTest = ServerTest;

TEST_F(LongListTest, ShowsEveryTextChangeAndLeavesOutExactlyWhoItShould) {
    constexpr int kPeers = 290;  // a few hundred: past two pieces of 128
    std::vector<TestClient*> peers;
    std::vector<std::string> entries;  // each peer's entry as the server should list it
    for (int i = 0; i < kPeers; ++i) {
        const std::string name = "P" + std::to_string(i);
        peers.push_back(&join(name));
        entries.push_back(peers.back()->id() + "~~~~~1~20~" + name);
    }
    const auto listOf = [&entries](std::initializer_list<std::size_t> leftOut) {
        std::string list = "CL~0~";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (std::find(leftOut.begin(), leftOut.end(), i) == leftOut.end()) {
                list.append(list.size() > 5 ? "|" : "").append(entries[i]);
            }
        }
        return list;
    };
    // Texts changed by lines to oneself, so nobody else has anything to read.
    const auto toSelf = [&peers](std::size_t who, const std::string& type,
                                 const std::string& body) {
        const std::string line = type + "~" + peers[who]->id() + "~" + body;
        peers[who]->send(line + "\n");
        EXPECT_EQ(peers[who]->readLine(), line);
    };
    toSelf(150, "QC", "busy");
    entries[150] = peers[150]->id() + "~busy~1~20~P150";
    toSelf(5, "PC", "2~0~Renamed");
    entries[5] = peers[5]->id() + "~~~~~2~0~Renamed";
    toSelf(128, "QC", "x|y");  // the first of a piece, with the list's separator in it
    entries[128] = peers[128]->id() + "~x|y~1~20~P128";

    // The first client announces itself again: everybody hears it, and it gets the list
    // without itself, from the very start of the lobby.
    peers[0]->send("CC2~0~1~20~Again\n");
    for (std::size_t i = 1; i < peers.size(); ++i) {
        ASSERT_EQ(peers[i]->readLine(), "CC2~" + peers[0]->id() + "~~~1~20~Again") << i;
    }
    entries[0] = peers[0]->id() + "~~~~~1~20~Again";
    EXPECT_EQ(peers[0]->readLine(), listOf({0}));
    toSelf(0, "QC", "back");
    entries[0] = peers[0]->id() + "~back~1~20~Again";

    // The last of the first piece leaves, and one from the middle of the second.
    for (const std::size_t leaving : {std::size_t{127}, std::size_t{200}}) {
        const std::string goodbye = "CD~" + peers[leaving]->id() + "~Bye.";
        peers[leaving]->close();
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (i != 127 && (i != 200 || leaving == 127)) {
                ASSERT_EQ(peers[i]->readLine(), goodbye) << i;
            }
        }
    }
    TestClient& newcomer = connect();
    newcomer.handshake("New");
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (i != 127 && i != 200) {
            ASSERT_EQ(peers[i]->readLine(), "CC2~" + newcomer.id() + "~~~1~20~New") << i;
        }
    }
    EXPECT_EQ(newcomer.readLine(), listOf({127, 200}));
}

}  // namespace
}  // namespace hubrik::e2e
