// The event log and the balancers' headers, end to end: the lines a server writes for each
// event as clients come, fail and go; rotation under a running server; clients named by a
// trusted balancer's PROXY header, counted by their own address or IPv6 group.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerTest.h"
#include "support/Waiting.h"

namespace hubrik::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// A directory of its own for one test's event log, removed afterwards.
class LogDirectory {
public:
    // mkdtemp replaces the six X's in the buffer it is given, so the pattern is a writable string
    // and dir_ is set from it only after the call. The check is an EXPECT because a fatal ASSERT
    // cannot be used in a constructor.
    LogDirectory() {
        std::string pattern = (fs::temp_directory_path() / "events-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    ~LogDirectory() {
        // The error_code overload reports a failed removal instead of throwing; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // A copy would name the same directory, and the first of the two to be destroyed would delete
    // it under the other.
    LogDirectory(const LogDirectory&) = delete;
    LogDirectory& operator=(const LogDirectory&) = delete;
    [[nodiscard]] std::string path() const { return (dir_ / "events.jsonl").string(); }

private:
    fs::path dir_;
};

// Reads the bytes unchanged, NULs included, which the truncation test looks for. A file that does
// not exist yet gives an empty string, so a test may poll before the first event is written.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Every line of the log, each parsed (a line that is not JSON fails the test).
std::vector<json> events(const std::string& path) {
    std::vector<json> parsed;
    std::istringstream lines(fileText(path));
    for (std::string line; std::getline(lines, line);) {
        // A line that fails to parse is recorded as a failure and left out, and the loop goes on,
        // so the events behind it are still returned.
        try {
            parsed.push_back(json::parse(line));
        } catch (const json::exception& error) {
            ADD_FAILURE() << "not JSON: " << line << ": " << error.what();
        }
    }
    return parsed;
}

/// Waits until the log holds an event that `matches`; returns it, or null in time.
json waitForEvent(const std::string& path, const std::function<bool(const json&)>& matches) {
    // A JSON null stands for "not found"; callers test is_null() before they look at any field.
    json found = nullptr;
    (void)support::waitUntil(
        [&] {
            // Each poll reads the file again from its start and takes the first match, so an old
            // event satisfies the wait as well as a new one. The predicate has to be narrow
            // enough, usually by connection id, to mean one event.
            for (const json& event : events(path)) {
                if (matches(event)) {
                    found = event;
                    return true;
                }
            }
            return false;
        },
        kPatience, std::chrono::milliseconds(20));
    return found;
}

// Waits for an event by kind and connection id. value() with a default makes an event that lacks
// either key a plain mismatch, where indexing a const object with a missing key would be
// undefined.
json waitForEvent(const std::string& path, std::string_view kind, std::string_view id) {
    return waitForEvent(path, [&](const json& event) {
        return event.value("event", "") == kind && event.value("id", "") == id;
    });
}

// A failed connect is a non-fatal failure, and the client is returned all the same, so callers can
// use the pointer without a null check.
std::unique_ptr<TestClient> connectRaw(std::uint16_t port, const std::string& host = "127.0.0.1",
                                       const TestClient::Options& options = {}) {
    auto client = std::make_unique<TestClient>(host, port, options);
    EXPECT_TRUE(client->connected()) << client->error();
    return client;
}

/// The id of the next "Client connected." line at or after console line `from`.
std::string nextId(ServerProcess& server, std::size_t from) {
    // `from` must be the line count taken before the connection is made. Taken afterwards, it
    // could already lie behind the line wanted here, and the wait would run out or find a later
    // client.
    const auto line = server.waitForLine(
        [](std::string_view text) { return text.starts_with("Client connected. (CID="); },
        kPatience, from);
    if (!line) {
        return "<none>";
    }
    const std::string& text = line->text;
    // The 4 is the length of "CID=". In "Client connected. (CID=12)" the match is at 19, so start
    // is 23, the bracket is at 25, and the two characters between them are "12".
    const std::size_t start = text.find("CID=") + 4;
    return text.substr(start, text.find(')', start) - start);
}

TEST(EventLogTest, EveryEventOfAClientsLifeIsOneJsonLine) {
    LogDirectory dir;
    const std::string log = dir.path();
    // The one-second deadline lets the silent case end quickly, and the rate of two lines lets a
    // handful of lines from Eve run into the limit. Port 0 leaves the choice to the system; port()
    // tells what it was.
    ServerProcess server({"--event-log", log, "--handshake-timeout=1", "--line-rate=2", "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    // The hostile info: NUL, a byte that is no UTF-8, quotes, a backslash and an escape.
    const std::string hostile = std::string("A\0n", 3) + "\xFF\"q\"\\\x1B[2J";

    // One client's life and the events it must leave behind. `handshake` may be null only where
    // `departure` is set: without a departure the loop below turns `handshake` into a string_view,
    // which must not be made from a null pointer.
    struct Case {
        const char* name;
        std::string first;     ///< the first line
        std::string then;      ///< sent once the handshake is through; may be empty
        bool closeAfter;       ///< the client closes its side after `then`
        const char* handshake; ///< "accepted", a refusal reason, or nullptr: no handshake event
        const char* departure; ///< the departure's reason, or nullptr: none
    };
    const std::vector<Case> cases = {
        {"goodbye", "CC2~0~1~20~" + hostile + "\n", "CD~0~bye\n", false, "accepted", "CD"},
        {"earlier handshake", "CC2~0~1~20~Cat\n", "CC~0~x\n", false, "accepted", "CC"},
        {"end of stream", "CC2~0~1~20~Bob\n", "", true, "accepted", "end_of_stream"},
        {"too long", "CC2~0~1~20~Dan\n", std::string(70000, 'x') + "\n", false, "accepted",
         "line_too_long"},
        {"bad format", "XX~0~hello\n", "", false, "bad_format", nullptr},
        {"too old", "CC2~0~1~10~Old\n", "", false, "too_old", nullptr},
        {"old protocol", "CC~0~old\n", "", false, "CC", nullptr},
        {"silent", "", "", false, nullptr, "handshake_timeout"},
    };
    // Holding the clients by pointer keeps the `client` reference valid when the vector grows, and
    // keeps every TestClient alive until the test ends.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = server.lineCount();
        clients.push_back(connectRaw(*port));
        TestClient& client = *clients.back();
        const std::string id = nextId(server, from);
        const json accepted = waitForEvent(log, "connection_accepted", id);
        // Fatal, because indexing a const null with a key is an error in the JSON library. It ends
        // the whole test, not just this case.
        ASSERT_FALSE(accepted.is_null());
        EXPECT_EQ(accepted["address"], "127.0.0.1");
        EXPECT_TRUE(accepted["port"].is_number());
        // This server has no trusted balancer, so the event must not name one; TrustedProxyTest
        // checks the opposite.
        EXPECT_FALSE(accepted.contains("proxy"));
        if (!c.first.empty()) {
            client.send(c.first);
        }
        if (c.handshake != nullptr) {
            // "accepted" selects the handshake_accepted event; any other value is itself the
            // refusal reason. So "too_old" waits for handshake_refused and is then compared with
            // its reason field.
            const std::string kind = std::string_view(c.handshake) == "accepted"
                                         ? "handshake_accepted"
                                         : "handshake_refused";
            const json handshake = waitForEvent(log, kind, id);
            ASSERT_FALSE(handshake.is_null());
            if (kind == "handshake_refused") {
                EXPECT_EQ(handshake["reason"], c.handshake);
            } else {
                // The version is put together from the two numbers of the first line: CC2~0~1~20
                // gives "1.20".
                EXPECT_EQ(handshake["version"], "1.20");
            }
        }
        // Sent only after the handshake event was seen, so the departure belongs to an admitted
        // client. The result is ignored because the server may end the connection before it has
        // taken all of the 70000-byte line.
        if (!c.then.empty()) {
            (void)client.trySend(c.then);
        }
        if (c.closeAfter) {
            // Closes the sending direction alone: the server reads an end of stream while this
            // side can still receive.
            client.shutdownSending();
        }
        if (c.departure != nullptr) {
            const json departure = waitForEvent(log, "departure", id);
            ASSERT_FALSE(departure.is_null());
            EXPECT_EQ(departure["reason"], c.departure);
            EXPECT_EQ(departure["address"], "127.0.0.1");
        } else {
            if (std::string_view(c.handshake) == "too_old") {
                (void)client.readLine();  // the notice that the version is too old
            }
            EXPECT_TRUE(client.expectClosed());
        }
    }
    // The hostile info came through as valid JSON text that says it was mapped.
    const json hostileHandshake = waitForEvent(log, [](const json& event) {
        // Picked by the start of the info, since the id is no longer at hand. Of the clients so
        // far only the hostile one has an A after "1~20~", and the prefix stops short of the NUL,
        // so it fits however that byte was mapped.
        return event.value("event", "") == "handshake_accepted" &&
               event.value("info", "").starts_with("1~20~A");
    });
    ASSERT_FALSE(hostileHandshake.is_null());
    EXPECT_EQ(hostileHandshake["info_exact"], false);
    // Parsing undoes the JSON escapes, so the quotes and the backslash must come back exactly as
    // they were sent; they are no reason for info_exact to be false.
    EXPECT_NE(hostileHandshake["info"].get<std::string>().find("\"q\"\\"), std::string::npos);

    // A client held by the line rate, line after line: one throttled event for the burst.
    {
        const std::size_t from = server.lineCount();
        clients.push_back(connectRaw(*port));
        TestClient& eve = *clients.back();
        const std::string id = nextId(server, from);
        eve.handshake("Eve");
        // Eve writes to herself: six lines on top of the handshake, against a rate of two a
        // second. Reading all six back before counting means that every hold of this burst is over
        // by then.
        for (int i = 0; i < 6; ++i) {
            eve.send("SM~" + id + "~" + std::to_string(i) + "\n");
        }
        for (int i = 0; i < 6; ++i) {
            (void)eve.readLine();
        }
        const json throttled = waitForEvent(log, "throttled", id);
        ASSERT_FALSE(throttled.is_null());
        EXPECT_EQ(throttled["line_rate"], 2);
        int holds = 0;
        for (const json& event : events(log)) {
            // The && stops at events of another kind, so "id" is indexed on throttled events
            // alone. The conditional binds last, adding 1 for a full match and 0 otherwise.
            holds += event.value("event", "") == "throttled" && event["id"] == id ? 1 : 0;
        }
        EXPECT_EQ(holds, 1);
    }

    server.signal(SIGTERM);
    // The log is read for the last time only after the process has ended, so its closing event
    // must be there.
    EXPECT_EQ(server.waitForExit(), 0);
    const std::vector<json> all = events(log);
    // front() and back() on an empty vector are undefined, hence the fatal check. Two is the least
    // a log with separate start and stop events can hold.
    ASSERT_GE(all.size(), 2U);
    EXPECT_EQ(all.front()["event"], "server_start");
    // The event carries the port really bound, not the 0 given on the command line.
    EXPECT_EQ(all.front()["port"], *port);
    EXPECT_EQ(all.front()["handshake_timeout"], 1);
    EXPECT_EQ(all.front()["line_rate"], 2);
    EXPECT_EQ(all.back()["event"], "server_stop");
    EXPECT_EQ(all.back()["signal"], "SIGTERM");
    // regex_match must cover the whole string, so a time without exactly three decimals, or with
    // an offset in place of the Z, fails.
    const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const json& event : all) {
        ASSERT_TRUE(event.contains("ts")) << event.dump();
        EXPECT_TRUE(std::regex_match(event["ts"].get<std::string>(), timestamp)) << event.dump();
    }
}

TEST(EventLogTest, AClientThatTakesNothingLeavesForItsSendTimeout) {
    LogDirectory dir;
    const std::string log = dir.path();
    ServerProcess server({"--event-log", log, "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    TestClient::Options small;
    // A small receive buffer, together with a client that reads nothing, makes the unread lines
    // back up to the server after little traffic.
    small.receiveBufferBytes = 4096;
    std::size_t from = server.lineCount();
    auto stuck = connectRaw(*port, "127.0.0.1", small);
    const std::string stuckId = nextId(server, from);
    stuck->handshake("Stuck");
    // Counted anew before the second connect; with the old value nextId would find the stuck
    // client's line again.
    from = server.lineCount();
    auto talker = connectRaw(*port);
    const std::string talkerId = nextId(server, from);
    talker->handshake("Talker");
    // Each line is a little over 8000 bytes, about twice the receive buffer asked for above.
    const std::string line = "SM~" + stuckId + "~" + std::string(8000, 'y') + "\n";
    // The send timeout is a few seconds; the talker keeps the stuck client's queue full.
    const auto deadline = support::deadlineAfter(3 * kPatience);
    json departure;
    // waitForEvent would not do here: the talker has to go on sending between two looks at the
    // log. A default-constructed json is null, which keeps the loop running until the departure is
    // found or the time is up.
    while (departure.is_null() && Clock::now() < deadline) {
        (void)talker->sendAvailable(line, std::chrono::milliseconds(100));
        for (const json& event : events(log)) {
            if (event.value("event", "") == "departure" && event.value("id", "") == stuckId) {
                departure = event;
            }
        }
    }
    ASSERT_FALSE(departure.is_null());
    EXPECT_EQ(departure["reason"], "send_timeout");
}

TEST(EventLogTest, CopyAndTruncateWhileRunningLeavesNoHole) {
    LogDirectory dir;
    const std::string log = dir.path();
    ServerProcess server({"--event-log", log, "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    std::size_t from = server.lineCount();
    auto ann = connectRaw(*port);
    const std::string annId = nextId(server, from);
    ann->handshake("Ann");
    ASSERT_FALSE(waitForEvent(log, "handshake_accepted", annId).is_null());
    // Taken once Ann's handshake is logged. She does nothing more, so the copy made next must
    // equal this text.
    const std::string before = fileText(log);
    // What a rotation that copies and truncates does.
    fs::copy_file(log, log + ".1");
    // The file keeps its identity and the server keeps it open. A writer going on at its old
    // offset would leave a gap that reads as NULs, so the checks below want a brace as the first
    // byte and no NUL anywhere.
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    from = server.lineCount();
    auto bob = connectRaw(*port);
    const std::string bobId = nextId(server, from);
    ASSERT_FALSE(waitForEvent(log, "connection_accepted", bobId).is_null());
    const std::string after = fileText(log);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), '{');
    EXPECT_EQ(after.find('\0'), std::string::npos);
    EXPECT_EQ(fileText(log + ".1"), before);
    // Bob's connection is the first thing to happen after the truncation, so nothing of Ann's may
    // be in front of it.
    EXPECT_EQ(events(log).front()["id"], bobId);
}

TEST(EventLogTest, ALogThatCannotBeOpenedFailsTheStartNamingIt) {
    LogDirectory dir;
    // The name leads through a directory "events.jsonl.missing" that nobody creates, so opening
    // the file must fail.
    const std::string log = dir.path() + ".missing/events.jsonl";
    ServerProcess server({"--event-log", log, "0"});
    EXPECT_EQ(server.waitForExit(), 78);
    bool named = false;
    for (const std::string& line : server.errorLines()) {
        // Other error lines may be printed as well; one that starts with "ERROR: " and contains
        // the full path is enough.
        named = named || (line.starts_with("ERROR: ") && line.find(log) != std::string::npos);
    }
    EXPECT_TRUE(named);
}

// Balancers: 127.0.0.1 is trusted, so every test connection carries a header.

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// Builds a binary PROXY version 2 header: signature, command, address family, length, then both
// addresses and both ports. With `local` set it ends after a zero length and `source` is not
// looked at; the explicit 4 keeps the NUL bytes of that literal.
std::string v2Header(const std::string& source, std::uint16_t sourcePort, bool local = false) {
    std::string header = kSignature;
    if (local) {
        return header + std::string("\x20\x00\x00\x00", 4);
    }
    const bool six = source.find(':') != std::string::npos;
    std::array<unsigned char, 16> from{};
    // The destination address stays all zero. Both arrays have room for IPv6; for IPv4 only the
    // first four bytes are filled and sent.
    std::array<unsigned char, 16> to{};
    EXPECT_EQ(::inet_pton(six ? AF_INET6 : AF_INET, source.c_str(), from.data()), 1);
    const std::size_t size = six ? 16 : 4;
    // High half 2 is the protocol version, low half 1 means a proxied connection. The next byte is
    // 0x21 for TCP over IPv6 and 0x11 for TCP over IPv4.
    header.push_back('\x21');
    header.push_back(six ? '\x21' : '\x11');
    // The length counts what follows it: 2 * 4 + 4 = 12 bytes for IPv4, 2 * 16 + 4 = 36 for IPv6.
    // It goes out high byte first.
    const auto length = static_cast<std::uint16_t>(2 * size + 4);
    header.push_back(static_cast<char>(length >> 8));
    header.push_back(static_cast<char>(length & 0xFF));
    // inet_pton has already written the address in network order, so its bytes are appended as
    // they are.
    header.append(reinterpret_cast<const char*>(from.data()), size);
    header.append(reinterpret_cast<const char*>(to.data()), size);
    // Source port first, then the destination's, high byte first: 4000 is 0x0FA0 and goes out as
    // 0F A0.
    for (const std::uint16_t port : {sourcePort, std::uint16_t{5500}}) {
        header.push_back(static_cast<char>(port >> 8));
        header.push_back(static_cast<char>(port & 0xFF));
    }
    return header;
}

std::string v1Header(const std::string& source, std::uint16_t sourcePort) {
    const bool six = source.find(':') != std::string::npos;
    return std::string("PROXY ") + (six ? "TCP6 " : "TCP4 ") + source + (six ? " ::1 " : " 10.0.0.1 ") +
           std::to_string(sourcePort) + " 5500\r\n";
}

// Each test gets a server of its own that trusts the loopback address the tests connect from, so
// the client's address is taken from the header and the limit of one connection applies to that.
class TrustedProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--event-log", dir_.path(), "--trusted-proxy", "127.0.0.0/30",
                                     "--trusted-proxy", "::1", "--max-per-address", "1",
                                     "--handshake-timeout", "1", "0"});
        const auto port = server_->port();
        // A fatal failure in SetUp makes the test body be skipped, so no test runs with port_
        // still 0.
        ASSERT_TRUE(port);
        port_ = *port;
    }

    std::unique_ptr<TestClient> sendHeader(const std::string& header, const std::string& name) {
        auto client = connectRaw(port_);
        // The header and the first line in one send: the line must survive the header's read.
        client->send(header + "CC2~0~1~20~" + name + "\n");
        return client;
    }

    // Declared before server_ and so destroyed after it: the directory goes away only once the
    // server object using it is gone.
    LogDirectory dir_;
    std::unique_ptr<ServerProcess> server_;
    std::uint16_t port_ = 0;
};

TEST_F(TrustedProxyTest, TheHeadersClientCountsAgainstItsAddressOrIpv6Group) {
    struct Case {
        const char* name;
        std::string header;
        std::string address;        ///< the client the events name
        const char* refusedAs;      ///< the group of the refusal line, or nullptr: admitted
    };
    const std::vector<Case> cases = {
        {"v1 IPv4", v1Header("192.0.2.7", 4000), "192.0.2.7", nullptr},
        {"v2 IPv4, same client", v2Header("192.0.2.7", 4001), "192.0.2.7", "192.0.2.7"},
        {"v2 IPv6", v2Header("2001:db8:1:2::9", 4002), "2001:db8:1:2::9", nullptr},
        {"v1 IPv6, same /64", v1Header("2001:db8:1:2:ffff::1", 4003), "2001:db8:1:2:ffff::1",
         "2001:db8:1:2::/64"},
        {"v2 IPv6, next /64", v2Header("2001:db8:1:3::9", 4004), "2001:db8:1:3::9", nullptr},
        {"v2 LOCAL: the balancer itself", v2Header("", 0, true), "127.0.0.1", nullptr},
    };
    // Outlives the loop on purpose: a client destroyed after its case would give its place back,
    // and the refusals would not happen.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = server_->lineCount();
        clients.push_back(sendHeader(c.header, c.name));
        if (c.refusedAs != nullptr) {
            EXPECT_TRUE(server_->waitForLine("Connection refused: too many connections from " +
                                                 std::string(c.refusedAs) + ".",
                                             kPatience, from));
            EXPECT_TRUE(clients.back()->expectClosed());
            // A refusal has no connection id to search by, so it is found by its address, which
            // here is the counted group, such as 2001:db8:1:2::/64, and not the client's full
            // address.
            const json refused = waitForEvent(dir_.path(), [&](const json& event) {
                return event.value("event", "") == "refused" &&
                       event.value("address", "") == c.refusedAs;
            });
            ASSERT_FALSE(refused.is_null());
            EXPECT_EQ(refused["reason"], "per_address");
            EXPECT_EQ(refused["proxy"], "127.0.0.1");
            // A refused connection gets no "Client connected." line, so nextId would wait in vain.
            continue;
        }
        const std::string id = nextId(*server_, from);
        const json accepted = waitForEvent(dir_.path(), "connection_accepted", id);
        ASSERT_FALSE(accepted.is_null());
        EXPECT_EQ(accepted["address"], c.address);
        EXPECT_EQ(accepted["proxy"], "127.0.0.1");
        // The first line behind the header was the handshake, and it was taken.
        EXPECT_FALSE(waitForEvent(dir_.path(), "handshake_accepted", id).is_null());
    }
}

TEST_F(TrustedProxyTest, ABadOrMissingHeaderClosesTheConnectionWithOneLine) {
    struct Case {
        const char* name;
        std::string sent;
        const char* reasonStart;
    };
    const std::vector<Case> cases = {
        {"unknown protocol", "PROXY TCP9 1.2.3.4 5.6.7.8 1 2\r\n", ""},
        {"a client's line instead", "CC2~0~1~20~Sly\n", ""},
        {"silence", "", "no header within 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = server_->lineCount();
        auto client = connectRaw(port_);
        if (!c.sent.empty()) {
            client->send(c.sent);
        }
        EXPECT_TRUE(client->expectClosed());
        const auto line = server_->waitForLine(
            [](std::string_view text) {
                return text.starts_with("Connection refused: bad proxy header from 127.0.0.1: ");
            },
            kPatience, from);
        ASSERT_TRUE(line);
        EXPECT_NE(line->text.find(c.reasonStart), std::string::npos) << line->text;
        // Looks through the whole console output, not just this case's part: no connection in this
        // test may reach the point of being a client.
        for (const std::string& later : server_->lines()) {
            EXPECT_FALSE(later.starts_with("Client connected.")) << later;
        }
    }
    int refusals = 0;
    for (const json& event : events(dir_.path())) {
        refusals += event.value("reason", "") == "proxy_header" ? 1 : 0;
    }
    // An exact count: each of the three connections must be logged once, neither missed nor
    // reported twice.
    EXPECT_EQ(refusals, 3);
}

TEST(UntrustedProxyTest, AHeaderFromAnUntrustedAddressIsAnOrdinaryBadFirstLine) {
    // Trusts a loopback address other than the one the test connects from.
    ServerProcess server({"--trusted-proxy", "127.0.0.2", "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    const std::size_t from = server.lineCount();
    auto client = connectRaw(*port);
    // The id is there before a byte is sent: an untrusted peer is not asked for a header and
    // becomes a client at once. The PROXY line is then read as its first line, and the valid
    // handshake behind it does not save the connection.
    const std::string id = nextId(server, from);
    client->send(v1Header("192.0.2.7", 4000) + "CC2~0~1~20~Sly\n");
    EXPECT_TRUE(client->expectClosed());
    EXPECT_TRUE(server.waitForLine(
        tagged(id, "ERROR: Bad message format. Expecting ClientConnect (CC) message."),
        kPatience, from));
}

}  // namespace
}  // namespace hubrik::e2e
