// The admin socket of a running server, spoken to directly over its Unix socket: listing,
// kicking, banning (in memory and in a ban file), changing limits, draining, and the socket's
// own bounds and permissions.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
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

/// One connection to the admin socket: a request line out, one answer line back.
class AdminClient {
public:
    // Nothing is thrown when the connection fails: fd_ is left at -1, and the caller has to look
    // at connected() to learn of it.
    explicit AdminClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most size - 1 bytes are copied into a zero-initialised struct, so sun_path keeps its
        // terminating NUL whatever the length of the path.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            // Marks the descriptor as gone, or the destructor would close the same number a second
            // time, when it may already belong to something else.
            fd_ = -1;
        }
    }
    ~AdminClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The object owns its descriptor; a copy would lead to two destructors closing it.
    AdminClient(const AdminClient&) = delete;
    AdminClient& operator=(const AdminClient&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }

    // A stream socket may take fewer bytes than offered, so the rest is sent in further rounds.
    // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
    // SIGPIPE that would end the test program. The error is not reported here: the caller notices
    // it when no answer line comes.
    void sendRaw(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    /// The next answer line, or none at the end of the stream or the timeout.
    std::optional<std::string> readLine(milliseconds timeout = kPatience) {
        // One deadline covers the whole line, so an answer trickling in a few bytes at a time does
        // not extend the wait.
        const auto deadline = support::deadlineAfter(timeout);
        for (;;) {
            // What earlier reads left over is looked at before the socket. If one recv brings
            // "a\nb\n", this call returns "a" and the next returns "b" without waiting for more
            // input.
            if (const std::size_t feed = inbox_.find('\n'); feed != std::string::npos) {
                std::string line = inbox_.substr(0, feed);
                inbox_.erase(0, feed + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd wanted{fd_, POLLIN, 0};
            // The check on left must come before poll, which takes a negative timeout as a request
            // to wait forever.
            if (left <= 0 || ::poll(&wanted, 1, static_cast<int>(left)) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero is the server closing its end, a negative value an error. Bytes of a line that
            // never got its line feed stay in inbox_ and are not returned.
            if (got <= 0) {
                return std::nullopt;
            }
            inbox_.append(buffer, static_cast<std::size_t>(got));
        }
    }

    /// Sends one request and parses its answer; a null json when none came.
    json ask(std::string_view request) {
        // The line feed ends the request, so callers pass the bare command.
        sendRaw(std::string(request) + "\n");
        const auto line = readLine();
        // A null json is not an object, so a caller's value() on it throws and the test fails
        // there. A line that is not JSON makes parse throw as well.
        return line ? json::parse(*line) : json();
    }

private:
    int fd_ = -1;
    std::string inbox_;
};

/// Whether the server closes a connection from `source` without giving it an id.
bool refusedFrom(std::uint16_t port, const std::string& source) {
    TestClient::Options options;
    options.sourceAddress = source;
    TestClient client("127.0.0.1", port, options);
    // Both halves are needed: without connected(), a port that nobody listens on could pass for a
    // refusal. The server turns an address away after the TCP connection has been made, so a
    // refused client does connect first.
    return client.connected() && client.expectClosed();
}

/// The body of one plain HTTP request to the monitor: status line and body.
std::string httpGet(std::uint16_t port, std::string_view path) {
    TestClient client("127.0.0.1", port);
    client.send("GET " + std::string(path) + " HTTP/1.0\r\nHost: x\r\n\r\n");
    std::string all;
    for (;;) {
        const auto line = client.tryReadLine(kPatience);
        // The end of the stream marks the end of the response, since no length is read. A response
        // that stalls for kPatience is returned as far as it came, headers included.
        if (!line) {
            return all;
        }
        all += *line + "\n";
    }
}

bool waitForAdminSocket(ServerProcess& server) {
    return server
        .waitForLine(
            [](std::string_view text) { return text.starts_with("Admin socket listening on "); })
        .has_value();
}

// The monitor is started with port 0 in these tests, so the port it really got has to be read from
// its console line. The function returns a value, which rules out the ASSERT macros; it records a
// failure and returns 0 instead.
std::uint16_t monitorPort(ServerProcess& server) {
    const auto line = server.waitForLine(
        [](std::string_view text) { return text.starts_with("Monitor listening on "); });
    // The match holds iterators into line->text, so line has to stay alive and unchanged until
    // match[1] has been converted.
    std::smatch match;
    if (!line || !std::regex_search(line->text, match,
                                    std::regex(R"(Monitor listening on 127\.0\.0\.1:(\d+)\.)"))) {
        ADD_FAILURE() << "no monitor line";
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(match[1]));
}

// Runs a server with an admin socket in a temporary directory of its own. Subclasses add options
// by overriding extraArguments() and leave the socket path and the closing argument to
// serverArguments().
class AdminTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The admin socket opens after the listener: wait for it rather than race it.
        ASSERT_TRUE(waitForAdminSocket(server()));
    }
    // Uses dir_ and a virtual call, so it gives the right result only once the whole fixture is
    // constructed: from SetUp() it does, from a base class constructor it would not.
    [[nodiscard]] std::vector<std::string> serverArguments() const override {
        std::vector<std::string> arguments{"--admin-socket", socketPath()};
        for (const std::string& extra : extraArguments()) {
            arguments.push_back(extra);
        }
        // The positional argument goes last, after whatever options a subclass has added.
        arguments.emplace_back("0");
        return arguments;
    }
    [[nodiscard]] virtual std::vector<std::string> extraArguments() const { return {}; }
    [[nodiscard]] std::string socketPath() const { return dir_.file("admin.sock"); }
    [[nodiscard]] std::string banFilePath() const { return dir_.file("bans"); }
    [[nodiscard]] std::string eventLogPath() const { return dir_.file("events.jsonl"); }

    // Opens a new connection for each request, so no test depends on how long the server keeps an
    // idle one. If the connection fails, poll ignores the negative descriptor and the null answer
    // comes only after the full kPatience.
    json ask(std::string_view request) {
        AdminClient admin(socketPath());
        EXPECT_TRUE(admin.connected());
        return admin.ask(request);
    }

    /// Connects from `source` and handshakes as `name`, consuming the arrival at `others`.
    TestClient& joinFrom(std::string_view name, const std::string& source,
                         std::vector<TestClient*> others) {
        TestClient::Options options;
        options.sourceAddress = source;
        TestClient& client = connect("127.0.0.1", options);
        client.handshake(name);
        for (TestClient* other : others) {
            // Taking the arrival line off each earlier client's stream here lets the test's next
            // readLine() on it see what happens afterwards.
            EXPECT_EQ(other->readLine(), "CC2~" + client.id() + "~~~1~20~" + std::string(name));
        }
        // Reads one line from the newcomer in either case, because readLine() is evaluated first.
        // With others present it must be the client list; with none its content is not checked.
        EXPECT_TRUE(client.readLine().starts_with("CL~0~") || others.empty());
        return client;
    }

private:
    TempDir dir_;
};

TEST_F(AdminTest, ClientsListsWhatTheMonitorShows) {
    TestClient& ann = join("Ann");
    const json answer = ask("clients");
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    ASSERT_EQ(answer["clients"].size(), 1U);
    const json& client = answer["clients"][0];
    EXPECT_EQ(client["id"], ann.id());
    EXPECT_EQ(client["address"], "127.0.0.1");
    EXPECT_EQ(client["info"], "1~20~Ann");
    EXPECT_EQ(client["status"], "~~~");
    // A lower bound is enough: the handshake already counts as input, and the exact number of
    // lines is not what this test is about.
    EXPECT_GE(client["lines_in"], 1);
    EXPECT_TRUE(client.contains("port") && client.contains("connected_seconds") &&
                client.contains("lines_out"));
}

TEST_F(AdminTest, KickWithAReasonTellsTheClientThenTheOthers) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    // The reason holds a space, so it travels in double quotes; without them "nice" would be a
    // separate word of the request.
    const json answer = ask(R"(kick )" + bob.id() + R"( --reason "be nice")");
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    // The reason has to be read before the end of the stream is expected, which also checks that
    // the server delivers it before closing.
    EXPECT_EQ(bob.readLine(), "SM~0~be nice");
    EXPECT_TRUE(bob.expectClosed());
    EXPECT_EQ(ann.readLine(), "CD~" + bob.id() + "~Bye.");
    // The position found is where the search for the next line starts, so the handler's disconnect
    // message has to come after the kick message.
    const std::size_t kicked = expectConsoleLine(tagged(bob.id(), "Kicked: be nice."));
    expectConsoleLine(tagged(bob.id(), "CommHandler Exception. Client disconnected."), kicked);
    expectConsoleLine("Admin (uid " + std::to_string(::geteuid()) + "): kick " + bob.id() +
                      ": done.");
    // Ann sees the departure and nothing more: the reason went to Bob alone.
    expectNothingQueued(ann);
}

TEST_F(AdminTest, KickWithoutAReasonOnlyCloses) {
    TestClient& ann = join("Ann");
    TestClient& bob = join("Bob");
    EXPECT_TRUE(ask("kick " + bob.id()).value("ok", false));
    EXPECT_TRUE(bob.expectClosed());
    EXPECT_EQ(ann.readLine(), "CD~" + bob.id() + "~Bye.");
    expectConsoleLine(tagged(bob.id(), "Kicked."));
}

TEST_F(AdminTest, AKickRacingTheClientsOwnGoodbyeIsHarmless) {
    // Which side wins is a matter of timing, so the race is run ten times, with a new client in
    // each round.
    for (int round = 0; round < 10; ++round) {
        TestClient& racer = join("Racer" + std::to_string(round));
        racer.send("CD~0~Bye.\n");
        const json answer = ask("kick " + racer.id() + " --reason late");
        // Either the kick found the client still there, or its goodbye came first.
        EXPECT_TRUE(answer.value("ok", false) || answer.value("error", "") == "not_found")
            << answer.dump();
        // A kick that came first may have delivered its reason before the close.
        if (const auto first = racer.tryReadLine(kPatience)) {
            EXPECT_EQ(*first, "SM~0~late");
            EXPECT_TRUE(racer.expectClosed());
        }
        // The racer is gone from the lobby before the next one arrives.
        expectConsoleLine(tagged(racer.id(), "CommHandler Exiting."));
    }
    TestClient& last = join("Last");
    expectNothingQueued(last);
    // After ten departures only Last may be listed; a racer removed halfway would show up here as
    // a second entry.
    EXPECT_EQ(ask("clients")["clients"].size(), 1U);
}

struct BanNetwork {
    const char* name;
    const char* given;
    const char* network;
};

// Without this, GoogleTest would print the struct as raw bytes, here pointer values that can
// change from run to run. It is found by argument-dependent lookup, so it must stay in the
// namespace of the struct.
void PrintTo(const BanNetwork& c, std::ostream* out) { *out << c.name; }

class AdminBanNetworkTest : public AdminTest, public ::testing::WithParamInterface<BanNetwork> {};

TEST_P(AdminBanNetworkTest, IsKeyedByItsCanonicalNetwork) {
    const json answer = ask(std::string("ban ") + GetParam().given);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer["network"], GetParam().network);
    // Lifts the ban by the canonical text, not by the text it was set with, which shows that the
    // ban is stored under that form.
    EXPECT_TRUE(ask(std::string("unban ") + GetParam().network).value("ok", false));
}

INSTANTIATE_TEST_SUITE_P(
    Networks, AdminBanNetworkTest,
    ::testing::Values(BanNetwork{"Ipv4Host", "198.51.100.7", "198.51.100.7"},
                      BanNetwork{"Ipv4HostWithPrefix", "198.51.100.7/32", "198.51.100.7"},
                      BanNetwork{"Ipv4Network", "198.51.100.0/24", "198.51.100.0/24"},
                      BanNetwork{"Ipv6AddressMeansItsGroup", "2001:db8:1:2::9",
                                 "2001:db8:1:2::/64"},
                      BanNetwork{"Ipv6Host", "2001:db8:1:2::9/128", "2001:db8:1:2::9/128"},
                      BanNetwork{"MappedIpv4", "::ffff:198.51.100.0/120", "198.51.100.0/24"}),
    CaseName{});

struct BadRequest {
    const char* name;
    const char* request;
    const char* error;
};

void PrintTo(const BadRequest& c, std::ostream* out) { *out << c.name; }

class AdminErrorTest : public AdminTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(AdminErrorTest, IsAnsweredWithItsCode) {
    const json answer = ask(GetParam().request);
    // The default is true on purpose: an answer that lacks "ok" fails here instead of passing for
    // an error.
    EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
    EXPECT_EQ(answer.value("error", ""), GetParam().error) << answer.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AdminErrorTest,
    ::testing::Values(BadRequest{"UnknownCommand", "frobnicate", "usage"},
                      BadRequest{"KickWithoutId", "kick", "usage"},
                      BadRequest{"KickUnknownId", "kick 99", "not_found"},
                      BadRequest{"BadNetwork", "ban 10.1.2.300", "invalid"},
                      BadRequest{"HostBitsSet", "ban 10.1.2.3/24", "invalid"},
                      BadRequest{"WideIpv4", "ban 10.0.0.0/15", "refused"},
                      BadRequest{"WideIpv6", "ban 2001:db8::/31", "refused"},
                      BadRequest{"ZeroDuration", "ban 10.1.2.0/24 --for 0s", "invalid"},
                      BadRequest{"FractionDuration", "ban 10.1.2.0/24 --for 1.5h", "invalid"},
                      BadRequest{"BareNumberDuration", "ban 10.1.2.0/24 --for 10", "invalid"},
                      BadRequest{"UnbanNothing", "unban 10.9.9.9", "not_found"},
                      BadRequest{"ReloadWithoutFile", "reload", "invalid"},
                      BadRequest{"UnknownLimit", "set max-fun 3", "not_found"},
                      BadRequest{"ZeroMaxClients", "set max-clients 0", "invalid"},
                      BadRequest{"WordForNumber", "set line-rate fast", "invalid"},
                      BadRequest{"BadTrafficMode", "set log-traffic some", "invalid"},
                      BadRequest{"WaitingCapTurnedOn", "set max-waiting 5", "invalid"},
                      BadRequest{"ZeroDeadline", "drain --deadline 0", "invalid"},
                      BadRequest{"UndrainWhenNotDraining", "undrain", "invalid"}),
    CaseName{});

TEST_F(AdminTest, AnOverLongRequestIsRefusedAndASilentClientDelaysNobody) {
    AdminClient silent(socketPath());
    ASSERT_TRUE(silent.connected());
    AdminClient longWinded(socketPath());
    // 5000 bytes without a line feed: the server has to answer on length alone, as the request
    // never ends.
    longWinded.sendRaw(std::string(5000, 'x'));
    const auto answer = longWinded.readLine();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer).value("error", ""), "invalid");
    EXPECT_FALSE(longWinded.readLine()) << "the connection stays open";
    // The silent one is still connected and a third is served meanwhile.
    EXPECT_TRUE(ask("stats").value("ok", false));
    // The wait has to outlast the server's own limit for a silent connection, so it is given
    // explicitly. That limit has been running since the connection was opened, before the other
    // two were served.
    const auto timedOut = silent.readLine(milliseconds{8000});
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(json::parse(*timedOut).value("error", ""), "timeout");
}

TEST_F(AdminTest, BanKicksClientsInsideAndRefusesTheirNextConnection) {
    TestClient& ann = join("Ann");
    TestClient& bob = joinFrom("Bob", "127.0.0.2", {&ann});
    const json answer = ask(R"(ban 127.0.0.2 --reason "cheating")");
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    EXPECT_EQ(answer["kicked"], json::array({bob.id()}));
    EXPECT_EQ(answer["expires"], "never");
    EXPECT_EQ(bob.readLine(), "SM~0~cheating");
    EXPECT_TRUE(bob.expectClosed());
    EXPECT_EQ(ann.readLine(), "CD~" + bob.id() + "~Bye.");
    expectConsoleLine(tagged(bob.id(), "Kicked: cheating."));

    // Remembers how much has been printed so far, so that the refusal looked for below must come
    // from the attempt that follows.
    const std::size_t before = server().lineCount();
    EXPECT_TRUE(refusedFrom(port(), "127.0.0.2"));
    expectConsoleLine("Connection refused: banned 127.0.0.2.", before);
    // Another address still gets in, and the ban is listed.
    join("Cid");
    const json list = ask("bans");
    ASSERT_EQ(list["bans"].size(), 1U);
    EXPECT_EQ(list["bans"][0]["network"], "127.0.0.2");
    EXPECT_EQ(list["bans"][0]["reason"], "cheating");
    // The ban records the user id of the process at the other end of the socket, here the test's
    // own.
    EXPECT_EQ(list["bans"][0]["set_by"], ::geteuid());
    // Lifted, the address gets in again.
    EXPECT_TRUE(ask("unban 127.0.0.2/32").value("ok", false));
    TestClient::Options from2;
    from2.sourceAddress = "127.0.0.2";
    connect("127.0.0.1", from2);
    const json stats = ask("stats");
    // Removing Bob through the ban counts as one kick. The single refusal is the attempt made
    // between ban and unban; the connections before and after do not add to it.
    EXPECT_EQ(stats["counters"]["kicks"], 1);
    EXPECT_EQ(stats["counters"]["bans_set"], 1);
    EXPECT_EQ(stats["counters"]["refused"], 1);
}

class AdminEventLogTest : public AdminTest {
protected:
    [[nodiscard]] std::vector<std::string> extraArguments() const override {
        return {"--event-log", eventLogPath()};
    }

    /// The event log's lines, once one satisfies `wanted` (or at the end of patience).
    std::vector<json> eventsOnce(const std::function<bool(const json&)>& wanted) {
        std::vector<json> events;
        (void)support::waitUntil(
            [&] {
                // Each round reads the file again from its beginning, so the events of the round
                // before must go or they would be there twice.
                events.clear();
                std::ifstream file(eventLogPath());
                std::string line;
                while (std::getline(file, line)) {
                    events.push_back(json::parse(line));
                }
                // If no event fits within the five seconds, the events read last are still
                // returned, and the caller's own checks then show what is missing.
                return std::any_of(events.begin(), events.end(), wanted);
            },
            std::chrono::seconds(5), std::chrono::milliseconds(20));
        return events;
    }
};

// An operator's actions are events, and what they do to clients says so: a kicked client's
// departure is "kicked", a banned one's "banned", and a banned address's next try is refused.
TEST_F(AdminEventLogTest, ActionsAndWhatTheyDoToClientsAreEvents) {
    TestClient& ann = join("Ann");
    TestClient& bob = joinFrom("Bob", "127.0.0.2", {&ann});
    TestClient& cid = join("Cid");
    ASSERT_TRUE(ask("kick " + cid.id()).value("ok", false));
    EXPECT_TRUE(cid.expectClosed());
    EXPECT_EQ(bob.readLine(), "CD~" + cid.id() + "~Bye.");
    // No reason is given, so Bob is not expected to receive a message before his connection
    // closes.
    ASSERT_TRUE(ask("ban 127.0.0.2").value("ok", false));
    EXPECT_TRUE(bob.expectClosed());
    EXPECT_TRUE(refusedFrom(port(), "127.0.0.2"));

    const auto departureOf = [](const TestClient& client) {
        // The id is captured by value, so the predicate does not depend on the client reference
        // once departureOf has returned.
        return [id = client.id()](const json& e) {
            return e["event"] == "departure" && e.value("id", "") == id;
        };
    };
    // Each handler logs its departure on its own thread once its connection has ended, which
    // may come after the accept loop has refused the address's next try: all are waited for.
    (void)eventsOnce(departureOf(cid));
    (void)eventsOnce(departureOf(bob));
    // This last read is the one examined. Since the file is read from its start, it also holds the
    // two departures waited for above, wherever they stand relative to the refusal.
    const std::vector<json> events = eventsOnce([](const json& e) {
        return e["event"] == "refused" && e.value("reason", "") == "banned";
    });
    const auto find = [&events](const std::function<bool(const json&)>& wanted) {
        const auto found = std::find_if(events.begin(), events.end(), wanted);
        // The first matching event wins. With no match the result is null, and value() on it
        // throws, which fails the test as well.
        return found == events.end() ? json() : *found;
    };
    EXPECT_EQ(find(departureOf(cid)).value("reason", ""), "kicked");
    EXPECT_EQ(find(departureOf(bob)).value("reason", ""), "banned");
    EXPECT_EQ(find([](const json& e) { return e["event"] == "refused"; }).value("address", ""),
              "127.0.0.2");
    const json kick = find([&cid](const json& e) {
        return e["event"] == "admin" && e.value("command", "") == "kick " + cid.id();
    });
    // The default of -1 cannot equal a user id, so an event without "uid" fails.
    EXPECT_EQ(kick.value("uid", -1), static_cast<int>(::geteuid()));
    EXPECT_EQ(kick.value("effect", ""), "done");
    const json ban = find([](const json& e) {
        return e["event"] == "admin" && e.value("command", "") == "ban 127.0.0.2";
    });
    EXPECT_FALSE(ban.is_null());
}

TEST_F(AdminTest, AnExpiredBanStopsApplyingAndLeavesTheList) {
    ASSERT_TRUE(ask("ban 127.0.0.2 --for 1s").value("ok", false));
    EXPECT_TRUE(refusedFrom(port(), "127.0.0.2"));
    // Whole seconds: the ban ends at the next second boundary after its second.
    EXPECT_TRUE(support::waitUntil([this] { return ask("bans")["bans"].empty(); }, kPatience,
                                   milliseconds{100}));
    TestClient::Options from2;
    from2.sourceAddress = "127.0.0.2";
    connect("127.0.0.1", from2);
}

TEST_F(AdminTest, LimitsChangeForTheNextConnection) {
    TestClient& ann = join("Ann");
    // Ann already fills the one place. Lowering the limit does not put her out; it turns away
    // whoever comes next.
    const json lowered = ask("set max-clients 1");
    ASSERT_TRUE(lowered.value("ok", false)) << lowered.dump();
    EXPECT_EQ(lowered["limits"]["max-clients"], 1);
    const std::size_t before = server().lineCount();
    EXPECT_TRUE(refusedFrom(port(), "127.0.0.1"));
    expectConsoleLine("Connection refused: client limit 1 reached.", before);
    expectConsoleLine("Admin (uid " + std::to_string(::geteuid()) +
                      "): set max-clients: now 1.");

    // The client limit is raised first so that Bob can get in, and the line rate is set before he
    // connects because a connection keeps the terms it started with.
    ASSERT_TRUE(ask("set max-clients 10").value("ok", false));
    ASSERT_TRUE(ask("set line-rate 2").value("ok", false));
    ASSERT_TRUE(ask("set log-traffic none").value("ok", false));
    const json limits = ask("limits")["limits"];
    EXPECT_EQ(limits["line-rate"], 2);
    EXPECT_EQ(limits["log-traffic"], "none");
    TestClient& bob = join("Bob");
    // Ann, connected before, is not throttled; Bob's burst of 2 is, from the third line.
    bob.send("SM~" + ann.id() + "~1\nSM~" + ann.id() + "~2\nSM~" + ann.id() + "~3\n");
    EXPECT_EQ(ann.readLine(), "SM~" + bob.id() + "~1");
    EXPECT_EQ(ann.readLine(), "SM~" + bob.id() + "~2");
    // The third line exceeds the burst, yet it arrives, and in order: throttling delays lines and
    // does not drop them.
    EXPECT_EQ(ann.readLine(), "SM~" + bob.id() + "~3");
    EXPECT_GE(ask("stats")["counters"]["throttled"], 1);
    // No traffic lines under "none".
    for (const std::string& line : server().lines()) {
        // Only SM lines are looked for, because Ann's handshake came before the change and may
        // have been logged under the earlier mode.
        EXPECT_FALSE(line.starts_with("(INCOMING) MsgType=SM")) << line;
    }
}

TEST_F(AdminTest, UndrainAcceptsAgain) {
    TestClient& ann = join("Ann");
    ASSERT_TRUE(ask("drain --notice \"going down\"").value("ok", false));
    // Draining leaves clients inside connected: Ann gets the notice while newcomers are turned
    // away.
    EXPECT_EQ(ann.readLine(), "SM~0~going down");
    const std::size_t before = server().lineCount();
    EXPECT_TRUE(refusedFrom(port(), "127.0.0.1"));
    expectConsoleLine("Connection refused: server draining.", before);
    ASSERT_TRUE(ask("undrain").value("ok", false));
    join("Bob");
}

TEST_F(AdminTest, ADifferentUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to become another user";
    }
    // The file's mode keeps others out already; opened up, the uid check is what refuses.
    ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
    // Reaching the socket also takes search permission on its directory, so opening the file alone
    // would not let the other user connect.
    ASSERT_EQ(::chmod(fs::path(socketPath()).parent_path().c_str(), 0755), 0);
    const std::string path = socketPath();
    // The child leaves through _exit on each path, so it neither runs the fixture's destructors on
    // the server and directory it shares with the parent nor reports test results of its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first: once the user id is no longer root's, the process may not
        // change its group any more.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(3);
        }
        (void)::send(fd, "stats\n", 6, MSG_NOSIGNAL);
        char answer[512] = {};
        std::size_t got = 0;
        // Reads until the server closes or the buffer is full. One byte is held back, so the
        // zeroed array stays NUL-terminated for strstr.
        while (got < sizeof answer - 1) {
            const ssize_t n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        ::_exit(std::strstr(answer, "\"error\":\"refused\"") != nullptr ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status below means something only if the child exited by itself and was not ended
    // by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not change user, 3: no connection, "
                                         "4: not refused";
    expectConsoleLine("admin socket: uid 65534 refused: not allowed");
}

class AdminBanFileTest : public AdminTest {
protected:
    // Nothing in the fixture creates the ban file, so the server starts without one and the first
    // ban has to write it.
    [[nodiscard]] std::vector<std::string> extraArguments() const override {
        return {"--ban-file", banFilePath(), "--monitor", "0"};
    }
};

TEST_F(AdminBanFileTest, BansOutliveTheServerAndFollowEditsOnReload) {
    ASSERT_TRUE(ask("ban 127.0.0.2 --reason kept").value("ok", false));
    EXPECT_TRUE(refusedFrom(port(), "127.0.0.2"));
    const std::string metrics = httpGet(monitorPort(server()), "/metrics");
    EXPECT_NE(metrics.find("hubrik_refusals_total{reason=\"banned\"} 1"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("hubrik_bans_total 1"), std::string::npos);
    EXPECT_NE(metrics.find("hubrik_bans_in_force 1"), std::string::npos);

    // A second server on the same file refuses the address from its start.
    {
        TempDir other;
        // The second server shares the ban file but gets a socket path of its own, since a server
        // does not start on a socket that another one is serving.
        ServerProcess second({"--ban-file", banFilePath(), "--admin-socket",
                              other.file("admin.sock"), "0"});
        const auto secondPort = second.port();
        ASSERT_TRUE(secondPort);
        EXPECT_TRUE(refusedFrom(*secondPort, "127.0.0.2"));
        second.signal(SIGTERM);
        // The exit has to be awaited before looking for the socket file, which may still be there
        // while the server is shutting down.
        EXPECT_EQ(second.waitForExit(), 0);
        EXPECT_FALSE(fs::exists(other.file("admin.sock"))) << "the socket file stays";
    }

    // Edited by hand: one ban lifted, another added.
    {
        std::ofstream edit(banFilePath(), std::ios::trunc);
        edit << "# edited\n127.0.0.3 never 0 2027-01-02T00:00:00Z by hand\n"
             << "2001:db8::9/128 never 0 2027-01-02T00:00:00Z one host\n";
    }
    const json reloaded = ask("reload");
    ASSERT_TRUE(reloaded.value("ok", false)) << reloaded.dump();
    // Two bans out of three lines: the one starting with # is a comment and not counted.
    EXPECT_EQ(reloaded["bans"], 2);
    // A one-host IPv6 ban stays one host: a bare IPv6 address would mean its /64.
    EXPECT_EQ(ask("bans")["bans"][1]["network"], "2001:db8::9/128");
    EXPECT_TRUE(refusedFrom(port(), "127.0.0.3"));
    TestClient::Options from2;
    from2.sourceAddress = "127.0.0.2";
    connect("127.0.0.1", from2);

    // A broken edit is refused and the bans in force stay.
    {
        std::ofstream edit(banFilePath(), std::ios::app);
        edit << "not-a-network never 0 2027-01-02T00:00:00Z\n";
    }
    const json broken = ask("reload");
    EXPECT_EQ(broken.value("error", ""), "invalid") << broken.dump();
    EXPECT_NE(broken.value("message", "").find(":4:"), std::string::npos) << broken.dump();
    EXPECT_TRUE(refusedFrom(port(), "127.0.0.3"));
}

TEST(AdminStartTest, AMalformedBanFileStopsTheStart) {
    TempDir dir;
    {
        std::ofstream file(dir.file("bans"));
        file << "10.0.0.0/24 never 0 2027-01-02T00:00:00Z\n10.0.0.0/24 soon 0 x\n";
    }
    ServerProcess server({"--ban-file", dir.file("bans"), "0"});
    EXPECT_EQ(server.waitForExit(), 78);
    const auto errors = server.errorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find(dir.file("bans") + ":2:"), std::string::npos) << errors.front();
}

TEST(AdminStartTest, ASecondServerOnALiveSocketDoesNotStart) {
    TempDir dir;
    ServerProcess first({"--admin-socket", dir.file("admin.sock"), "0"});
    // Without this wait, the second server could reach the path first and the test would check the
    // wrong one.
    ASSERT_TRUE(waitForAdminSocket(first));
    ServerProcess second({"--admin-socket", dir.file("admin.sock"), "0"});
    EXPECT_EQ(second.waitForExit(), 78);
    const auto errors = second.errorLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("Cannot open the admin socket"), std::string::npos)
        << errors.front();
    // The first is still served.
    AdminClient admin(dir.file("admin.sock"));
    // Connecting anew by path shows that the failed start neither removed nor replaced the first
    // server's socket file.
    EXPECT_TRUE(admin.ask("stats").value("ok", false));
}

/// The lines a drained server ends with.
void expectStoppedOnDrain(ServerProcess& server) {
    // Waiting for the exit first makes sure the output is complete before its last lines are
    // examined.
    EXPECT_EQ(server.waitForExit(), 0);
    const auto lines = server.lines();
    // Guards the size() - 2 below, which would wrap around with fewer than two lines. ASSERT
    // leaves this helper only; the calling test goes on.
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines.back(), "Server stopped on drain.");
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("Stats: ")) << lines[lines.size() - 2];
}

TEST(AdminDrainTest, StopsWhenTheLastClientHasLeft) {
    TempDir dir;
    ServerProcess server({"--admin-socket", dir.file("admin.sock"), "--monitor", "0", "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    const std::uint16_t monitor = monitorPort(server);
    ASSERT_TRUE(waitForAdminSocket(server));
    TestClient ann("127.0.0.1", *port);
    ann.handshake("Ann");
    // The drain may be requested only when the server has handled Ann's handshake, otherwise it
    // might find no client to wait for.
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Ann"));
    EXPECT_TRUE(httpGet(monitor, "/healthz").starts_with("HTTP/1.0 200") ||
                httpGet(monitor, "/healthz").starts_with("HTTP/1.1 200"));
    AdminClient admin(dir.file("admin.sock"));
    ASSERT_TRUE(admin.ask("drain --notice bye").value("ok", false));
    EXPECT_EQ(ann.readLine(), "SM~0~bye");
    // The monitor goes on answering during a drain, but now reports the server as unavailable.
    EXPECT_NE(httpGet(monitor, "/healthz").find(" 503 "), std::string::npos);
    // False means the server was still running after the quiet spell. Ann's goodbye is then what
    // lets it stop.
    EXPECT_FALSE(server.waitForExit(kQuietSpell)) << "stopped with a client left";
    ann.send("CD~0~Bye.\n");
    expectStoppedOnDrain(server);
}

TEST(AdminDrainTest, StopsAtTheDeadline) {
    TempDir dir;
    ServerProcess server({"--admin-socket", dir.file("admin.sock"), "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    ASSERT_TRUE(waitForAdminSocket(server));
    TestClient ann("127.0.0.1", *port);
    ann.handshake("Ann");
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Ann"));
    AdminClient admin(dir.file("admin.sock"));
    // Taken before the request is sent, so the measured time covers the full deadline of one
    // second; 900 ms leaves some slack. Ann never leaves, so it is the deadline that ends the
    // server.
    const auto start = Clock::now();
    ASSERT_TRUE(admin.ask("drain --deadline 1").value("ok", false));
    expectStoppedOnDrain(server);
    EXPECT_GE(Clock::now() - start, milliseconds{900});
    EXPECT_FALSE(fs::exists(dir.file("admin.sock")));
}

}  // namespace
}  // namespace hubrik::e2e
