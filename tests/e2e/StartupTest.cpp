// Start-up: the banner, the listening line, and the port argument.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ServerProcess.h"
#include "TestClient.h"

namespace hubrik::e2e {
namespace {

const std::string kRule(64, '-');

/// The banner, with the two credit lines (3 and 4) left open.
void expectBanner(const std::vector<std::string>& lines) {
    // Guards the indexing below. It ends only this helper, so a caller that indexes further lines
    // needs a size check of its own.
    ASSERT_GE(lines.size(), 10U);
    EXPECT_EQ(lines[0], "Hubrik Server");
    EXPECT_EQ(lines[1], "Version 1.10.0.");
    EXPECT_FALSE(lines[2].empty());
    EXPECT_FALSE(lines[3].empty());
    EXPECT_EQ(lines[4], kRule);
    EXPECT_EQ(lines[5], "Default connection port is 5500.");
    EXPECT_EQ(lines[6], "A different port can be specified on the command line.");
    EXPECT_EQ(lines[7], kRule);
    EXPECT_EQ(lines[8], "This version of the sever requires client version 1.20 or later.");
    EXPECT_EQ(lines[9], kRule);
}

/// Connects and expects the server to take the connection as a client.
void expectAccepts(ServerProcess& server, std::uint16_t port) {
    // The connection closes when this function returns. As id 1 is expected below, call this only
    // for the first client of a server.
    TestClient client("127.0.0.1", port);
    ASSERT_TRUE(client.connected()) << client.error();
    const auto accepted = server.waitForLine("Socket connect...");
    ASSERT_TRUE(accepted);
    // Searching from the index of the accept line also checks the order: a "Client connected."
    // line printed earlier would not count.
    EXPECT_TRUE(server.waitForLine("Client connected. (CID=1)", kPatience, accepted->index));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    return all;
}

TEST(StartupTest, PrintsBannerThenListeningLineWithBoundPort) {
    ServerProcess server({"0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);
    // Taken after port() has seen the listening line, so the snapshot holds that line and
    // everything printed before it.
    const auto lines = server.lines();
    expectBanner(lines);
    // Ten banner lines and the listening line, with nothing between or after them.
    ASSERT_EQ(lines.size(), 11U) << joined(lines);
    // The trailing space ends the number, so port 550 would not be satisfied by a line that names
    // 5500.
    EXPECT_TRUE(lines[10].starts_with("Listening on port " + std::to_string(*port) + " "))
        << lines[10];
    // A connection to the printed port shows that the number is the one really bound.
    expectAccepts(server, *port);
    EXPECT_TRUE(server.errorLines().empty()) << joined(server.errorLines());
}

TEST(StartupTest, IgnoresArgumentsAfterThePort) {
    // Both extra arguments are refused when they stand in the port's place (see
    // BadPortArgumentTest), so the server can only start here if it ignores them.
    ServerProcess server({"0", "abc", "-1"});
    const auto port = server.port();
    ASSERT_TRUE(port) << joined(server.errorLines());
    expectAccepts(server, *port);
}

struct PortCase {
    const char* name;
    const char* argument;
};

class BadPortArgumentTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(BadPortArgumentTest, EndsAfterBannerWithUsageStatus) {
    const std::string argument = GetParam().argument;
    ServerProcess server({argument});
    // Waiting for the end first means the snapshots below are not taken while the server is still
    // running.
    EXPECT_EQ(server.waitForExit(), 64);
    const auto lines = server.lines();
    expectBanner(lines);
    // Exactly the banner: a refused port must not lead to a listening line.
    EXPECT_EQ(lines.size(), 10U) << joined(lines);
    const auto errors = server.errorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find(argument), std::string::npos) << errors.front();
}

// 65536 is one above the highest port, and 99999999999 does not fit in 32 bits. A lenient parser
// such as strtol would read 12 from "12x" and accept "+5" and " 80", so these cases hold the
// server to plain digits.
INSTANTIATE_TEST_SUITE_P(StartupTest, BadPortArgumentTest,
                         ::testing::Values(PortCase{"Word", "abc"},
                                           PortCase{"Negative", "-1"},
                                           PortCase{"AboveRange", "65536"},
                                           PortCase{"Empty", ""},
                                           PortCase{"TrailingLetter", "12x"},
                                           PortCase{"PlusSign", "+5"},
                                           PortCase{"LeadingSpace", " 80"},
                                           PortCase{"BeyondAnyInteger", "99999999999"},
                                           PortCase{"Hexadecimal", "0x10"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* named;  ///< what the error line must name
};

class BadOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(BadOptionTest, EndsWithUsageStatusAndOneLineNamingIt) {
    ServerProcess server(GetParam().arguments);
    EXPECT_EQ(server.waitForExit(), 64);
    const auto errors = server.errorLines();
    // Exactly one line, unlike the port cases above, which accept further error lines after the
    // first.
    ASSERT_EQ(errors.size(), 1U) << joined(errors);
    EXPECT_NE(errors.front().find(GetParam().named), std::string::npos) << errors.front();
    const auto lines = server.lines();
    // The banner is left open here; what matters is that the server never got as far as listening.
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Listening on port");
    })) << joined(lines);
}

// Options take their value after "=" or as the next argument, and may stand before or after the
// port. In OutOfRange the first "0" is therefore the option's value and the second the port; in
// MissingValue the option comes last, so no value can follow.
INSTANTIATE_TEST_SUITE_P(
    StartupTest, BadOptionTest,
    ::testing::Values(OptionCase{"Unknown", {"--max-client=5", "0"}, "--max-client"},
                      OptionCase{"OutOfRange", {"--max-clients", "0", "0"}, "--max-clients"},
                      OptionCase{"Word", {"0", "--line-rate=many"}, "many"},
                      OptionCase{"MissingValue", {"0", "--handshake-timeout"},
                                 "--handshake-timeout"},
                      OptionCase{"BadMonitor", {"--monitor", "localhost:80", "0"},
                                 "localhost:80"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(StartupTest, RunsWithEveryOptionGiven) {
    // Mixes both ways of giving a value, with limits that leave room for the one client that
    // connects below.
    ServerProcess server({"--handshake-timeout=5", "--max-clients", "10", "--max-per-address=4",
                          "--line-rate", "100", "--log-field-limit=64", "0"});
    const auto port = server.port();
    ASSERT_TRUE(port) << joined(server.errorLines());
    expectAccepts(server, *port);
}

/// The allocator tunables in the environment the process `pid` runs with now; none when unset.
std::optional<std::string> tunablesOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    // Read to the end through iterators, because files in /proc report a size of zero. The extra
    // parentheses around the first argument keep this from being parsed as a function declaration.
    const std::string environment((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    const std::string name = "GLIBC_TUNABLES=";
    // Entries end in a zero byte and are compared only at their start, so the name inside another
    // variable's value does not match. In "A=1\0GLIBC_TUNABLES=x\0" the first entry ends at 3, the
    // second starts at 4 and ends at 20, and with a 15-character name one character, "x", is
    // returned.
    for (std::size_t at = 0; at < environment.size();) {
        // A last entry without its zero byte gives npos, which min turns into the end of the text;
        // the step past it then ends the loop.
        const std::size_t end = std::min(environment.find('\0', at), environment.size());
        if (environment.compare(at, name.size(), name) == 0) {
            return environment.substr(at + name.size(), end - at - name.size());
        }
        at = end + 1;
    }
    return std::nullopt;
}

/// Sets (or, given null, unsets) the allocator tunables this test process hands its children,
/// and restores them.
class GivenTunables {
public:
    explicit GivenTunables(const char* value) {
        if (const char* old = std::getenv("GLIBC_TUNABLES")) {
            // Copied into a string, because the pointer from getenv may no longer be valid once
            // the variable is changed.
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv("GLIBC_TUNABLES", value, 1);
        } else {
            ::unsetenv("GLIBC_TUNABLES");
        }
    }
    ~GivenTunables() {
        if (old_) {
            ::setenv("GLIBC_TUNABLES", old_->c_str(), 1);
        } else {
            ::unsetenv("GLIBC_TUNABLES");
        }
    }
    // A copy would restore the variable a second time, possibly over a later setting.
    GivenTunables(const GivenTunables&) = delete;
    GivenTunables& operator=(const GivenTunables&) = delete;

private:
    // None when the variable was not set at all, in which case the destructor unsets it again
    // instead of leaving it empty.
    std::optional<std::string> old_;
};

// The server restarts itself once, as the same process and with the same arguments, to run
// without the allocator's per-thread cache; an operator's own cache size is left alone, and
// other tunables do not stop it.
TEST(StartupTest, RunsWithoutThePerThreadAllocatorCacheUnlessTheOperatorSizedIt) {
    struct Case {
        const char* given;
        /// What the server's environment shows; null: not checked, as the library rewrites
        /// a list of several tunables in place once it has read them.
        const char* running;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.tcache_count=2", "glibc.malloc.tcache_count=2"},
        {"glibc.malloc.arena_max=3", nullptr},
    };
    for (const Case& c : cases) {
        // Must come before the server, which inherits the environment when it starts. Destruction
        // runs in reverse order, so the server is gone before the old value returns.
        const GivenTunables given(c.given);
        ServerProcess server({"--max-clients", "10", "0"});
        const auto port = server.port();
        ASSERT_TRUE(port) << joined(server.errorLines());
        expectAccepts(server, *port);
        // One banner: nothing was printed before the restart.
        const auto lines = server.lines();
        expectBanner(lines);
        // Since a restart through exec keeps the same output pipe, a banner printed before it
        // would show up here as a second one.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Hubrik Server"), 1) << joined(lines);
        // Still known by its own name to ps, top and pkill after the restart.
        std::ifstream comm("/proc/" + std::to_string(server.pid()) + "/comm");
        std::string name;
        // The kernel sets this name on exec from the last part of the path and keeps at most 15
        // characters; "hubrik-server" has 13 and is shown whole.
        std::getline(comm, name);
        EXPECT_EQ(name, "hubrik-server");
        if (c.running != nullptr) {
            // The process id is still the right one after the restart, because exec replaces the
            // program and not the process.
            EXPECT_EQ(tunablesOf(server.pid()), std::optional<std::string>(c.running))
                << (c.given == nullptr ? "(unset)" : c.given);
        }
    }
}

/// A loopback listener on a port the system chose, held for the test's lifetime.
class OccupiedPort {
public:
    OccupiedPort() {
        // Close-on-exec keeps the server under test from inheriting this socket.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed address asks for port 0, so bind picks a free one and getsockname reports
        // which. On Linux a listening socket also blocks a second bind that uses SO_REUSEADDR,
        // which a merely bound one might not.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // Leaves port_ at 0 for the test to notice; a descriptor that was opened is still
            // closed by the destructor.
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~OccupiedPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OccupiedPort(const OccupiedPort&) = delete;
    OccupiedPort& operator=(const OccupiedPort&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(StartupTest, PortInUseEndsWithStatusOneAndTheReason) {
    const OccupiedPort occupied;
    // Port 0 would make the server choose a free port and run, so the test stops here if the
    // listener could not be set up.
    ASSERT_NE(occupied.port(), 0);
    ServerProcess server({std::to_string(occupied.port())});
    // Status 1 tells a failure while starting from a bad command line, which ends with 64.
    EXPECT_EQ(server.waitForExit(), 1);
    const auto lines = server.lines();
    expectBanner(lines);
    EXPECT_EQ(lines.size(), 10U) << joined(lines);
    const std::string errors = joined(server.errorLines());
    EXPECT_NE(errors.find(std::to_string(occupied.port())), std::string::npos) << errors;
    // The expected text comes from the system's own message for EADDRINUSE, so the test does not
    // fix its wording.
    EXPECT_NE(errors.find(std::generic_category().message(EADDRINUSE)), std::string::npos)
        << errors;
}

}  // namespace
}  // namespace hubrik::e2e
