// The real server under a stand-in for its service manager: a datagram socket of the test's
// own, named to the server in NOTIFY_SOCKET as a manager names its own. Readiness, the client
// count, the stop (by signal and by drain) and the watchdog's pings arrive there; without the
// variable the server runs as it always did.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "ServerProcess.h"
#include "TestClient.h"

namespace hubrik::e2e {
namespace {

namespace fs = std::filesystem;

enum class SocketName { kPath, kAbstract };

/// The manager's side: a bound datagram socket, and every message it has received.
class ManagerSocket {
public:
    explicit ManagerSocket(SocketName kind) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (kind == SocketName::kPath) {
            std::string pattern = (fs::temp_directory_path() / "hubrik-notify-XXXXXX").string();
            if (::mkdtemp(pattern.data()) != nullptr) {
                directory_ = pattern;
            }
            name_ = (directory_ / "notify").string();
            std::strncpy(address.sun_path, name_.c_str(), sizeof address.sun_path - 1);
            length = sizeof address;
        } else {
            static int sequence = 0;
            name_ = "@hubrik-notify-test-" + std::to_string(::getpid()) + "-" +
                    std::to_string(++sequence);
            std::memcpy(address.sun_path, name_.data(), name_.size());
            address.sun_path[0] = '\0';
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        }
        bound_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        // Who sent each message, as a manager tells the main process from the others.
        const int on = 1;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    }
    ~ManagerSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    [[nodiscard]] bool bound() const { return bound_; }
    /// What NOTIFY_SOCKET says.
    [[nodiscard]] const std::string& name() const { return name_; }

    /// The first message from the `from`th on that has the line `assignment` (or a line
    /// starting with it, when it ends with '='), waiting up to `timeout`; its index.
    std::optional<std::size_t> waitFor(std::string_view assignment,
                                       milliseconds timeout = kPatience, std::size_t from = 0) {
        const auto deadline = Clock::now() + timeout;
        for (std::size_t next = from;; ++next) {
            while (next >= messages_.size()) {
                if (!receive(deadline)) {
                    return std::nullopt;
                }
            }
            if (has(messages_[next], assignment)) {
                return next;
            }
        }
    }
    /// Everything that arrives within `spell`, then how many messages there are.
    std::size_t receivedWithin(milliseconds spell) {
        const auto deadline = Clock::now() + spell;
        while (receive(deadline)) {
        }
        return messages_.size();
    }
    /// Everything that arrives within `spell`, then how many messages had `assignment`.
    std::size_t countAfter(milliseconds spell, std::string_view assignment) {
        const auto deadline = Clock::now() + spell;
        while (receive(deadline)) {
        }
        return static_cast<std::size_t>(
            std::count_if(messages_.begin(), messages_.end(),
                          [assignment](const std::string& m) { return has(m, assignment); }));
    }
    /// Waits up to `timeout` for a spell of `quiet` in which no message has `assignment`.
    bool waitForSilence(std::string_view assignment, milliseconds quiet, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        auto quietSince = Clock::now();
        while (Clock::now() < deadline) {
            const std::size_t before = messages_.size();
            if (!receive(std::min(deadline, quietSince + quiet))) {
                if (Clock::now() >= quietSince + quiet) {
                    return true;
                }
                continue;
            }
            if (has(messages_[before], assignment)) {
                quietSince = Clock::now();
            }
        }
        return false;
    }
    [[nodiscard]] const std::string& message(std::size_t index) const { return messages_[index]; }
    /// The pid that sent the `index`th message (0 when the kernel did not say).
    [[nodiscard]] pid_t sender(std::size_t index) const { return senders_[index]; }
    /// The first message from the `from`th on that `pid` sent with `assignment`.
    std::optional<std::size_t> waitFrom(pid_t pid, std::string_view assignment,
                                        std::size_t from = 0, milliseconds timeout = kPatience) {
        const auto deadline = Clock::now() + timeout;
        for (auto next = from;; ++next) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            const auto found = waitFor(assignment, std::max(left, milliseconds{0}), next);
            if (!found || senders_[*found] == pid) {
                return found;
            }
            next = *found;
        }
    }
    [[nodiscard]] std::string all() const {
        std::string joined;
        for (const std::string& m : messages_) {
            joined += "[" + m + "]";
        }
        return joined;
    }

    static bool has(std::string_view message, std::string_view assignment) {
        std::size_t start = 0;
        while (start <= message.size()) {
            const std::size_t end = std::min(message.find('\n', start), message.size());
            const std::string_view line = message.substr(start, end - start);
            if (assignment.ends_with('=') ? line.starts_with(assignment) : line == assignment) {
                return true;
            }
            start = end + 1;
        }
        return false;
    }

private:
    bool receive(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        pollfd ready{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        char buffer[4096];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_, &header, 0);
        if (got < 0) {
            return false;
        }
        pid_t pid = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                pid = credentials.pid;
            }
        }
        messages_.emplace_back(buffer, static_cast<std::size_t>(got));
        senders_.push_back(pid);
        return true;
    }

    int fd_ = -1;
    bool bound_ = false;
    fs::path directory_;
    std::string name_;
    std::vector<std::string> messages_;
    std::vector<pid_t> senders_;  ///< beside messages_
};

/// A start with `environment` on top of this process's own.
Launch withEnvironment(std::vector<std::string> environment) {
    Launch launch;
    launch.environment = std::move(environment);
    return launch;
}

/// Sends one request line to an admin socket and reads its answer.
std::string askAdmin(const std::string& path, std::string_view request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        pollfd ready{fd, POLLIN, 0};
        char buffer[1024];
        if (::poll(&ready, 1, static_cast<int>(kPatience.count())) == 1) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            answer.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        }
    }
    ::close(fd);
    return answer;
}

/// The names of the process's threads.
std::vector<std::string> threadNames(pid_t pid) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

struct StopCase {
    const char* name;
    SocketName socket;
    bool byDrain;  ///< a drain on the admin socket; otherwise SIGTERM
};

class ServiceNotifyStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(ServiceNotifyStopTest, ReadyOnceListeningThenTheClientCountThenStopping) {
    ManagerSocket manager(GetParam().socket);
    ASSERT_TRUE(manager.bound()) << manager.name();
    const fs::path adminSocket = fs::path(manager.name()).parent_path() / "admin.sock";
    std::vector<std::string> arguments{"0"};
    if (GetParam().byDrain) {
        arguments = {"--admin-socket", adminSocket.string(), "0"};
    }
    // No WATCHDOG_USEC: a caller's own must not reach the server either.
    ServerProcess server(arguments,
                         withEnvironment({"NOTIFY_SOCKET=" + manager.name(),
                                                "WATCHDOG_USEC=", "WATCHDOG_PID="}));
    const auto ready = manager.waitFor("READY=1");
    ASSERT_TRUE(ready) << manager.all();
    EXPECT_TRUE(ManagerSocket::has(manager.message(*ready), "STATUS=0 clients"))
        << manager.message(*ready);

    const auto port = server.port();
    ASSERT_TRUE(port);
    std::optional<std::size_t> one;
    {
        TestClient client("127.0.0.1", *port);
        ASSERT_TRUE(client.connected());
        one = manager.waitFor("STATUS=1 client", kPatience, *ready + 1);
        ASSERT_TRUE(one) << manager.all();
    }
    ASSERT_TRUE(manager.waitFor("STATUS=0 clients", kPatience, *one + 1)) << manager.all();

    std::string cause = "SIGTERM";
    if (GetParam().byDrain) {
        cause = "drain";
        EXPECT_NE(askAdmin(adminSocket.string(), "drain\n").find("\"ok\":true"),
                  std::string::npos);
    } else {
        server.signal(SIGTERM);
    }
    const auto stopping = manager.waitFor("STOPPING=1", kPatience, *ready + 1);
    ASSERT_TRUE(stopping) << manager.all();
    EXPECT_TRUE(ManagerSocket::has(manager.message(*stopping), "STATUS=Stopping on " + cause))
        << manager.message(*stopping);
    EXPECT_EQ(server.waitForExit(), 0);
    EXPECT_EQ(manager.countAfter(milliseconds(0), "WATCHDOG=1"), 0U) << manager.all();
    EXPECT_EQ(manager.countAfter(milliseconds(0), "READY=1"), 1U) << manager.all();
}

INSTANTIATE_TEST_SUITE_P(
    ServiceNotifyTest, ServiceNotifyStopTest,
    ::testing::Values(StopCase{"PathSignal", SocketName::kPath, false},
                      StopCase{"AbstractSignal", SocketName::kAbstract, false},
                      StopCase{"PathDrain", SocketName::kPath, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct WatchdogCase {
    const char* name;
    bool pidOfAnother;  ///< WATCHDOG_PID names some other process
    bool pings;
};

class ServiceWatchdogTest : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(ServiceWatchdogTest, PingsAtHalfTheIntervalOnlyForItsOwnPid) {
    ManagerSocket manager(SocketName::kAbstract);
    ASSERT_TRUE(manager.bound());
    // 200 ms: pings every 100 ms, so a second holds several.
    std::vector<std::string> environment{"NOTIFY_SOCKET=" + manager.name(),
                                         "WATCHDOG_USEC=200000"};
    environment.push_back(GetParam().pidOfAnother ? "WATCHDOG_PID=" + std::to_string(::getpid())
                                                  : "WATCHDOG_PID=");
    ServerProcess server({"0"}, withEnvironment(environment));
    ASSERT_TRUE(manager.waitFor("READY=1")) << manager.all();
    if (GetParam().pings) {
        // A client coming and going meanwhile keeps the accept loop and the registry busy.
        const auto port = server.port();
        ASSERT_TRUE(port);
        TestClient client("127.0.0.1", *port);
        std::optional<std::size_t> ping;
        for (int i = 0; i < 3; ++i) {
            ping = manager.waitFor("WATCHDOG=1", kPatience, ping ? *ping + 1 : 0);
            ASSERT_TRUE(ping) << manager.all();
        }
    } else {
        EXPECT_EQ(manager.countAfter(milliseconds(1000), "WATCHDOG=1"), 0U) << manager.all();
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(ServiceNotifyTest, ServiceWatchdogTest,
                         ::testing::Values(WatchdogCase{"OwnPid", false, true},
                                           WatchdogCase{"AnotherPid", true, false}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Regression guard for the watchdog's purpose: a server whose accept loop cannot come round
// must stop pinging, or systemd would never restart it. A console nobody reads stands in for
// the fault: once its buffer is full, the accept loop waits to log the next connection.
TEST(ServiceNotifyTest, AStuckAcceptLoopStopsThePings) {
    ManagerSocket manager(SocketName::kAbstract);
    ASSERT_TRUE(manager.bound());
    Launch launch = withEnvironment({"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=400000",
                                     "WATCHDOG_PID="});
    launch.output = support::ChildProcess::Output::kStalled;
    ServerProcess server({"--log-field-limit", "0", "0"}, launch);
    const auto port = server.port();
    ASSERT_TRUE(port);
    const auto first = manager.waitFor("WATCHDOG=1");
    ASSERT_TRUE(first) << manager.all();
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", kPatience, *first + 1)) << manager.all();

    // Lines logged whole, more than the console's buffer and the pipe hold: the sender's
    // thread waits for the console, the rest stays in the sockets' buffers. A sender of
    // shorter lines then fills what room a long line could not take, down to a line's worth.
    TestClient longLines("127.0.0.1", *port);
    longLines.handshake("Long");
    const std::string line = "SM~0~" + std::string(60000, 'x') + "\n";
    for (int i = 0; i < 100; ++i) {
        if (!longLines.trySend(line, milliseconds(100))) {
            break;
        }
    }
    TestClient shortLines("127.0.0.1", *port);
    shortLines.handshake("Short");
    std::string burst;
    for (int i = 0; i < 500; ++i) {
        burst += "SM~0~" + std::string(200, 'y') + "\n";
    }
    (void)shortLines.trySend(burst, milliseconds(500));
    // Newcomers, each logged in a few short lines, until one finds the console full (a
    // receive loop hands the console up to 16 KiB at once, so some hundred may fit in what
    // is left): the accept loop then waits with it.
    std::vector<std::unique_ptr<TestClient>> newcomers;
    bool silent = false;
    for (int batch = 0; batch < 12 && !silent; ++batch) {
        for (int i = 0; i < 50; ++i) {
            newcomers.push_back(std::make_unique<TestClient>("127.0.0.1", *port));
        }
        silent = manager.waitForSilence("WATCHDOG=1", milliseconds(1200), milliseconds(1500));
    }
    EXPECT_TRUE(silent) << "the watchdog was still pinged";
    EXPECT_FALSE(server.hasExited());
}

TEST(ServiceNotifyTest, WithoutTheVariableNothingIsSentAndNoThreadStarts) {
    ManagerSocket manager(SocketName::kPath);
    ASSERT_TRUE(manager.bound());
    // The manager's socket is there, but nobody names it; a watchdog interval alone asks for
    // nothing.
    ServerProcess server({"0"}, withEnvironment({"NOTIFY_SOCKET=", "WATCHDOG_USEC=200000",
                                                       "WATCHDOG_PID="}));
    const auto port = server.port();
    ASSERT_TRUE(port);
    TestClient client("127.0.0.1", *port);
    ASSERT_TRUE(server.waitForLine("Client connected. (CID=1)"));
    const auto names = threadNames(server.pid());
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), "service"), 0);
    EXPECT_EQ(manager.receivedWithin(milliseconds(300)), 0U) << manager.all();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

// An upgrade under the manager: the old process names the new one the main process, the new
// one says it is ready and pings the watchdog as itself, and nobody says it is stopping.
TEST(ServiceNotifyTest, AnUpgradeHandsTheServiceToTheNewProcess) {
    ManagerSocket manager(SocketName::kPath);
    ASSERT_TRUE(manager.bound());
    const std::string adminSocket =
        (fs::path(manager.name()).parent_path() / "admin.sock").string();
    Launch launch = withEnvironment({"NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=200000"});
    // As a manager starts it: WATCHDOG_PID names the server itself.
    launch.through = {"/bin/sh", "-c", "WATCHDOG_PID=$$ exec \"$0\" \"$@\""};
    ServerProcess server({"--admin-socket", adminSocket, "0"}, launch);
    ASSERT_TRUE(server.waitForLine("Admin socket listening on " + adminSocket + "."));
    const pid_t old = server.pid();
    ASSERT_TRUE(manager.waitFrom(old, "READY=1")) << manager.all();
    ASSERT_TRUE(manager.waitFrom(old, "WATCHDOG=1")) << manager.all();

    const std::string answer = askAdmin(adminSocket, "upgrade\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(answer, match, std::regex(R"("pid":(\d+))"))) << answer;
    const pid_t successor = std::stoi(match[1]);
    server.followSuccessor(successor);
    ASSERT_NE(successor, old);

    const auto named = manager.waitFrom(old, "MAINPID=" + std::to_string(successor));
    ASSERT_TRUE(named) << manager.all();
    EXPECT_TRUE(manager.waitFrom(successor, "READY=1", 0)) << manager.all();
    std::optional<std::size_t> ping = named;
    for (int i = 0; i < 3 && ping; ++i) {
        ping = manager.waitFrom(successor, "WATCHDOG=1", *ping + 1);
        EXPECT_TRUE(ping) << manager.all();
    }
    EXPECT_FALSE(manager.waitFor("STOPPING=1", milliseconds{0})) << manager.all();
    // The one stop to come is the new process's own.
    server.signal(SIGTERM);
    EXPECT_TRUE(manager.waitFrom(successor, "STOPPING=1")) << manager.all();
    EXPECT_TRUE(server.waitForLine("Server stopped on SIGTERM."));
    for (std::size_t i = 0; i < manager.receivedWithin(milliseconds{100}); ++i) {
        if (ManagerSocket::has(manager.message(i), "STOPPING=1")) {
            EXPECT_EQ(manager.sender(i), successor) << manager.all();
        }
    }
}

}  // namespace
}  // namespace hubrik::e2e
