// The real hubrik-cli against the real hubrik-server, over loopback, each test with a server
// of its own on a port the system picks, so client ids start at 1 every time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/UsageCase.h"

namespace hubrik::cli::test {
namespace {

using support::ChildProcess;
using support::Clock;
using support::UsageCase;

using namespace std::chrono_literals;

// An upper limit on a wait, not a pause: waits return as soon as their text or exit arrives, so a
// passing run stays quick.
constexpr auto kPatience = 10s;

// Computed at the call, so each wait gets a fresh ten seconds instead of what earlier waits in the
// same test left over.
Clock::time_point deadline() { return Clock::now() + kPatience; }

// SetUp() must have found the port before a client can start, since cliArgs() puts port_ on the
// command line. A fatal failure in SetUp() makes GoogleTest skip the test body, so tests can rely
// on port_ being above zero.
class CliEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.emplace(ChildProcess::withPipes({HUBRIK_SERVER_PATH, "0"}, ""));
        const std::string marker = "Listening on port ";
        ASSERT_TRUE(server_->waitForOutput(marker, deadline())) << server_->out();
        // The number stands between the marker and " (". Output can arrive in pieces, so waiting
        // for the marker alone could leave only the first digits of the port to be read.
        ASSERT_TRUE(server_->waitForOutput(" (", deadline()));
        // The index of the first digit. std::stoi stops at the first character that is no digit,
        // so "54321 (" gives 54321.
        const auto at = server_->out().find(marker) + marker.size();
        port_ = std::stoi(server_->out().substr(at));
        ASSERT_GT(port_, 0);
    }

    std::vector<std::string> cliArgs(std::vector<std::string> args) const {
        // Inserted in front, so a test's own options come later on the command line. A repeated
        // option takes its later value, which lets a case replace this port with another -p.
        args.insert(args.begin(), {HUBRIK_CLI_PATH, "-p", std::to_string(port_)});
        return args;
    }

    ChildProcess startCli(std::vector<std::string> args, std::string_view input = {}) const {
        return ChildProcess::withPipes(cliArgs(std::move(args)), input);
    }

    /// The server has read the handshake of the client that calls itself `name`.
    void waitForHandshake(const std::string& name) {
        // Waiting here before starting the next client fixes the order of ids: the first client
        // holds id 1 and is there to be written to. The text has no end mark after the name, so a
        // longer name with the same start would match too.
        ASSERT_TRUE(server_->waitForOutput("MsgType=CC2 toCID=0 Buffer=1~20~" + name, deadline()))
            << server_->out();
    }

    // Empty until SetUp() starts the server, because the fixture is constructed before there is a
    // process to hold.
    std::optional<ChildProcess> server_;
    int port_ = 0;
};

/// What a client that said goodbye received: `expected`, and perhaps the goodbye of client
/// `otherCid`, who left on reading its goodbye: that one is written to the others before the
/// server takes the leaving client out of the lobby, so a quick reply may still reach it.
void expectReceivedBeforeLeaving(const std::string& got, const std::string& expected,
                                 const std::string& otherCid) {
    // Whole outputs are compared, so a missing, repeated or reordered line fails. The extra
    // goodbye is accepted only as the last line.
    EXPECT_TRUE(got == expected || got == expected + "CD~" + otherCid + "~Bye.\n") << got;
}

TEST_F(CliEndToEndTest, SendReachesAnotherClient) {
    // Ann stays for Bob's goodbye.
    auto ann = startCli({"--name", "Ann", "--expect", "3"});
    waitForHandshake("Ann");

    auto bob = startCli({"--name", "Bob", "--send", "SM~1~hello Ann"});
    EXPECT_EQ(bob.waitForExit(deadline()), 0) << bob.err();
    // After "CL~0~" the entry reads as id "1", a separator, the placeholder status "~~~", a
    // separator, and the info "1~20~Ann".
    expectReceivedBeforeLeaving(bob.out(), "CL~0~1~~~~~1~20~Ann\n", "1");

    EXPECT_EQ(ann.waitForExit(deadline()), 0) << ann.err();
    // Arrival, message and goodbye make up the three lines of --expect 3. There is no CL line, as
    // nobody was there when Ann joined.
    EXPECT_EQ(ann.out(), "CC2~2~~~1~20~Bob\nSM~2~hello Ann\nCD~2~Bye.\n");
}

TEST_F(CliEndToEndTest, HandshakeClientListIsShownButNotCounted) {
    auto ann = startCli({"--name", "Ann", "--expect", "2"});
    waitForHandshake("Ann");

    // Bob sends to his own id; the list comes first and does not count towards --expect.
    auto bob = startCli({"--name", "Bob", "--send", "SM~2~to myself", "--expect", "1"});
    EXPECT_EQ(bob.waitForExit(deadline()), 0) << bob.err();
    // If the list counted, it would satisfy --expect 1 by itself and Bob could leave before his
    // own message came back.
    expectReceivedBeforeLeaving(bob.out(), "CL~0~1~~~~~1~20~Ann\nSM~2~to myself\n", "1");

    // Having got what he expected, Bob says goodbye.
    EXPECT_EQ(ann.waitForExit(deadline()), 0) << ann.err();
    // Bob's message went to his own id, so Ann's two lines are his arrival and his goodbye.
    EXPECT_EQ(ann.out(), "CC2~2~~~1~20~Bob\nCD~2~Bye.\n");
}

TEST_F(CliEndToEndTest, StandardInputLinesAreSentInOrder) {
    // The three lines end in a line feed, in a carriage return and line feed, and in nothing at
    // all; they must come back alike. The only client has id 1, so it is writing to itself.
    auto alone = startCli({"--expect", "3"}, "SM~1~one\nSM~1~two\r\nSM~1~three");
    EXPECT_EQ(alone.waitForExit(deadline()), 0) << alone.err();
    EXPECT_EQ(alone.out(), "SM~1~one\nSM~1~two\nSM~1~three\n");
}

TEST_F(CliEndToEndTest, ReachesTheServerOverIpv6Loopback) {
    if (server_->out().find("IPv6") == std::string::npos) {
        GTEST_SKIP() << "the server listens on IPv4 only here";
    }
    auto alone = startCli({"-H", "::1", "--send", "SM~1~over six", "--expect", "1"});
    EXPECT_EQ(alone.waitForExit(deadline()), 0) << alone.err();
    EXPECT_EQ(alone.out(), "SM~1~over six\n");
}

/// A port with a socket bound to it but not listening, so connecting there is refused.
class ClosedPort {
public:
    // The zeroed address leaves the port at 0, which asks the system to pick one, and
    // getsockname() then writes the chosen port back into it. If any step fails, port_ stays 0,
    // which the test checks for before using it.
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (fd_ >= 0 && ::bind(fd_, generic, size) == 0 &&
            ::getsockname(fd_, generic, &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time and give up the port while the other
    // object still reports it.
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    [[nodiscard]] int port() const noexcept { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// The argument "CLOSED" is a placeholder that the test replaces. outputStart is only a prefix of
// standard output, so an empty one accepts any output.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string outputStart;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ExitCase& testCase, std::ostream* out) { *out << testCase.name; }

class CliExitStatusTest : public CliEndToEndTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(CliExitStatusTest, TellsOutcomesApart) {
    const auto& testCase = GetParam();
    // Must live until the client has exited: the bound socket keeps another process from taking
    // the port and listening on it.
    const ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    auto args = testCase.args;
    // The port is known only while the test runs, long after the table of cases was built, hence
    // the replacement here.
    for (auto& arg : args) {
        if (arg == "CLOSED") {
            arg = std::to_string(closed.port());
        }
    }
    auto cli = startCli(args, testCase.input);
    EXPECT_EQ(cli.waitForExit(deadline()), testCase.status) << cli.err();
    EXPECT_TRUE(cli.out().starts_with(testCase.outputStart)) << cli.out();
}

// WaitOver and Timeout differ only in --expect: a wait that runs out is success by itself, but
// status 3 when an expected line is still missing. In ClosedBeforeExpect the client sends a
// goodbye itself, so the server ends the connection before any line arrives, which is status 1.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CliExitStatusTest,
    ::testing::Values(
        ExitCase{"LeavesAfterInput", {}, "SM~1~me\n", 0, "SM~1~me\n"},
        ExitCase{"ExpectMet",
                 {"--send", "SM~1~a", "--send", "SM~1~b", "--expect", "2"},
                 "",
                 0,
                 "SM~1~a\nSM~1~b\n"},
        ExitCase{"WaitOver", {"--wait", "0.2"}, "", 0, ""},
        ExitCase{"ConnectionFailure", {"-p", "CLOSED", "--send", "SM~0~x"}, "", 1, ""},
        ExitCase{"ClosedBeforeExpect", {"--send", "CD~0~gone", "--expect", "1"}, "", 1, ""},
        ExitCase{"Refused",
                 {"--client-version", "1.10", "--send", "SM~0~x"},
                 "",
                 2,
                 "SM~0~The client version you are using"},
        ExitCase{"Timeout", {"--expect", "1", "--wait", "0.3"}, "", 3, ""},
        ExitCase{"Usage", {"--expect", "0"}, "", 64, ""}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

/// The command line alone, before any connection.
class CliUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsageTest, OneLineNamingTheFaultAndItsStatus) {
    support::expectUsageOutcome(HUBRIK_CLI_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CliUsageTest,
    ::testing::Values(
        UsageCase{"Help", {"-p", "0", "--help"}, 0, "Usage: hubrik-cli [OPTIONS]\n", ""},
        UsageCase{"Version", {"--version"}, 0, "hubrik-cli ", ""},
        UsageCase{"UnknownOption",
                  {"--bogus=1"},
                  64,
                  "",
                  "hubrik-cli: unknown option '--bogus' (see --help)\n"},
        UsageCase{"StrayArgument",
                  {"-p", "5500", "lobby"},
                  64,
                  "",
                  "hubrik-cli: unexpected argument 'lobby' (see --help)\n"},
        UsageCase{"ShortHelp", {"-p", "0", "-h"}, 0, "Usage: hubrik-cli [OPTIONS]\n", ""},
        UsageCase{"HostMissing",
                  {"-H"},
                  64,
                  "",
                  "hubrik-cli: option -H needs a HOST (see --help)\n"},
        UsageCase{"HostAfterHelpOfOld",
                  {"-h", "lobby.example", "--send", "SM~0~hi"},
                  64,
                  "",
                  "hubrik-cli: -h is help now; give the host as -H lobby.example or --host "
                  "lobby.example (see --help)\n"},
        UsageCase{"ValueMissing",
                  {"--wait"},
                  64,
                  "",
                  "hubrik-cli: option --wait needs a value (see --help)\n"},
        UsageCase{"PortAboveRange",
                  {"-p", "65536"},
                  64,
                  "",
                  "hubrik-cli: invalid PORT '65536': expected 1 to 65535 (see --help)\n"},
        UsageCase{"ControlBytesStayOnOneLine",
                  {"--expect", "1\n2\x1b"},
                  64,
                  "",
                  "hubrik-cli: invalid count '1\\x0a2\\x1b' for --expect: expected 1 or more "
                  "(see --help)\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CliEndToEndTest, InteractiveShowsTrafficReadablyAndSendsCommands) {
    auto bob = startCli({"--name", "Bob", "--expect", "2"});
    waitForHandshake("Bob");

    auto ann = ChildProcess::onTerminal(cliArgs({"--name", "Ann"}));
    ASSERT_TRUE(ann.waitForOutput("Clients here (1):", deadline())) << ann.out();
    ASSERT_TRUE(ann.waitForOutput("  1   Bob   1.20     -", deadline())) << ann.out();

    ann.type("/to 1 hello Bob\n");
    EXPECT_EQ(bob.waitForExit(deadline()), 0) << bob.err();
    EXPECT_EQ(bob.out(), "CC2~2~~~1~20~Ann\nSM~2~hello Bob\n");
    EXPECT_TRUE(ann.waitForOutput("* 1 Bob left: Bye.", deadline())) << ann.out();

    // Whatever another client sends, the terminal gets no control bytes of theirs.
    auto eve = startCli({"--name", "Eve\x1b]0;t\x07", "--send", "SM~0~\x1b[2Jboo"});
    EXPECT_EQ(eve.waitForExit(deadline()), 0) << eve.err();
    EXPECT_TRUE(ann.waitForOutput("* 3 arrived: Eve\\x1b]0;t\\x07 (client 1.20)", deadline()))
        << ann.out();
    EXPECT_TRUE(ann.waitForOutput("[3 Eve\\x1b]0;t\\x07] SM: \\x1b[2Jboo", deadline()))
        << ann.out();
    EXPECT_TRUE(ann.waitForOutput("* 3 Eve\\x1b]0;t\\x07 left: Bye.", deadline())) << ann.out();
    EXPECT_EQ(ann.out().find('\x1b'), std::string::npos);

    ann.type("/quit\n");
    EXPECT_EQ(ann.waitForExit(deadline()), 0) << ann.out();
}

TEST_F(CliEndToEndTest, InteractiveChatsToATargetAndKnowsTheLobby) {
    // Alone, the cli says so rather than waiting for a list that will not come.
    auto ann = ChildProcess::onTerminal(cliArgs({"--name", "Ann", "--type", "XY"}));
    ASSERT_TRUE(ann.waitForOutput("No one else is here yet", deadline())) << ann.out();
    EXPECT_TRUE(ann.waitForOutput("all> ", deadline())) << ann.out();

    auto bob = ChildProcess::onTerminal(cliArgs({"--name", "Bob"}));
    ASSERT_TRUE(bob.waitForOutput("You are probably client 2", deadline())) << bob.out();
    ASSERT_TRUE(ann.waitForOutput("* 2 arrived: Bob (client 1.20)", deadline())) << ann.out();

    // The first plain line is a chat line, not a second handshake.
    ann.type("hello is anyone here\n");
    ASSERT_TRUE(bob.waitForOutput("[1 Ann] XY: hello is anyone here", deadline())) << bob.out();

    bob.type("/status away\n");
    ASSERT_TRUE(ann.waitForOutput("* 2 Bob status: away", deadline())) << ann.out();

    // /to ID changes the target and the prompt; later plain lines go to that client alone,
    // with Ann's type and the SM of none carried over.
    ann.type("/to 2\n");
    ASSERT_TRUE(ann.waitForOutput("2 Bob> ", deadline())) << ann.out();
    ann.type("just you\n");
    ASSERT_TRUE(bob.waitForOutput("[1 Ann] XY: just you", deadline())) << bob.out();
    ann.type("/raw QQ~2~as typed\n");
    ASSERT_TRUE(bob.waitForOutput("[1 Ann] QQ: as typed", deadline())) << bob.out();

    // A client nobody has seen is refused here, since the server would drop us for it.
    ann.type("/to 9 anyone?\n");
    ASSERT_TRUE(ann.waitForOutput("! No client 9 has been seen here", deadline())) << ann.out();

    ann.type("/who\n");
    ASSERT_TRUE(ann.waitForOutput("  2   Bob   1.20     away", deadline())) << ann.out();

    bob.type("/quit\n");
    EXPECT_EQ(bob.waitForExit(deadline()), 0) << bob.out();
    ASSERT_TRUE(ann.waitForOutput("* 2 Bob left: Bye.", deadline())) << ann.out();
    ASSERT_TRUE(ann.waitForOutput("plain lines go to everyone again", deadline())) << ann.out();
    ann.type("still here?\n");
    ann.type("/quit\n");
    EXPECT_EQ(ann.waitForExit(deadline()), 0) << ann.out();
    // What the server saw: chat lines with their type and destination, never a bare text.
    EXPECT_TRUE(server_->waitForOutput("MsgType=XY toCID=0 Buffer=hello is anyone here",
                                       deadline()))
        << server_->out();
    EXPECT_TRUE(server_->waitForOutput("MsgType=XY toCID=2 Buffer=just you", deadline()));
    EXPECT_TRUE(server_->waitForOutput("MsgType=XY toCID=0 Buffer=still here?", deadline()));
}

}  // namespace
}  // namespace hubrik::cli::test
