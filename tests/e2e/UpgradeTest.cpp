// Handing a live lobby over to another copy of the binary (admin `upgrade`): the clients stay
// connected mid-conversation and notice nothing, and an upgrade that cannot happen leaves
// the old server serving as before.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServerProcess.h"
#include "ServerTest.h"
#include "TestClient.h"
#include "support/TempDir.h"
#include "support/Waiting.h"

namespace hubrik::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using support::TempDir;

/// One request to the admin socket and its answer; a null json when none came.
json askAdmin(const std::string& path, const std::string& request,
              milliseconds timeout = milliseconds{30000}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return json();
    }
    const std::string line = request + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string in;
    const auto deadline = Clock::now() + timeout;
    while (in.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd wanted{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&wanted, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        in.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::size_t feed = in.find('\n');
    return feed == std::string::npos ? json() : json::parse(in.substr(0, feed));
}

std::string exeOf(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

/// The body of one plain HTTP request, status line included.
std::string httpGet(std::uint16_t port, std::string_view path) {
    TestClient client("127.0.0.1", port);
    client.send("GET " + std::string(path) + " HTTP/1.0\r\nHost: x\r\n\r\n");
    std::string all;
    while (const auto line = client.tryReadLine(kPatience)) {
        all += *line + "\n";
    }
    return all;
}

class UpgradeTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_TRUE(server().waitForLine([](std::string_view text) {
            return text.starts_with("Admin socket listening on ");
        }));
        const auto line = server().waitForLine(
            [](std::string_view text) { return text.starts_with("Monitor listening on "); });
        std::smatch match;
        ASSERT_TRUE(line && std::regex_search(line->text, match,
                                              std::regex(R"(127\.0\.0\.1:(\d+)\.)")));
        monitorPort_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    }
    void TearDown() override {
        if (!stoppedOnPurpose_) {
            ServerTest::TearDown();
        }
    }
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        return {"--admin-socket", socketPath(), "--monitor", "127.0.0.1:0",
                "--event-log",    eventLogPath(), "0"};
    }
    [[nodiscard]] std::string socketPath() const { return dir_.file("admin.sock"); }
    [[nodiscard]] std::string eventLogPath() const { return dir_.file("events.jsonl"); }

    /// A copy of the server's binary under `name`, as a package upgrade would put it.
    std::string copyOfServer(std::string_view name) {
        const std::string path = dir_.file(name);
        fs::copy_file(HUBRIK_SERVER_BINARY, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    /// An executable script `name` with `body` after its #! line.
    std::string script(std::string_view name, const std::string& body) {
        const std::string path = dir_.file(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    /// An executable file `name` that looks like a program for another processor (an ELF
    /// header for 64-bit ARM), which the system refuses to run.
    std::string otherMachinesProgram(std::string_view name) {
        const std::string path = dir_.file(name);
        std::string header(64, '\0');
        header.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
        header[16] = 2;    // an executable
        header[18] = static_cast<char>(183);  // for AArch64
        header[20] = 1;
        std::ofstream(path, std::ios::binary) << header;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    json ask(const std::string& request) { return askAdmin(socketPath(), request); }

    /// Upgrades to `binary` (empty: the server's own file) and follows the new process.
    json upgrade(const std::string& binary = {}) {
        const json answer = ask(binary.empty() ? "upgrade" : "upgrade --binary " + binary);
        if (answer.is_object() && answer.value("ok", false)) {
            server().followSuccessor(answer.at("pid").get<pid_t>());
        }
        return answer;
    }

    /// The clients as `clients` lists them: id, info and status, in order.
    std::vector<std::string> roster() {
        std::vector<std::string> entries;
        const json answer = ask("clients");
        for (const json& client : answer.value("clients", json::array())) {
            entries.push_back(client.at("id").get<std::string>() + " " +
                              client.at("status").get<std::string>() + " " +
                              client.at("info").get<std::string>());
        }
        return entries;
    }

    /// The server answers as before: a line from `from` reaches `to`, a newcomer is admitted
    /// and announced to both.
    void expectServing(TestClient& from, TestClient& to) {
        from.send("SM~" + to.id() + "~still there?\n");
        EXPECT_EQ(to.readLine(), "SM~" + from.id() + "~still there?");
        TestClient& newcomer = connect();
        newcomer.handshake("late");
        EXPECT_EQ(from.readLine(), "CC2~" + newcomer.id() + "~~~1~20~late");
        EXPECT_EQ(to.readLine(), "CC2~" + newcomer.id() + "~~~1~20~late");
        EXPECT_TRUE(newcomer.readLine().starts_with("CL~0~"));
    }

    [[nodiscard]] std::string tempFile(std::string_view name) const { return dir_.file(name); }
    /// The "Version N." of the banner.
    std::string version() {
        const auto line = server().waitForLine(
            [](std::string_view text) { return text.starts_with("Version "); });
        return line ? line->text.substr(8, line->text.size() - 9) : std::string();
    }

    std::uint16_t monitorPort_ = 0;
    /// The test stops the server itself: the checks of a server still serving do not apply.
    bool stoppedOnPurpose_ = false;

private:
    TempDir dir_;
};

TEST_F(UpgradeTest, ALobbyMidConversationCarriesOnInTheNewBinary) {
    TestClient& alice = join("alice");
    TestClient& bob = join("bob");
    // A long info each, so a newcomer's client list is tens of kilobytes.
    const std::string longInfo(6000, 'i');
    std::vector<TestClient*> crowd;
    for (int i = 0; i < 8; ++i) {
        TestClient& member = connect();
        member.handshake("m" + std::to_string(i) + longInfo);
        crowd.push_back(&member);
    }
    // A slow reader: lines for it pile up in the server while its sender waits.
    TestClient::Options slow;
    slow.receiveBufferBytes = 4096;
    TestClient& dave = connect("127.0.0.1", slow);
    dave.handshake("dave");
    ASSERT_TRUE(server().waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~dave"));
    // A newcomer that does not read: its long client list is on its way when the upgrade comes.
    TestClient& eve = connect("127.0.0.1", slow);
    eve.handshake("eve");
    ASSERT_TRUE(server().waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~eve"));
    // What everyone but the two who do not read got so far, the arrivals, read and dropped.
    std::vector<TestClient*> readers = crowd;
    readers.push_back(&alice);
    readers.push_back(&bob);
    for (TestClient* reader : readers) {
        while (reader->tryReadLine(kQuietSpell)) {
        }
    }
    // A line that names no type or destination takes its sender's last ones, across the
    // upgrade too.
    crowd[0]->send("SM~" + bob.id() + "~one\n");
    EXPECT_EQ(bob.readLine(), "SM~" + crowd[0]->id() + "~one");
    const std::vector<std::string> before = roster();

    // More than the kernel's largest send buffer (4 MiB), so the server holds some of it.
    constexpr int kLines = 6000;
    const std::string padding(1000, 'p');
    std::jthread flood([&] {
        std::string burst;
        for (int i = 0; i < kLines; ++i) {
            burst += "SM~" + dave.id() + "~" + std::to_string(i) + " " + padding + "\n";
        }
        (void)alice.trySend(burst, milliseconds{60000});
    });
    // Half a line before the upgrade, the rest after it.
    bob.send("SM~" + alice.id() + "~half of a ");
    // Until the server holds lines for the slow reader that its connection does not take.
    const auto queuedFor = [this](const std::string& id) {
        for (const json& client : ask("clients").value("clients", json::array())) {
            if (client.at("id") == id) {
                return client.value("queued_bytes", 0);
            }
        }
        return 0;
    };
    const auto until = Clock::now() + kPatience;
    while (queuedFor(dave.id()) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds{10});
    }

    const std::string next = copyOfServer("hubrik-server-next");
    const json answer = upgrade(next);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    // The slow reader's lines went over still queued, not drained first.
    EXPECT_GT(answer.value("unsent_bytes", 0), 0) << answer.dump();
    EXPECT_TRUE(server().waitForLine("Upgraded from " + version() + " to " + version() +
                                     " with 12 clients."));
    EXPECT_EQ(exeOf(server().pid()), next);

    bob.send("line\n");
    EXPECT_EQ(alice.readLine(), "SM~" + bob.id() + "~half of a line");
    crowd[0]->send("two\n");
    EXPECT_EQ(bob.readLine(), "SM~" + crowd[0]->id() + "~two");
    // Every line for the slow reader, once and in order, after its list and the arrivals.
    std::string line = dave.readLine();
    while (line.starts_with("CL~0~") || line.starts_with("CC2~")) {
        line = dave.readLine();
    }
    for (int i = 0; i < kLines; ++i) {
        if (i > 0) {
            line = dave.readLine();
        }
        const std::string expected = "SM~" + alice.id() + "~" + std::to_string(i) + " ";
        ASSERT_TRUE(line.starts_with(expected) && line.size() == expected.size() + padding.size())
            << i << ": " << line.substr(0, 40);
    }
    // The long list, whole, and then nothing the others did not do.
    line = eve.readLine();
    while (line.starts_with("CC2~")) {
        line = eve.readLine();  // arrivals routed to eve before its handshake's list
    }
    EXPECT_TRUE(line.starts_with("CL~0~")) << line.substr(0, 40);
    for (TestClient* other : readers) {
        EXPECT_NE(line.find(other->id() + "~~~~~1~20~"), std::string::npos) << other->id();
    }
    EXPECT_TRUE(line.ends_with("|" + dave.id() + "~~~~~1~20~dave")) << line.substr(0, 40);
    EXPECT_EQ(roster(), before);
    for (TestClient* member : crowd) {
        EXPECT_TRUE(member->expectNothing(milliseconds{50}));
    }
    EXPECT_TRUE(alice.expectNothing(milliseconds{50}));
    EXPECT_TRUE(bob.expectNothing(milliseconds{50}));
    EXPECT_TRUE(dave.expectNothing(milliseconds{50}));
    EXPECT_TRUE(eve.expectNothing(milliseconds{50}));

    // The new process answers on every socket it took over.
    EXPECT_NE(httpGet(monitorPort_, "/healthz").find("ok"), std::string::npos);
    EXPECT_EQ(ask("stats").value("pid", 0), server().pid());
    expectServing(alice, bob);
}

TEST_F(UpgradeTest, AnUpgradeThatCannotHappenLeavesTheServerServing) {
    TestClient& alice = join("alice");
    TestClient& bob = join("bob");
    const std::string copy = copyOfServer("hubrik-server-next");
    fs::create_directory(tempFile("a-directory"));
    std::ofstream(tempFile("not-executable")) << "#!/bin/sh\n";
    const struct {
        const char* name;
        std::string binary;
        const char* says;
    } cases[] = {
        {"missing", tempFile("no-such-server"), "cannot start"},
        {"a directory", tempFile("a-directory"), "Permission denied"},
        {"not executable", tempFile("not-executable"), "Permission denied"},
        {"exits at once", script("exits", "exit 3"), "exited with status 3"},
        {"not a program for this machine", otherMachinesProgram("arm64"), "Exec format error"},
        {"never says it took over", script("sleeps", "exec sleep 30"),
         "did not take over within 5 seconds"},
        {"crashes while restoring",
         script("crashes", "HUBRIK_TEST_FAULT=restore-crash exec " + copy + " \"$@\""),
         "was killed by signal"},
        {"refuses the state", script("refuses", "HUBRIK_UPGRADE_STATE_FD=0 exec " + copy + " \"$@\" 2>/dev/null"),
         "exited with status 1"},
    };
    const pid_t original = server().pid();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bob.send("SM~" + alice.id() + "~before and ");
        const std::size_t from = server().lineCount();
        const json answer = upgrade(c.binary);
        EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
        EXPECT_NE(answer.value("message", "").find(c.says), std::string::npos) << answer.dump();
        EXPECT_TRUE(server().waitForLine(
            [](std::string_view text) { return text.starts_with("Upgrade failed: "); },
            kPatience, from));
        bob.send("after\n");
        EXPECT_EQ(alice.readLine(), "SM~" + bob.id() + "~before and after");
        EXPECT_EQ(server().pid(), original);
        expectServing(alice, bob);
        while (alice.tryReadLine(milliseconds{20}) || bob.tryReadLine(milliseconds{20})) {
        }
    }
    // The command line tool says so with its status for a request the server did not carry out.
    const std::string command = std::string(HUBRIK_CLI_BINARY) + " admin --socket " +
                                socketPath() + " upgrade --binary " + tempFile("missing") +
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 65) << status;
    expectServing(alice, bob);
    EXPECT_FALSE(server().servingProcessEnded());
}

// The server's working directory is not the operator's: a path it would resolve against its
// own is refused, and the cli sends the path its own directory makes.
TEST_F(UpgradeTest, TheBinaryIsNamedByAnAbsolutePath) {
    TestClient& alice = join("alice");
    TestClient& bob = join("bob");
    const pid_t original = server().pid();
    for (const char* relative : {"hubrik-server", "./next", "\"\""}) {
        SCOPED_TRACE(relative);
        const json answer = ask(std::string("upgrade --binary ") + relative);
        EXPECT_EQ(answer.value("error", ""), "invalid") << answer.dump();
        EXPECT_EQ(answer.value("message", ""), "--binary needs an absolute path") << answer.dump();
        EXPECT_EQ(server().pid(), original);
    }
    expectServing(alice, bob);
    const std::string next = copyOfServer("next");
    const std::string command = "cd " + fs::path(next).parent_path().string() + " && " +
                                HUBRIK_CLI_BINARY + " admin --socket " + socketPath() +
                                " --json upgrade --binary next > " + tempFile("answer");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream answerFile(tempFile("answer"));
    const json answer = json::parse(answerFile);
    EXPECT_EQ(answer.value("binary", ""), next);
    server().followSuccessor(answer.at("pid").get<pid_t>());
    EXPECT_EQ(exeOf(server().pid()), next);
    bob.send("SM~" + alice.id() + "~after\n");
    EXPECT_EQ(alice.readLine(), "SM~" + bob.id() + "~after");
}

TEST_F(UpgradeTest, TwoUpgradesInARowTheSecondToTheServersOwnFile) {
    TestClient& alice = join("alice");
    TestClient& bob = join("bob");
    // What operators changed and what was counted goes over too.
    ASSERT_TRUE(ask("set max-clients 40").value("ok", false));
    ASSERT_TRUE(ask("ban 198.51.100.0/24 --reason flood").value("ok", false));
    const json limitsBefore = ask("limits").at("limits");
    const json bansBefore = ask("bans").at("bans");
    const json countersBefore = ask("stats").at("counters");
    const std::string first = copyOfServer("first");
    const pid_t original = server().pid();
    ASSERT_TRUE(upgrade(first).value("ok", false));
    const pid_t second = server().pid();
    EXPECT_NE(second, original);
    alice.send("SM~" + bob.id() + "~between\n");
    EXPECT_EQ(bob.readLine(), "SM~" + alice.id() + "~between");
    // Without --binary: the file the serving process runs from, which is the copy.
    const json answer = upgrade();
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer.value("binary", ""), first);
    EXPECT_NE(server().pid(), second);
    EXPECT_EQ(exeOf(server().pid()), first);
    EXPECT_EQ(ask("limits").at("limits"), limitsBefore);
    EXPECT_EQ(ask("bans").at("bans"), bansBefore);
    // The same counts, but for the line sent between the upgrades.
    json countersAfter = ask("stats").at("counters");
    json expected = countersBefore;
    for (const char* moved : {"lines_in", "lines_out", "bytes_in", "bytes_out"}) {
        EXPECT_GT(countersAfter.at(moved), expected.at(moved)) << moved;
        countersAfter.erase(moved);
        expected.erase(moved);
    }
    EXPECT_EQ(countersAfter, expected);
    // Each new process logged its upgrade.
    std::ifstream events(eventLogPath());
    int upgrades = 0;
    for (std::string event; std::getline(events, event);) {
        upgrades += event.find("\"event\":\"upgrade\"") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(upgrades, 2);
    // The old ones are gone; the new one serves on.
    const auto until = Clock::now() + kPatience;
    while (::kill(second, 0) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds{10});
    }
    EXPECT_NE(::kill(second, 0), 0);
    expectServing(alice, bob);
    EXPECT_EQ(roster().size(), 3u);
}

TEST_F(UpgradeTest, NewcomersDuringTheUpgradeAreAllAdmitted) {
    TestClient& host = join("host");
    constexpr int kNewcomers = 60;
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    std::vector<std::unique_ptr<TestClient>> clients;  // open until the end of the test
    std::jthread arrivals([&] {
        for (int i = 0; i < kNewcomers; ++i) {
            auto client = std::make_unique<TestClient>("127.0.0.1", port());
            client->handshake("n" + std::to_string(i));
            const auto list = client->tryReadLine(kPatience);
            (list && list->starts_with("CL~0~") ? admitted : refused)++;
            clients.push_back(std::move(client));
            std::this_thread::sleep_for(milliseconds{5});
        }
    });
    ASSERT_TRUE(server().waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~n10"));
    ASSERT_TRUE(upgrade(copyOfServer("next")).value("ok", false));
    arrivals.join();
    EXPECT_EQ(admitted, kNewcomers);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(roster().size(), kNewcomers + 1u);
    // The host heard every arrival, each once.
    std::set<std::string> heard;
    while (const auto line = host.tryReadLine(kQuietSpell)) {
        EXPECT_TRUE(line->starts_with("CC2~")) << *line;
        EXPECT_TRUE(heard.insert(*line).second) << *line;
    }
    EXPECT_EQ(heard.size(), static_cast<std::size_t>(kNewcomers));
}

// A stop asked for while the hand-over is under way is the server's to carry out, and the
// server is the new process once it has taken over: it stops, nobody is left serving.
TEST_F(UpgradeTest, ASigtermDuringTheHandOverStopsTheNewServer) {
    TestClient& alice = join("alice");
    const std::string copy = copyOfServer("next");
    const std::string slow = script("slow", "sleep 0.5\nexec " + copy + " \"$@\"");
    json answer;
    std::jthread asking([&] { answer = ask("upgrade --binary " + slow); });
    ASSERT_TRUE(server().waitForLine("Admin (uid 0): upgrade: handing over to " + slow + "."));
    stoppedOnPurpose_ = true;
    server().signal(SIGTERM);
    asking.join();
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    server().followSuccessor(answer.at("pid").get<pid_t>());
    EXPECT_TRUE(server().waitForLine("Server stopped on SIGTERM."));
    EXPECT_TRUE(support::waitUntil([&] { return server().servingProcessEnded(); }, kPatience));
    EXPECT_TRUE(alice.expectClosed());
}

// An admin connection that was open before the hand-over and asks during it: the old
// process has handed everything over, so it must not carry the request out (a ban set there
// would be lost with it, a kick would close a client that is the new process's now).
TEST_F(UpgradeTest, ARequestToTheOldProcessAfterItHandedOverIsNotCarriedOut) {
    TestClient& alice = join("alice");
    const int early = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(early, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string slow = script("slow", "sleep 0.5\nexec " + copyOfServer("next") + " \"$@\"");
    json answer;
    std::jthread asking([&] { answer = ask("upgrade --binary " + slow); });
    ASSERT_TRUE(server().waitForLine("Admin (uid 0): upgrade: handing over to " + slow + "."));
    const std::string request = "kick " + alice.id() + "\n";
    ASSERT_EQ(::send(early, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    asking.join();
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    server().followSuccessor(answer.at("pid").get<pid_t>());
    std::string reply;
    pollfd readable{early, POLLIN, 0};
    char buffer[4096];
    while (reply.find('\n') == std::string::npos &&
           ::poll(&readable, 1, static_cast<int>(kPatience.count())) == 1) {
        const ssize_t got = ::recv(early, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(early);
    // Told to ask again, or no answer at all: never done by a process that owns nothing.
    EXPECT_EQ(reply.find("\"ok\":true"), std::string::npos) << reply;
    EXPECT_TRUE(alice.expectNothing(milliseconds{100}));
    EXPECT_EQ(roster().size(), 1u);
    alice.send("SM~0~still here\n");
    EXPECT_TRUE(server().waitForLine("(INCOMING) MsgType=SM toCID=0 Buffer=still here"));
}

TEST_F(UpgradeTest, ADrainUnderWayGoesOn) {
    TestClient& alice = join("alice");
    ASSERT_TRUE(ask("drain --deadline 600").value("ok", false));
    ASSERT_TRUE(upgrade(copyOfServer("next")).value("ok", false));
    EXPECT_TRUE(ask("stats").at("counters").value("draining", false));
    TestClient turnedAway("127.0.0.1", port());
    EXPECT_TRUE(turnedAway.expectClosed());
    EXPECT_TRUE(server().waitForLine("Connection refused: server draining."));
    ASSERT_TRUE(ask("undrain").value("ok", false));
    (void)join("newcomer");  // announced to alice, who is still there
    alice.send("SM~0~still here\n");
    EXPECT_TRUE(server().waitForLine("(INCOMING) MsgType=SM toCID=0 Buffer=still here"));
}

/// The same with quiet newcomers and a handshake deadline: who is in the audience, and whose
/// handshake is still to come, goes over as it was.
class QuietUpgradeTest : public UpgradeTest {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        std::vector<std::string> arguments = UpgradeTest::serverArguments();
        arguments.insert(arguments.begin(),
                         {"--quiet-until-handshake", "--handshake-timeout", "30"});
        return arguments;
    }
};

TEST_F(QuietUpgradeTest, AHandshakeHalfSentBeforeTheUpgradeIsAnnouncedOnceAfterIt) {
    TestClient& alice = join("alice");
    TestClient& bob = join("bob");
    TestClient& late = connect();
    late.send("CC2~0~1~20~la");
    // A quiet newcomer hears nothing and nobody hears of it until its handshake.
    alice.send("SM~0~before\n");
    EXPECT_EQ(bob.readLine(), "SM~" + alice.id() + "~before");
    ASSERT_TRUE(upgrade(copyOfServer("next")).value("ok", false));
    EXPECT_TRUE(late.expectNothing(milliseconds{50}));
    late.send("te\n");
    EXPECT_EQ(alice.readLine(), "CC2~" + late.id() + "~~~1~20~late");
    EXPECT_EQ(bob.readLine(), "CC2~" + late.id() + "~~~1~20~late");
    const std::string list = late.readLine();
    EXPECT_TRUE(list.starts_with("CL~0~")) << list;
    EXPECT_NE(list.find(alice.id() + "~~~~~1~20~alice"), std::string::npos) << list;
    bob.send("SM~0~after\n");
    EXPECT_EQ(alice.readLine(), "SM~" + bob.id() + "~after");
    EXPECT_EQ(late.readLine(), "SM~" + bob.id() + "~after");
    EXPECT_TRUE(alice.expectNothing(milliseconds{50}));
    EXPECT_TRUE(late.expectNothing(milliseconds{50}));
}


/// Behind a balancer: clients name themselves in a PROXY header before their first line.
class ProxiedUpgradeTest : public UpgradeTest {
protected:
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        std::vector<std::string> arguments = UpgradeTest::serverArguments();
        arguments.insert(arguments.begin(), {"--trusted-proxy", "127.0.0.1"});
        return arguments;
    }
    /// A connection from the balancer; nothing sent yet.
    TestClient& fromBalancer() {
        return *proxied_.emplace_back(std::make_unique<TestClient>("127.0.0.1", port()));
    }

private:
    std::vector<std::unique_ptr<TestClient>> proxied_;
};

// A connection whose header is on its way when the upgrade is asked for is nobody's client
// yet: it becomes one before the old server stops, and the upgrade goes ahead.
TEST_F(ProxiedUpgradeTest, AHeaderOnItsWayBecomesAClientAndTheUpgradeGoesAhead) {
    TestClient& alice = fromBalancer();
    alice.send("PROXY TCP4 203.0.113.7 127.0.0.1 5000 5500\r\nCC2~0~1~20~alice\n");
    ASSERT_TRUE(server().waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~alice"));
    TestClient& late = fromBalancer();
    late.send("PROXY TCP4 203.0.113.9 ");
    std::jthread asking([&] { EXPECT_TRUE(upgrade(copyOfServer("next")).value("ok", false)); });
    // The point of the test: the rest of the header comes while the hand-over waits for it.
    std::this_thread::sleep_for(milliseconds{300});
    late.send("127.0.0.1 5002 5500\r\nCC2~0~1~20~late\n");
    asking.join();
    const std::string arrival = alice.readLine();
    EXPECT_TRUE(arrival.starts_with("CC2~") && arrival.ends_with("~~~1~20~late")) << arrival;
    const std::string list = late.readLine();
    EXPECT_TRUE(list.starts_with("CL~0~") && list.find("~1~20~alice") != std::string::npos)
        << list;
    late.send("SM~0~after\n");
    const std::string relayed = alice.readLine();
    EXPECT_TRUE(relayed.starts_with("SM~") && relayed.ends_with("~after")) << relayed;
    EXPECT_EQ(roster().size(), 2u);
}

}  // namespace
}  // namespace hubrik::e2e
