// The first line of a connection: the ClientConnect handshake, the arrival broadcast and the
// client list, the version rule, and the lines that end a handler before it joins.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ServerTest.h"

namespace hubrik::e2e {
namespace {

// Compared whole with what a refused client reads, so a change to the server's wording has to be
// made here too. The address comes from a macro set outside this code.
const std::string kVersionNotice =
    "SM~0~The client version you are using is with this version of the Hubrik server. Visit " +
    std::string(HUBRIK_CLIENT_DOWNLOAD_URL) +
    " for the latest version of the Hubrik client. Thank you. Please drive through.";

using HandshakeTest = ServerTest;

TEST_F(HandshakeTest, FirstClientIsSentNoListAndNoArrival) {
    TestClient& ann = connect();
    EXPECT_EQ(ann.id(), "1");
    ann.handshake("Ann");
    // The echo being the first line proves no list was sent before it.
    expectNothingQueued(ann);
    // The position of the echo in the console log bounds the search below: a reflected line before
    // it would mean that the server had sent Ann something first.
    const std::size_t echo = expectConsoleLine("(REFLECT) SYNC~1~1");
    const auto lines = server().lines();
    for (std::size_t i = 0; i < echo && i < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].starts_with("(REFLECT) ")) << lines[i];
    }
}

TEST_F(HandshakeTest, NewcomerIsAnnouncedToEveryoneBeforeItGetsTheList) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    TestClient& zed = connect();
    // The expected lines below spell out id 3, so the test stops here if the server numbered the
    // clients differently.
    ASSERT_EQ(zed.id(), "3");
    zed.handshake("Zed");

    EXPECT_EQ(ann.readLine(), "CC2~3~~~1~20~Zed");
    EXPECT_EQ(bob.readLine(), "CC2~3~~~1~20~Zed");
    EXPECT_EQ(zed.readLine(), "CL~0~1~~~~~1~20~Ann|2~~~~~1~20~Bob");

    // What each client reads cannot show the order across connections. The console log can, so the
    // arrivals are counted up to the position of the list.
    const std::size_t list = expectConsoleLine("(REFLECT) CL~0~1~~~~~1~20~Ann|2~~~~~1~20~Bob");
    const auto lines = server().lines();
    int arrivalsBeforeList = 0;
    for (std::size_t i = 0; i < list && i < lines.size(); ++i) {
        arrivalsBeforeList += lines[i] == "(REFLECT) CC2~3~~~1~20~Zed" ? 1 : 0;
    }
    // One reflected line for each recipient, Ann and Bob. A third would mean that Zed was sent its
    // own arrival.
    EXPECT_EQ(arrivalsBeforeList, 2);
}

TEST_F(HandshakeTest, SilentClientHearsArrivalsAndIsListedWithEmptyTexts) {
    TestClient& ann = join("Ann");
    TestClient& silent = connect();
    TestClient& zed = connect();
    zed.handshake("Zed");

    EXPECT_EQ(ann.readLine(), "CC2~3~~~1~20~Zed");
    EXPECT_EQ(silent.readLine(), "CC2~3~~~1~20~Zed");
    // An entry is id~status~info. For the silent client, "2~~" is the id and two separators with
    // nothing after them. Ann's five tildes are the same two separators plus the three that open
    // her info, the same three that follow the id in an arrival line.
    EXPECT_EQ(zed.readLine(), "CL~0~1~~~~~1~20~Ann|2~~");
}

// Both refusals send the notice and close the connection; only kTooOld also logs the INCOMPATIBLE
// CLIENT line.
enum class Verdict { kAccepted, kTooOld, kMalformed };

struct VersionCase {
    const char* name;
    const char* info;
    Verdict verdict;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class VersionCheckTest : public ServerTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCheckTest, AdmitsOnlyCurrentClients) {
    const VersionCase& c = GetParam();
    TestClient& ann = join("Ann");
    TestClient& newcomer = connect();
    newcomer.send("CC2~0~" + std::string(c.info) + "\n");

    if (c.verdict == Verdict::kAccepted) {
        // The text is passed on as the client wrote it, not rebuilt from the parsed numbers:
        // "1~020~Ann" reaches Ann as "CC2~2~~~1~020~Ann".
        EXPECT_EQ(ann.readLine(), "CC2~2~~~" + std::string(c.info));
        EXPECT_EQ(newcomer.readLine(), "CL~0~1~~~~~1~20~Ann");
        expectNothingQueued(newcomer);
        return;
    }
    EXPECT_EQ(newcomer.readLine(), kVersionNotice);
    newcomer.expectClosed();
    // Waits for the handler's last line, so that the exact comparison below does not run on a
    // half-written log.
    expectConsoleLine("(CID=2) CommHandler Exiting.");
    std::vector<std::string> expected{"Client connected. (CID=2)"};
    if (c.verdict == Verdict::kTooOld) {
        expected.push_back("(CID=2) INCOMPATIBLE CLIENT: Requires client version 1.20 or later");
    }
    expected.push_back("(CID=2) CommHandler Exiting.");
    EXPECT_EQ(handlerLines("2"), expected);
    // Neither an arrival nor a farewell for a client that never joined.
    expectNothingQueued(ann);
}

// A missing separator counts as too old ("2", "1~20"), while a closed field that is no usable
// number is malformed ("1~x~", "~20~"). A major above 1 settles the matter without a look at the
// minor, so "2~x" passes. Minors compare as integers: 2 is below 20, although 1.2 and 1.20 would
// be equal as decimals. A minus sign is read as part of the number, and -1 is too old; a plus sign
// is malformed.
INSTANTIATE_TEST_SUITE_P(
    HandshakeTest, VersionCheckTest,
    ::testing::Values(VersionCase{"Current", "1~20~Ann", Verdict::kAccepted},
                      VersionCase{"MinorWithLeadingZero", "1~020~Ann", Verdict::kAccepted},
                      VersionCase{"NewerMajorWithAnyMinor", "2~0~x", Verdict::kAccepted},
                      VersionCase{"NewerMajorWithoutMinor", "2~x", Verdict::kAccepted},
                      VersionCase{"OneBelowCurrentMinor", "1~19~Ann", Verdict::kTooOld},
                      VersionCase{"MinorComparedAsInteger", "1~2~Ann", Verdict::kTooOld},
                      VersionCase{"MajorZero", "0~99~x", Verdict::kTooOld},
                      VersionCase{"NegativeMajor", "-1~50~x", Verdict::kTooOld},
                      VersionCase{"MinorNotClosed", "1~20", Verdict::kTooOld},
                      VersionCase{"NoSeparator", "2", Verdict::kTooOld},
                      VersionCase{"EmptyInfo", "", Verdict::kTooOld},
                      VersionCase{"MinorNotANumber", "1~x~", Verdict::kMalformed},
                      VersionCase{"EmptyMajor", "~20~", Verdict::kMalformed},
                      VersionCase{"MajorWithPlusSign", "+1~20~x", Verdict::kMalformed},
                      VersionCase{"MinorOutOfRange", "1~99999999999~x", Verdict::kMalformed}),
    CaseName());

struct FirstLineCase {
    const char* name;
    const char* line;
};

void PrintTo(const FirstLineCase& c, std::ostream* out) { *out << c.name; }

class FirstLineTest : public ServerTest, public ::testing::WithParamInterface<FirstLineCase> {};

TEST_P(FirstLineTest, AnythingButClientConnectIsRefusedUnrouted) {
    TestClient& ann = join("Ann");
    TestClient& other = connect();
    other.send(std::string(GetParam().line) + "\n");
    other.expectClosed();
    expectConsoleLine("(CID=2) CommHandler Exiting.");
    EXPECT_EQ(handlerLines("2"),
              (std::vector<std::string>{
                  "Client connected. (CID=2)",
                  "(CID=2) ERROR: Bad message format. Expecting ClientConnect (CC) message.",
                  "(CID=2) CommHandler Exiting."}));
    // Ann holds id 1, so the direct message, the broadcast and the disconnect among the cases
    // would all show up here if the server acted on a refused first line.
    expectNothingQueued(ann);
}

// Only the exact upper-case type followed by a separator gets past this check: "CC2" alone and
// "cc2~0~1~20~x" are both refused, and an empty line is a first line like any other.
INSTANTIATE_TEST_SUITE_P(
    HandshakeTest, FirstLineTest,
    ::testing::Values(FirstLineCase{"NoSeparator", "hello"},
                      FirstLineCase{"EmptyLine", ""},
                      FirstLineCase{"ClientConnectTypeWithoutSeparator", "CC2"},
                      FirstLineCase{"Disconnect", "CD~0~x"},
                      FirstLineCase{"DirectMessage", "SM~1~hi"},
                      FirstLineCase{"Broadcast", "GM~0~hi"},
                      FirstLineCase{"ClientInfo", "PC~0~1~20~x"},
                      FirstLineCase{"LowerCaseClientConnect", "cc2~0~1~20~x"}),
    CaseName());

class OldHandshakeTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OldHandshakeTest, EndsTheHandlerAndNobodyIsTold) {
    const bool joinedFirst = GetParam();
    TestClient& ann = join("Ann");
    // With connect() the old handshake is Bob's first line; with join() it arrives after a
    // completed one. Both runs expect the same outcome.
    TestClient& bob = joinedFirst ? join("Bob") : connect();
    bob.send("CC~0~1~20~Bob\n");
    bob.expectClosed();
    expectConsoleLine("(CID=2) CommHandler Exiting.");
    // Unlike the other refused first lines, this one leaves no error line between connecting and
    // exiting.
    EXPECT_EQ(handlerLines("2"), (std::vector<std::string>{"Client connected. (CID=2)",
                                                           "(CID=2) CommHandler Exiting."}));
    expectNothingQueued(ann);

    TestClient& cy = connect();
    cy.handshake("Cy");
    EXPECT_EQ(ann.readLine(), "CC2~3~~~1~20~Cy");
    // The list names Ann alone, so Bob's entry is gone even when he had joined, and Cy's id 3
    // shows that 2 was not handed out again.
    EXPECT_EQ(cy.readLine(), "CL~0~1~~~~~1~20~Ann");
}

INSTANTIATE_TEST_SUITE_P(HandshakeTest, OldHandshakeTest, ::testing::Bool(),
                         [](const auto& testCase) {
                             // Names the two runs; without it GoogleTest would number them 0 and
                             // 1.
                             return std::string(testCase.param ? "AfterJoining" : "AsFirstLine");
                         });

}  // namespace
}  // namespace hubrik::e2e
