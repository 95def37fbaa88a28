// What one client must not be able to do to the server or to the others: hold an id twice,
// grow a line without end, stall a sender, get dropped for addressing someone who left, drive
// the operator's terminal, or bring the process down by vanishing. Plus both address families.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ServerTest.h"
#include "support/Waiting.h"

namespace hubrik::e2e {
namespace {

using namespace std::string_literals;

/// The limit on one incoming line, terminator excluded.
constexpr std::size_t kLineLimit = 65536;

/// A line of exactly `length` bytes addressed to `to`, with a body that shows truncation or
/// reordering anywhere in it.
std::string lineOfLength(const std::string& to, std::size_t length) {
    // The header counts towards `length`: for `to` = "2" and 65,536 bytes, "SM~2~" takes 5 and the
    // letters a to z repeat over the other 65,531. A `length` shorter than the header returns the
    // header alone, longer than asked for.
    std::string line = "SM~" + to + "~";
    for (std::size_t i = 0; line.size() < length; ++i) {
        line += static_cast<char>('a' + i % 26);
    }
    return line;
}

using RobustnessTest = ServerTest;

// Each departure is followed to its handler's last console line before the next client connects,
// so ids 2 and 1 have been given up by then and handing one out again would show. Bob leaves with
// a farewell of his own, Ann by just closing.
TEST_F(RobustnessTest, IdsKeepIncreasingWhileEarlierHoldersComeAndGo) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    bob.send("CD~0~bye\n");
    EXPECT_EQ(ann.readLine(), "CD~2~bye");
    bob.expectClosed();
    expectConsoleLine("(CID=2) CommHandler Exiting.");
    EXPECT_EQ(connect().id(), "3");
    ann.close();
    expectConsoleLine("(CID=1) CommHandler Exiting.");
    EXPECT_EQ(connect().id(), "4");
}

TEST_F(RobustnessTest, LineOfExactlyTheLimitIsRelayedWhole) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    const std::string line = lineOfLength("2", kLineLimit);
    ann.send(line);
    // Neither terminator byte counts towards the limit: with the "\r" counted, this line would be
    // one byte too long.
    ann.send("\r\n");
    const std::string received = bob.readLine();
    EXPECT_EQ(received.size(), kLineLimit);
    // "SM~2~" and "SM~1~" are both 5 bytes, so the relayed line keeps its length and substr(5) is
    // the body. Comparing inside EXPECT_TRUE keeps a failure from printing two 64 KiB strings.
    EXPECT_TRUE(received == "SM~1~" + line.substr(5)) << "the line arrived changed";
    expectNothingQueued(ann);
}

// `length` leaves out the terminator. An empty terminator means the line never ends, so the server
// has to act on the bytes it holds without waiting for a newline.
struct LongLineCase {
    const char* name;
    std::size_t length;
    const char* terminator;
};

void PrintTo(const LongLineCase& c, std::ostream* out) { *out << c.name; }

class LongLineTest : public ServerTest, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(LongLineTest, FailsItsSenderOnly) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    TestClient& cy = join("Cy");
    // The server may close before it has read all of it: the rest need not get through.
    (void)ann.trySend(lineOfLength("2", GetParam().length) + GetParam().terminator);

    // Ann sent no farewell, so this one comes from the server on her behalf, and both remaining
    // clients must get it.
    EXPECT_EQ(bob.readLine(), "CD~1~Bye.");
    EXPECT_EQ(cy.readLine(), "CD~1~Bye.");
    expectConsoleLine("(CID=1) CommHandler Exiting.");
    // The whole list is compared, so an extra, missing or reordered line for client 1 fails. The
    // exit line is its last entry, which is why the test waits for that line first.
    EXPECT_EQ(handlerLines("1"),
              (std::vector<std::string>{"Client connected. (CID=1)",
                                        "(CID=1) ERROR: Line too long.",
                                        "(CID=1) CommHandler Exception. Client disconnected.",
                                        "(CID=1) CommHandler Exiting."}));
    ann.expectClosed();
    bob.send("SM~3~still here\n");
    EXPECT_EQ(cy.readLine(), "SM~2~still here");
}

INSTANTIATE_TEST_SUITE_P(
    RobustnessTest, LongLineTest,
    ::testing::Values(LongLineCase{"OneByteOverWithoutTerminator", kLineLimit + 1, ""},
                      LongLineCase{"OneByteOverWithTerminator", kLineLimit + 1, "\n"},
                      LongLineCase{"FarOverWithoutTerminator", 4 * kLineLimit, ""}),
    CaseName());

TEST_F(RobustnessTest, StuckRecipientIsDroppedWhileItsSenderStays) {
    TestClient& ann = join("Ann");
    TestClient& cy = join("Cy");
    // A small receive buffer fills after little data, so the server's sends to this client soon
    // stop making progress.
    TestClient& stuck = connect("127.0.0.1", TestClient::Options{.receiveBufferBytes = 4096});
    stuck.handshake("Stuck");
    // Both announcements are taken off here so that the farewell is the next line Ann and Cy read
    // below.
    EXPECT_EQ(ann.readLine(), "CC2~3~~~1~20~Stuck");
    EXPECT_EQ(cy.readLine(), "CC2~3~~~1~20~Stuck");
    // Stuck never reads from here on.

    // Ann writes to Stuck until its connection stops draining and the server gives up on it.
    const std::string failure = tagged("3", "ERROR: Send failed. Client disconnected.");
    const std::string line = lineOfLength("3", 16 * 1024) + "\n";
    const auto giveUp = support::deadlineAfter(milliseconds(30000));
    // Bytes of the current line already sent. A send never goes past the end of the line, so the
    // modulo gives 0 exactly at a line boundary: of 16,385 bytes, 16,000 sent and then 385 more
    // wraps to 0, and the next round starts a new line.
    std::size_t offset = 0;
    std::size_t scanned = 0;
    bool failed = false;
    while (!failed && Clock::now() < giveUp) {
        const auto sent = ann.sendAvailable(std::string_view(line).substr(offset),
                                            milliseconds(50));
        ASSERT_TRUE(sent) << "the server dropped the sender";
        offset = (offset + *sent) % line.size();
        // Counted before the search: a line logged while the search runs is looked at again next
        // round, where a count taken afterwards could skip it.
        const std::size_t seen = server().lineCount();
        failed = server().waitForLine(failure, milliseconds(0), scanned).has_value();
        scanned = seen;
    }
    ASSERT_TRUE(failed) << "no send failure for the stuck client";
    // The loop can stop in the middle of a line. Without the rest of it, the "SM~2~" line sent
    // below would be taken as more of this body and never reach Cy.
    if (offset != 0) {
        ann.send(std::string_view(line).substr(offset));
    }

    EXPECT_EQ(ann.readLine(), "CD~3~Bye.");
    EXPECT_EQ(cy.readLine(), "CD~3~Bye.");
    expectConsoleLine("(CID=3) CommHandler Exiting.");
    ann.send("SM~2~still here\n");
    EXPECT_EQ(cy.readLine(), "SM~1~still here");
    // Cy has already received a line Ann sent after the drop, so a zero timeout is enough: it only
    // looks through what has been logged so far.
    EXPECT_TRUE(server().waitForLine(tagged("1", "CommHandler Exception. Client disconnected."),
                                     milliseconds(0)) == std::nullopt);
}

// `destination` goes on the wire byte for byte, while `logged` is the same id after the console's
// escaping.
struct DestinationCase {
    const char* name;
    std::string destination;
    std::string logged;  ///< how the console shows it
};

void PrintTo(const DestinationCase& c, std::ostream* out) { *out << c.name; }

class UnknownDestinationTest : public ServerTest,
                               public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(UnknownDestinationTest, IsLoggedAndDroppedWhileTheSenderStays) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    ann.send("SM~" + GetParam().destination + "~lost\n");
    expectConsoleLine(tagged("1", "ERROR: No client with id " + GetParam().logged + "."));
    // This follows the lost line on the same connection, so Bob reading it first shows that the
    // lost one did not reach him.
    ann.send("SM~2~found\n");
    EXPECT_EQ(bob.readLine(), "SM~1~found");
    expectNothingQueued(ann);
    expectNothingQueued(bob);
}

// "02" must not find Bob, who holds id 2: ids match as spelled, not by value. The last literal is
// split before "1" because a hex escape takes every hex digit after it, and "\xae1" would be one
// escape too large for a char.
INSTANTIATE_TEST_SUITE_P(
    RobustnessTest, UnknownDestinationTest,
    ::testing::Values(DestinationCase{"NeverGiven", "77", "77"},
                      DestinationCase{"Empty", "", ""},
                      DestinationCase{"LeadingZero", "02", "02"},
                      DestinationCase{"Negative", "-1", "-1"},
                      DestinationCase{"AboveTheLargestId", "32767", "32767"},
                      DestinationCase{"ControlByte", "\x01", "\\x01"},
                      DestinationCase{"SpelledOutEscape", "\\x01", "\\\\x01"},
                      DestinationCase{"BidiOverride", "\xe2\x80\xae" "1", "\\xe2\\x80\\xae1"}),
    CaseName());

TEST_F(RobustnessTest, AddressingAClientThatJustLeftKeepsTheSender) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    TestClient& cy = join("Cy");
    bob.send("CD~0~bye\n");
    // Reading the farewell and seeing Bob's connection close puts his departure before Ann's next
    // send, so her line to id 2 is late for certain.
    EXPECT_EQ(ann.readLine(), "CD~2~bye");
    EXPECT_EQ(cy.readLine(), "CD~2~bye");
    bob.expectClosed();
    ann.send("SM~2~too late\nSM~3~on time\n");
    EXPECT_EQ(cy.readLine(), "SM~1~on time");
    expectConsoleLine(tagged("1", "ERROR: No client with id 2."));
}

/// Fails the test for every console line holding a byte outside printable ASCII.
void expectOnlyPrintableAscii(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        for (const char c : line) {
            // Where char is signed, byte 0x9B would be reported as -101; the cast makes it 155.
            // The range also rules out tab and DEL.
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte <= 0x7E)
                << "raw byte " << int{byte} << " in: " << line;
        }
    }
}

TEST_F(RobustnessTest, ConsoleShowsOnlyPrintableAsciiWhileTheWireCarriesEveryByte) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    // Terminal controls, a single-byte CSI (0x9B), its UTF-8 form (U+009B), a right-to-left
    // override (U+202E) and a plain UTF-8 letter.
    const std::string body =
        "a\x01" "b\x7f" "c\x1b[31md\t\xff\xc3\xa9\x9b" "2J\xc2\x9b" "1m\xe2\x80\xae" "ti";
    // The type field carries a DEL byte as well, so the escaping is checked there and not only in
    // the body.
    ann.send("S\x7fM~2~" + body + "\n");
    EXPECT_EQ(bob.readLine(), "S\x7fM~1~" + body);
    // Each byte outside printable ASCII becomes four characters, even inside valid UTF-8: the
    // letter 0xC3 0xA9 shows as \xc3\xa9.
    const std::string shown = "a\\x01b\\x7fc\\x1b[31md\\x09\\xff\\xc3\\xa9\\x9b2J\\xc2\\x9b1m"
                              "\\xe2\\x80\\xaeti";
    expectConsoleLine("(INCOMING) MsgType=S\\x7fM toCID=2 Buffer=" + shown);
    expectConsoleLine("(REFLECT) S\\x7fM~1~" + shown);
    expectOnlyPrintableAscii(server().lines());
}

// The byte 0x01 shows as \x01, while the four typed characters \x01 show with their backslash
// doubled. Without the doubling both lines would look the same in the log.
TEST_F(RobustnessTest, ConsoleTellsAByteFromItsSpelledOutEscape) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    TestClient& cy = join("Cy");
    ann.send("SM~3~A\x01Z\n");
    EXPECT_EQ(cy.readLine(), "SM~1~A\x01Z");
    bob.send("SM~3~A\\x01Z\n");
    EXPECT_EQ(cy.readLine(), "SM~2~A\\x01Z");
    const std::size_t sent = expectConsoleLine("(INCOMING) MsgType=SM toCID=3 Buffer=A\\x01Z");
    // Searching from the (INCOMING) line's position keeps an earlier line from matching.
    expectConsoleLine("(REFLECT) SM~1~A\\x01Z", sent);
    const std::size_t spelled = expectConsoleLine("(INCOMING) MsgType=SM toCID=3 Buffer=A\\\\x01Z");
    expectConsoleLine("(REFLECT) SM~2~A\\\\x01Z", spelled);
    expectOnlyPrintableAscii(server().lines());
}

TEST_F(RobustnessTest, ConsoleCutsEachClientFieldAtItsLimit) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    const std::string b251(251, 'b');
    const std::string b256(256, 'b');
    struct Case {
        std::string body;
        std::string bufferShown;  // after "Buffer=" on the (INCOMING) line
        std::string lineShown;    // after "(REFLECT) ": the relayed line is one field
    };
    // A field shows at most 256 bytes. The relayed line spends 5 of them on "SM~1~", so it is cut
    // after 251 body bytes while Buffer still has room: a 256-byte body is whole in Buffer and
    // reports 5 more bytes in the relayed line. What is left out is counted in raw bytes, so a cut
    // 0x01 counts as 1, not as its 4 escaped characters.
    const Case cases[] = {
        {b251, b251, "SM~1~" + b251},
        {b251 + "b", b251 + "b", "SM~1~" + b251 + "... (1 more bytes)"},
        {b256, b256, "SM~1~" + b251 + "... (5 more bytes)"},
        {b256 + "b", b256 + "... (1 more bytes)", "SM~1~" + b251 + "... (6 more bytes)"},
        {b256 + "\x01", b256 + "... (1 more bytes)", "SM~1~" + b251 + "... (6 more bytes)"},
        {b251 + "\x01", b251 + "\\x01", "SM~1~" + b251 + "... (1 more bytes)"},
    };
    // Each case's lines are looked for after the last case's: two cases log alike.
    std::size_t from = 0;
    for (const Case& expected : cases) {
        // Sizes 252 and 257 occur twice each, so the last byte is needed to tell which case
        // failed.
        SCOPED_TRACE(std::to_string(expected.body.size()) + "-byte body ending in " +
                     ::testing::PrintToString(expected.body.back()));
        ann.send("SM~2~" + expected.body + "\n");
        EXPECT_EQ(bob.readLine(), "SM~1~" + expected.body);
        from = expectConsoleLine("(INCOMING) MsgType=SM toCID=2 Buffer=" + expected.bufferShown,
                                 from);
        // Starting at the (INCOMING) line makes the order part of the check, and the added one
        // starts the next case past this line.
        from = expectConsoleLine("(REFLECT) " + expected.lineShown, from) + 1;
    }
}

TEST_F(RobustnessTest, RecipientThatResetsMidBroadcastDoesNotHurtServerOrSender) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    TestClient& victim = join("Victim");
    constexpr int kBatches = 20;
    constexpr int kPerBatch = 50;
    for (int batch = 0; batch < kBatches; ++batch) {
        std::string lines;
        for (int i = 0; i < kPerBatch; ++i) {
            lines += "GM~0~" + std::to_string(batch * kPerBatch + i) + "\n";
        }
        ann.send(lines);
        // The reset comes after 100 of the 1,000 lines, so 900 more are sent while the server is
        // finding out that the victim has gone.
        if (batch == 1) {
            victim.reset();
        }
    }
    // Bob gets every line, in order, with the victim's farewell somewhere among them.
    constexpr int kTotal = kBatches * kPerBatch;
    int next = 0;
    int farewells = 0;
    // The farewell may come before, between or after the numbered lines, so the loop needs both
    // conditions. Any other line, or a gap in the numbers, ends the test at the ASSERT.
    while (next < kTotal || farewells == 0) {
        const std::string line = bob.readLine();
        if (line == "CD~3~Bye.") {
            ++farewells;
        } else {
            ASSERT_EQ(line, "GM~1~" + std::to_string(next));
            ++next;
        }
    }
    EXPECT_EQ(farewells, 1);
    EXPECT_EQ(ann.readLine(), "CD~3~Bye.");
    expectConsoleLine("(CID=3) CommHandler Exiting.");
    expectNothingQueued(ann);
    expectNothingQueued(bob);
    TestClient& dee = connect();
    dee.handshake("Dee");
    // The list names Ann and Bob only: the victim has left no entry behind, and the server still
    // takes new clients.
    EXPECT_EQ(dee.readLine(), "CL~0~1~~~~~1~20~Ann|2~~~~~1~20~Bob");
}

/// Whether this machine can use the IPv6 loopback address at all.
bool ipv6LoopbackAvailable() {
    // A socket can often be created even where ::1 is not configured, so only the bind settles it.
    // The port stays 0, which lets the kernel pick a free one, so a port in use cannot pass for
    // missing IPv6.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool usable = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return usable;
}

TEST_F(RobustnessTest, ClientsOverIpv4AndIpv6TalkToEachOther) {
    if (!ipv6LoopbackAvailable()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    TestClient& four = join("Four", "127.0.0.1");
    TestClient& six = join("Six", "::1");
    // One direction is addressed by id and the other is a broadcast to 0, so both ways of relaying
    // cross between the address families.
    four.send("SM~2~over v4\n");
    EXPECT_EQ(six.readLine(), "SM~1~over v4");
    six.send("GM~0~over v6\n");
    EXPECT_EQ(four.readLine(), "GM~2~over v6");
}

}  // namespace
}  // namespace hubrik::e2e
