// The real hubrik-cli admin against admin sockets in a temporary directory: the server's own
// admin socket code with a command table of the test's, and bare sockets that misbehave.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/AdminServer.h"
#include "platform/Mutex.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace hubrik::cli::test {
namespace {

using support::ChildProcess;
using support::Clock;

using namespace std::chrono_literals;

// Upper bound for each wait on a child process; a wait ends as soon as its condition is met, so a
// passing run doesn't spend it.
constexpr auto kPatience = 10s;

using support::TempDir;

/// What the fake commands were asked, as the server's own parser read it.
struct Seen {
    // The kick handler writes both fields and the test body reads them, each while holding this
    // mutex.
    platform::Mutex mutex;
    std::vector<std::string> args GUARDED_BY(mutex);
    std::optional<std::string> reason GUARDED_BY(mutex);
};

// The kick handler keeps a reference to `seen`, so `seen` must outlive the returned table and the
// server that takes it over.
admin::CommandTable fakeCommands(Seen& seen) {
    admin::CommandTable commands;
    commands["clients"] = admin::Command{0, 0, {}, {}, "clients", [](const admin::Request&) {
        return admin::Answer::success(nlohmann::json{
            {"clients",
             nlohmann::json::array({{{"id", 1}, {"address", "127.0.0.1"}, {"info", "1~20~Ann"}},
                                    {{"id", 2}, {"address", "::1"}, {"info", "1~20~\x1b[2J"}}})}});
    }};
    commands["kick"] = admin::Command{
        1, 1, {"reason"}, {}, "kick ID [--reason TEXT]", [&seen](const admin::Request& request) {
            {
                // Recorded before the ID is looked at, so a refused kick leaves its arguments here
                // too. The inner block releases the lock before the answer is built.
                const platform::MutexLock lock(seen.mutex);
                seen.args = request.args;
                seen.reason = request.option("reason");
            }
            // Client 7 is the only one that can be kicked: "kick 9" gives notFound with "no client
            // 9", which the cli reports with exit status 65.
            if (request.args[0] != "7") {
                return admin::Answer::failure(admin::ErrorCode::notFound, "no client " +
                                                                               request.args[0]);
            }
            nlohmann::json fields = {{"kicked", 7}};
            // The field is present even when the request has no --reason; it is then an empty
            // string.
            fields["reason"] = request.option("reason").value_or("");
            return admin::Answer::success(std::move(fields));
        }};
    return commands;
}

// Gives each test a running admin server on a socket in its own temporary directory, and runs the
// cli to its end through runCli(), which leaves the exit status in status_.
class AdminEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // directory.
        ASSERT_FALSE(dir_.path().empty());
        socket_ = (dir_.path() / "admin.sock").string();
        admin::AdminServer::Options options;
        options.path = socket_;
        server_.emplace(std::move(options), fakeCommands(seen_));
        server_->start();
    }

    // Puts the cli's path and "admin" before `args`, waits for the exit and returns the child so
    // that the caller can read its output. When kPatience runs out, status_ is empty and a
    // comparison with any number fails.
    ChildProcess runCli(std::vector<std::string> args, std::vector<std::string> environment = {}) {
        args.insert(args.begin(), {HUBRIK_CLI_PATH, "admin"});
        ChildProcess::Options options;
        options.argv = std::move(args);
        options.environment = std::move(environment);
        ChildProcess cli(std::move(options));
        status_ = cli.waitForExit(Clock::now() + kPatience);
        return cli;
    }

    TempDir dir_;
    std::string socket_;
    Seen seen_;
    // Declared after dir_ and seen_, so it is destroyed before them: the handlers' reference to
    // seen_ and the socket's directory stay valid as long as the server exists.
    std::optional<admin::AdminServer> server_;
    // Overwritten by every runCli(), so check it before the next call.
    std::optional<int> status_;
};

TEST_F(AdminEndToEndTest, AwkwardArgumentsReachTheServerWhole) {
    // Quotes, a backslash, a tab and trailing spaces would each be damaged if the cli's quoting
    // and the server's word splitting disagreed.
    const std::string reason = "say \"hi\" \\ to\tall  ";
    auto cli = runCli({"--socket", socket_, "kick", "7", "--reason", reason});
    EXPECT_EQ(status_, 0) << cli.err();
    const platform::MutexLock lock(seen_.mutex);
    EXPECT_EQ(seen_.args, std::vector<std::string>{"7"});
    EXPECT_EQ(seen_.reason, reason);
}

TEST_F(AdminEndToEndTest, TableForPeopleJsonForScripts) {
    // The socket comes from the environment variable alone here.
    auto table = runCli({"clients"}, {"HUBRIK_ADMIN_SOCKET=" + socket_});
    EXPECT_EQ(status_, 0) << table.err();
    // The second client's info holds a real ESC byte; the table shows it as the four characters
    // \x1b, so it can't act on a terminal.
    EXPECT_EQ(table.out(),
              "  ID  ADDRESS    INFO\n"
              "  1   127.0.0.1  1~20~Ann\n"
              "  2   ::1        1~20~\\x1b[2J\n");

    // The variable names a path that doesn't exist, so success shows that --socket takes
    // precedence.
    auto json = runCli({"clients", "--json", "--socket", socket_},
                       {"HUBRIK_ADMIN_SOCKET=/nonexistent/admin.sock"});
    EXPECT_EQ(status_, 0) << json.err();
    const auto answer = nlohmann::json::parse(json.out());
    EXPECT_EQ(answer["ok"], true);
    // Parsing gives the original ESC byte back, while the check below finds no such byte in the
    // raw output.
    EXPECT_EQ(answer["clients"][1]["info"], "1~20~\x1b[2J");
    EXPECT_EQ(json.out().find('\x1b'), std::string::npos) << "JSON escapes control bytes";
}

/// A socket path where nothing answers.
std::string deadSocket(const std::filesystem::path& dir) {
    const std::string path = (dir / "dead.sock").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed, so copying at most one byte less than the field holds leaves a
    // terminating null.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);  // bound, never listened on: connecting is refused
    // Closing the descriptor doesn't remove the socket file, so this differs from missing.sock,
    // where the path itself is absent.
    return path;
}

// Status 65 stands for a refusal by the server, 64 for a command the cli itself rejects, and 1 for
// a socket that can't be reached.
TEST_F(AdminEndToEndTest, ExitStatusesTellOutcomesApart) {
    const std::string dead = deadSocket(dir_.path());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errorStart;
    };
    const std::vector<Case> cases = {
        {{"--socket", socket_, "kick", "7"}, 0, ""},
        {{"--socket", socket_, "kick", "9"}, 65, "hubrik-cli: admin: not_found: no client 9"},
        // The fake server knows no bans: the server's refusal, not the cli's.
        {{"--socket", socket_, "bans"}, 65, "hubrik-cli: admin: usage: unknown command"},
        {{"--socket", socket_, "frobnicate"}, 64, "hubrik-cli: admin: unknown admin command"},
        {{"--socket", socket_, "kick"}, 64, "hubrik-cli: admin: too few arguments"},
        {{"--socket", (dir_.path() / "missing.sock").string(), "stats"},
         1,
         "hubrik-cli: admin: cannot reach the admin socket"},
        {{"--socket", dead, "stats"}, 1, "hubrik-cli: admin: cannot reach the admin socket"},
    };
    for (const auto& testCase : cases) {
        auto cli = runCli(testCase.args);
        // Every case begins with --socket and a path, so index 2 is the command word; keep that
        // order when adding cases.
        EXPECT_EQ(status_, testCase.status) << testCase.args[2] << ": " << cli.err();
        EXPECT_TRUE(cli.err().starts_with(testCase.errorStart)) << cli.err();
    }
}

/// A listener that takes one connection and then either says nothing or floods it with an
/// answer that never ends, until the test is over.
class MisbehavingSocket {
public:
    // The thread starts only when bind and listen both succeed; otherwise it stays unjoinable and
    // the destructor skips the join.
    MisbehavingSocket(const std::string& path, bool flood) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_, 4) == 0) {
            thread_ = std::thread([this, flood] { serve(flood); });
        }
    }
    ~MisbehavingSocket() {
        // Must come before the join, since serve() runs until it sees this flag. The listener is
        // closed only after the join, so the thread never polls a closed descriptor.
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
    }
    [[nodiscard]] std::size_t sent() const { return sent_; }

private:
    void serve(bool flood) {
        pollfd waitFor{listener_, POLLIN, 0};
        // Waits in steps of 50 ms so that stop_ is noticed even when nobody connects; a timeout
        // and a poll error both go round again.
        while (!stop_ && ::poll(&waitFor, 1, 50) <= 0) {
        }
        if (stop_) {
            return;
        }
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const std::string chunk(64 * 1024, 'x');
        while (!stop_) {
            // The connection stays open with nothing written, so the cli sees neither an answer
            // nor an end of stream and has only its timeout to go by.
            if (!flood) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            // The bounded wait lets the loop look at stop_ again while the cli isn't reading and
            // the buffer is full.
            pollfd writable{peer, POLLOUT, 0};
            if (::poll(&writable, 1, 50) <= 0) {
                continue;
            }
            // Without MSG_NOSIGNAL, writing after the cli has closed would raise SIGPIPE and end
            // the whole test program; with it, send returns -1.
            const ssize_t wrote = ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (wrote <= 0) {
                break;  // the cli gave up and closed
            }
            sent_ += static_cast<std::size_t>(wrote);
        }
        ::close(peer);
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

TEST_F(AdminEndToEndTest, ASilentServerIsGivenUpOnInTime) {
    const std::string path = (dir_.path() / "silent.sock").string();
    const MisbehavingSocket silent(path, false);
    const auto start = Clock::now();
    auto cli = runCli({"--socket", path, "--timeout", "0.3", "stats"});
    EXPECT_EQ(status_, 1) << cli.err();
    EXPECT_NE(cli.err().find("no answer within 300 ms"), std::string::npos) << cli.err();
    // Leaves ample room for starting the process beyond the 0.3 s timeout, yet stays below
    // kPatience, so a cli that ignored --timeout would fail here.
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(AdminEndToEndTest, AnEndlessAnswerIsCutAtItsBound) {
    const std::string path = (dir_.path() / "flood.sock").string();
    const MisbehavingSocket flood(path, true);
    // The flood comes in chunks of up to 64 KiB, so at least 256 of them are needed to reach 16
    // MiB.
    auto cli = runCli({"--socket", path, "stats"});
    EXPECT_EQ(status_, 1) << cli.err();
    EXPECT_NE(cli.err().find("the answer is longer than 16 MiB"), std::string::npos) << cli.err();
    // Nothing of the cut answer may be printed, not even its beginning.
    EXPECT_TRUE(cli.out().empty());
}

// The operator's path as a whole: hubrik-cli admin against a real server's admin socket, a
// client of the lobby kicked through it, and a refused request's exit status.
TEST(AdminAgainstTheServerTest, AnOperatorListsAndKicksAClientFromTheCli) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string socket = (dir.path() / "admin.sock").string();
    auto server =
        ChildProcess::withPipes({HUBRIK_SERVER_PATH, "--admin-socket", socket, "0"}, "");
    ASSERT_TRUE(server.waitForOutput("Admin socket listening on ", Clock::now() + kPatience))
        << server.out();
    const std::string marker = "Listening on port ";
    // out() holds only what has been read so far, so the port line must have arrived by the time
    // the admin socket line did.
    const auto at = server.out().find(marker);
    ASSERT_NE(at, std::string::npos);
    // stoi stops at the first character that isn't a digit, so the rest of the output after the
    // port does no harm.
    const std::string port = std::to_string(std::stoi(server.out().substr(at + marker.size())));

    // A player who stays until the server closes the connection.
    auto player = ChildProcess::withPipes(
        {HUBRIK_CLI_PATH, "-p", port, "--name", "Ann", "--wait", "30"}, "");
    // Once the server has logged Ann's handshake she can be listed; asking earlier could find an
    // empty lobby.
    ASSERT_TRUE(server.waitForOutput("MsgType=CC2 toCID=0 Buffer=1~20~Ann",
                                     Clock::now() + kPatience))
        << server.out();

    // Returns the exit status, empty on a missed deadline, together with the finished child, whose
    // output the checks below still need.
    const auto admin = [&socket](std::vector<std::string> words) {
        words.insert(words.begin(), {HUBRIK_CLI_PATH, "admin", "--socket", socket});
        ChildProcess::Options options;
        options.argv = std::move(words);
        auto cli = std::make_unique<ChildProcess>(std::move(options));
        const auto status = cli->waitForExit(Clock::now() + kPatience);
        return std::make_pair(status, std::move(cli));
    };

    const auto [listed, clients] = admin({"--json", "clients"});
    EXPECT_EQ(listed, 0) << clients->err();
    const auto answer = nlohmann::json::parse(clients->out());
    // Exactly one entry: the admin connection asking for the list isn't counted as a client.
    ASSERT_EQ(answer["clients"].size(), 1U) << clients->out();
    EXPECT_EQ(answer["clients"][0]["info"], "1~20~Ann");

    const auto [refused, badBan] = admin({"ban", "10.0.0.0/8"});
    EXPECT_EQ(refused, 65) << badBan->err();  // wider than /16 without --force

    const auto [kicked, kick] = admin({"kick", "1", "--reason", "be nice"});
    EXPECT_EQ(kicked, 0) << kick->err();
    // The player would stay for 30 s by itself, so an exit within the 10 s of kPatience comes from
    // the kick.
    EXPECT_TRUE(player.waitForExit(Clock::now() + kPatience).has_value());
    EXPECT_NE(player.out().find("be nice"), std::string::npos) << player.out();
    EXPECT_TRUE(server.waitForOutput("(CID=1) Kicked: be nice.", Clock::now() + kPatience))
        << server.out();
}

}  // namespace
}  // namespace hubrik::cli::test
