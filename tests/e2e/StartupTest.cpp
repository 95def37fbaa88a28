// Start-up: the banner, the listening line, the port argument, the ways the server is
// started, and signals that come while it starts.
#include <arpa/inet.h>
#include <pthread.h>
#include <elf.h>
#include <netinet/in.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TestClient.h"
#include "platform/Memory.h"
#include "server/Signals.h"
#include "support/Waiting.h"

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

void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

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

void PrintTo(const OptionCase& c, std::ostream* out) { *out << c.name; }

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

INSTANTIATE_TEST_SUITE_P(
    StartupTest, BadOptionTest,
    ::testing::Values(OptionCase{"Unknown", {"--max-client=5", "0"}, "--max-client"},
                      OptionCase{"OutOfRange", {"--max-clients", "0", "0"}, "--max-clients"},
                      OptionCase{"Word", {"0", "--line-rate=many"}, "many"},
                      OptionCase{"MissingValue", {"0", "--handshake-timeout"},
                                 "--handshake-timeout"},
                      OptionCase{"BadMonitor", {"--monitor", "localhost:80", "0"},
                                 "localhost:80"},
                      OptionCase{"Ipv6PrefixZero", {"--ipv6-prefix=0", "0"}, "--ipv6-prefix"},
                      OptionCase{"TrustedProxyName", {"--trusted-proxy", "lb.local", "0"},
                                 "lb.local"}),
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

/// A field of /proc/<pid>/status ("SigBlk", ...) as text; empty when unreadable.
std::string statusField(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string row; std::getline(status, row);) {
        if (row.starts_with(field) && row.size() > field.size() && row[field.size()] == ':') {
            const std::size_t value = row.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? "" : row.substr(value);
        }
    }
    return "";
}

/// The signals process `pid`'s main thread blocks now, one bit each (signal N: bit N - 1);
/// none when unreadable.
std::optional<std::uint64_t> blockedBy(pid_t pid) {
    const std::string mask = statusField(pid, "SigBlk");
    if (mask.empty()) {
        return std::nullopt;
    }
    return std::stoull(mask, nullptr, 16);
}

/// The same bits for a signal set.
std::uint64_t bitsOf(const sigset_t& set) {
    std::uint64_t bits = 0;
    for (int signal = 1; signal <= 64; ++signal) {
        if (sigismember(&set, signal) == 1) {
            bits |= std::uint64_t{1} << (signal - 1);
        }
    }
    return bits;
}

/// What a server started now from this thread blocks once its own code has run: what it
/// inherits from this thread, and the signals it handles.
std::uint64_t blockedOnceRunning() {
    sigset_t inherited;
    (void)pthread_sigmask(SIG_BLOCK, nullptr, &inherited);
    return bitsOf(inherited) | bitsOf(signals::handledSignals());
}

/// The CPU time process `pid` has used so far, in clock ticks; none when unreadable.
std::optional<long> cpuTicksOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The name in parentheses may hold spaces; the fields after it do not.
    std::istringstream fields(stat.substr(std::min(stat.rfind(')') + 2, stat.size())));
    std::vector<std::string> field(std::istream_iterator<std::string>(fields), {});
    constexpr std::size_t kUserTime = 11;  // then the system time, counted from the state
    if (field.size() <= kUserTime + 1) {
        return std::nullopt;
    }
    return std::stol(field[kUserTime]) + std::stol(field[kUserTime + 1]);
}

/// The value of `type` in process `pid`'s auxiliary vector; none when unreadable or absent.
std::optional<unsigned long> auxvOf(pid_t pid, unsigned long type) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/auxv", std::ios::binary);
    for (unsigned long entry[2]; file.read(reinterpret_cast<char*>(entry), sizeof entry);) {
        if (entry[0] == type) {
            return entry[1];
        }
    }
    return std::nullopt;
}

/// The dynamic loader that the ELF file at `path` names for itself; empty when none.
std::string interpreterOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        return "";
    }
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr program{};
        file.seekg(static_cast<std::streamoff>(header.e_phoff + static_cast<std::size_t>(i) * sizeof program));
        if (!file.read(reinterpret_cast<char*>(&program), sizeof program)) {
            return "";
        }
        if (program.p_type == PT_INTERP) {
            std::string interpreter(program.p_filesz, '\0');
            file.seekg(static_cast<std::streamoff>(program.p_offset));
            file.read(interpreter.data(), static_cast<std::streamsize>(interpreter.size()));
            return interpreter.substr(0, interpreter.find('\0'));
        }
    }
    return "";
}

/// The first of these paths that is an executable file; empty when none.
std::string firstProgram(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return "";
}

/// A copy of the server's file with a capability set on it, so the system runs it in secure
/// mode; removed with the object. ready() is false, and why() says why, where the capability
/// cannot be set (no setcap, no privilege, a file system that does not keep it).
class CapableCopy {
public:
    CapableCopy() {
        const std::string setcap = firstProgram({"/usr/sbin/setcap", "/sbin/setcap"});
        if (setcap.empty()) {
            why_ = "setcap is not installed (libcap2-bin)";
            return;
        }
        std::string name =
            (std::filesystem::temp_directory_path() / "hubrik-capable-XXXXXX").string();
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            why_ = "cannot create a temporary file";
            return;
        }
        ::close(fd);
        path_ = name;
        std::error_code error;
        std::filesystem::copy_file(HUBRIK_SERVER_BINARY, path_,
                                   std::filesystem::copy_options::overwrite_existing, error);
        // Read and run by the unprivileged user the test starts it as.
        if (error || ::chmod(path_.c_str(), 0755) != 0) {
            why_ = "cannot copy the server: " + error.message();
            return;
        }
        support::ChildProcess set({setcap, "cap_net_bind_service+ep", path_});
        if (set.waitForExit(kPatience) != std::optional<int>(0)) {
            why_ = "setcap failed: " + set.err();
            return;
        }
        ready_ = true;
    }
    ~CapableCopy() {
        if (!path_.empty()) {
            (void)::unlink(path_.c_str());
        }
    }
    CapableCopy(const CapableCopy&) = delete;
    CapableCopy& operator=(const CapableCopy&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::string& why() const { return why_; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    bool ready_ = false;
    std::string why_;
};

/// Expects the server to have ended with status 0 and the last lines of a stop on `signal`.
void expectStoppedOn(ServerProcess& server, std::string_view signal) {
    EXPECT_EQ(server.waitForExit(), std::optional<int>(0)) << joined(server.errorLines());
    const auto lines = server.lines();
    ASSERT_GE(lines.size(), 2U) << joined(lines);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("Stats: ")) << joined(lines);
    EXPECT_EQ(lines.back(), "Server stopped on " + std::string(signal) + ".") << joined(lines);
}

/// Starts the server as `launch` says and expects it to start once, as the same program with
/// the environment it was given, to listen and take a client, to sit idle, and to stop
/// cleanly. `secure`: the system must run it in secure mode, or the test is skipped.
void expectStartsOnceAndListens(const Launch& launch, bool secure = false) {
    ServerProcess server({"0"}, launch);
    const auto port = server.port();
    ASSERT_TRUE(port) << joined(server.lines()) << joined(server.errorLines());
    if (secure && auxvOf(server.pid(), AT_SECURE) != std::optional<unsigned long>(1)) {
        GTEST_SKIP() << "the system did not run the server in secure mode";
    }
    expectAccepts(server, *port);
    const auto lines = server.lines();
    expectBanner(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Hubrik Server"), 1) << joined(lines);
    EXPECT_EQ(tunablesOf(server.pid()),
              launch.tunables.value_or(std::string(platform::kNoThreadCacheTunable)));
    // A server that starts itself over and over burns a core; one that waits uses none. The
    // time is the measure: the processor time used over half a second of it.
    const auto before = cpuTicksOf(server.pid());
    std::this_thread::sleep_for(milliseconds{500});
    const auto after = cpuTicksOf(server.pid());
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after - *before, ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in half a second";
    server.signal(SIGTERM);
    expectStoppedOn(server, "SIGTERM");
}

// However it is started, the server starts once and listens: with the allocator setting in
// its environment or without it (it once restarted itself to add it), and through the
// dynamic loader, as debuggers and packaging tools start programs (/proc/self/exe is then
// the loader).
TEST(StartupTest, StartsOnceAndListensHoweverItIsStarted) {
    const std::string loader = interpreterOf(HUBRIK_SERVER_BINARY);
    ASSERT_FALSE(loader.empty()) << "the server names no dynamic loader";
    const struct {
        const char* name;
        Launch launch;
    } cases[] = {
        {"as the units start it", {}},
        {"without the allocator setting", {{}, "", ""}},
        {"through the dynamic loader, without the setting", {{loader}, "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectStartsOnceAndListens(c.launch);
    }
}

// With a file capability (the usual way to bind a low port without root) the system runs the
// server in secure mode, where the library ignores the allocator setting: the server starts
// once all the same. The capability is set on a copy of the binary.
TEST(StartupTest, StartsOnceAndListensWithAFileCapability) {
    const CapableCopy capable;
    if (!capable.ready()) {
        GTEST_SKIP() << capable.why();
    }
    Launch launch{{}, capable.path(), std::nullopt};
    // Secure mode comes with a capability the starting user lacks: as root, the server is
    // started as nobody.
    if (::geteuid() == 0) {
        const std::string setpriv = firstProgram({"/usr/bin/setpriv", "/bin/setpriv"});
        if (setpriv.empty()) {
            GTEST_SKIP() << "setpriv is not installed";
        }
        launch.through = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    expectStartsOnceAndListens(launch, true);
}

struct EarlySignalCase {
    const char* test;
    const char* name;
    int signal;
    bool stops;
    bool monitor = false;  ///< with the monitor, whose port the stop closes
};

void PrintTo(const EarlySignalCase& c, std::ostream* out) { *out << c.test; }

class EarlySignalTest : public ::testing::TestWithParam<EarlySignalCase> {};

// A supervisor may stop what it has just started, or ask for the counters at once: a signal
// the server handles, sent as soon as the program's own code runs or at any later point of
// its start-up, never takes its default action. A stop ends with the counters, the last line
// and status 0; a request for the counters prints them and the server goes on.
TEST_P(EarlySignalTest, IsHandledAtAnyMomentOfStartUp) {
#if defined(__SANITIZE_THREAD__)
    constexpr int kStarts = 10;  // each stop of a server under this sanitizer takes a second
#else
    constexpr int kStarts = 30;
#endif
    // The start-ups are spread over the first few milliseconds, where a plain build listens.
    constexpr std::chrono::microseconds kSpread{100};
    const EarlySignalCase& c = GetParam();
    const std::uint64_t running = blockedOnceRunning();
    int beforeListening = 0;
    for (int start = 0; start < kStarts && !HasFailure(); ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        ServerProcess server(c.monitor ? std::vector<std::string>{"--monitor", "127.0.0.1:0", "0"}
                                       : std::vector<std::string>{"0"});
        // The earliest the program can take a signal: once its own code has run. Before, as
        // the loader maps it, the default action is all there is; and a runtime that blocks
        // every signal for a moment (a sanitizer's) is not the program's own mask.
        const auto deadline = support::deadlineAfter(kPatience);
        while (blockedBy(server.pid()) != running && !server.hasExited() &&
               Clock::now() < deadline) {
        }
        std::this_thread::sleep_for(kSpread * start);  // the moment of the signal is the case
        const std::size_t linesOnceListening = c.monitor ? 12 : 11;
        beforeListening += server.lineCount() < linesOnceListening ? 1 : 0;
        server.signal(c.signal);
        if (c.stops) {
            expectStoppedOn(server, c.name);
            // The banner and the listening lines, then the stop's two.
            const auto lines = server.lines();
            expectBanner(lines);
            EXPECT_EQ(lines.size(), linesOnceListening + 2) << joined(lines);
        } else {
            ASSERT_TRUE(server.waitForLine([](std::string_view line) {
                return line.starts_with("Stats: ");
            })) << joined(server.lines());
            ASSERT_TRUE(server.port()) << joined(server.lines());
            EXPECT_FALSE(server.hasExited());
            server.signal(SIGTERM);
            expectStoppedOn(server, "SIGTERM");
        }
    }
    std::cout << beforeListening << " of " << kStarts
              << " signals were sent before the server said it listened\n";
}

INSTANTIATE_TEST_SUITE_P(StartupTest, EarlySignalTest,
                         ::testing::Values(EarlySignalCase{"SIGUSR1", "SIGUSR1", SIGUSR1, false},
                                           EarlySignalCase{"SIGTERM", "SIGTERM", SIGTERM, true},
                                           EarlySignalCase{"SIGHUP", "SIGHUP", SIGHUP, true},
                                           EarlySignalCase{"SIGTERMWithTheMonitor", "SIGTERM",
                                                           SIGTERM, true, true}),
                         [](const auto& testCase) { return std::string(testCase.param.test); });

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

struct RefusedConfigurationCase {
    const char* name;
    /// The command line, given a port another socket holds and a directory of the test's own.
    std::vector<std::string> (*arguments)(std::uint16_t occupied, const std::string& directory);
    const char* named;  ///< what the error line must name
};

class RefusedConfigurationTest : public ::testing::TestWithParam<RefusedConfigurationCase> {};

// Status 78 tells a service manager not to try again: the same options fail the same way.
TEST_P(RefusedConfigurationTest, EndsWithStatus78AndTheReason) {
    const OccupiedPort occupied;
    ASSERT_NE(occupied.port(), 0);
    std::string directory = (std::filesystem::temp_directory_path() / "hubrik-refused-XXXXXX");
    ASSERT_NE(::mkdtemp(directory.data()), nullptr);
    {
        ServerProcess server(GetParam().arguments(occupied.port(), directory));
        EXPECT_EQ(server.waitForExit(), 78);
        const std::string errors = joined(server.errorLines());
        EXPECT_NE(errors.find(GetParam().named), std::string::npos) << errors;
        const auto lines = server.lines();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Server stopped");
        })) << joined(lines);
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    StartupTest, RefusedConfigurationTest,
    ::testing::Values(
        RefusedConfigurationCase{"MonitorPortInUse",
                                 [](std::uint16_t occupied, const std::string&) {
                                     return std::vector<std::string>{
                                         "--monitor", "127.0.0.1:" + std::to_string(occupied),
                                         "0"};
                                 },
                                 "Cannot serve the monitor"},
        RefusedConfigurationCase{"MonitorAddressNotLocal",
                                 [](std::uint16_t, const std::string&) {
                                     return std::vector<std::string>{"--monitor",
                                                                     "192.0.2.1:0", "0"};
                                 },
                                 "Cannot serve the monitor on 192.0.2.1:0"},
        RefusedConfigurationCase{"BanFileUnreadable",
                                 [](std::uint16_t, const std::string& directory) {
                                     // A directory: unreadable as a file even for root.
                                     return std::vector<std::string>{"--ban-file", directory,
                                                                     "0"};
                                 },
                                 "Cannot use the ban file"},
        RefusedConfigurationCase{"AdminSocketInMissingDirectory",
                                 [](std::uint16_t, const std::string& directory) {
                                     return std::vector<std::string>{
                                         "--admin-socket", directory + "/missing/admin.sock",
                                         "0"};
                                 },
                                 "Cannot open the admin socket"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace hubrik::e2e
