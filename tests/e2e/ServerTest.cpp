/*
 * Gives each test its own server and ties clients to their console lines. connect() takes ids from
 * the connect lines in order, advancing nextConnectLine_, and join() and crowd() build on it by
 * sending the handshake. expectNothingQueued() uses a numbered echo as a barrier between what a
 * client sent before and what follows. TearDown() checks the console while the clients are still
 * held and drops them afterwards.
 */
#include "ServerTest.h"

#include <map>

#include "support/Waiting.h"


namespace hubrik::e2e {

namespace {

constexpr std::string_view kConnectedPrefix = "Client connected. (CID=";

/// The id a console line is about, or empty for lines about no handler.
std::string_view handlerIdOf(std::string_view line) {
    std::string_view rest;
    if (line.starts_with(kConnectedPrefix)) {
        rest = line.substr(kConnectedPrefix.size());
    } else if (line.starts_with("(CID=")) {
        rest = line.substr(5);
    } else {
        return {};
    }
    // For "Client connected. (CID=12)" and "(CID=12) text" alike this leaves "12", a view into the
    // caller's line that lasts no longer than that line does.
    return rest.substr(0, rest.find(')'));
}

}  // namespace

std::string tagged(std::string_view id, std::string_view text) {
    return "(CID=" + std::string(id) + ") " + std::string(text);
}

void ServerTest::SetUp() {
    server_ = std::make_unique<ServerProcess>(serverArguments());
    const auto bound = server_->port();
    // A fatal check ends just this function, so a derived SetUp must test HasFatalFailure() before
    // it goes on to connect clients.
    ASSERT_TRUE(bound) << "the server printed no listening line";
    port_ = *bound;
}

void ServerTest::TearDown() {
    if (!server_) {
        return;
    }
    EXPECT_FALSE(server_->hasExited()) << "the server ended during the test";
    const auto errors = server_->errorLines();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(errors.empty()) << "the server wrote to standard error, first line: "
                                << errors.front();
    // Checked before the clients go, whose leaving adds lines of its own.
    expectHandlersFramed(server_->lines(), /*allExited=*/false);
    clients_.clear();
}

// Walks the lines once and keeps a stage per id: a connect line makes it running, its exit line
// exited. A handler that has no exit line is a fault only when allExited is set.
void ServerTest::expectHandlersFramed(const std::vector<std::string>& lines, bool allExited) {
    enum class Stage { kRunning, kExited };
    std::map<std::string, Stage, std::less<>> handlers;
    int reported = 0;
    const auto report = [&reported](const std::string& what) {
        // Shows the first five faults but counts them all, so a badly broken run does not flood
        // the output; the final check gives the total.
        if (++reported <= 5) {
            ADD_FAILURE() << what;
        }
    };
    for (const std::string& line : lines) {
        const std::string_view id = handlerIdOf(line);
        if (id.empty()) {
            continue;
        }
        const auto found = handlers.find(id);
        if (line.starts_with(kConnectedPrefix)) {
            if (found != handlers.end()) {
                report("id " + std::string(id) + " connected twice");
            }
            handlers.emplace(std::string(id), Stage::kRunning);
        } else if (found == handlers.end()) {
            report("before its connect line: " + line);
        } else if (found->second == Stage::kExited) {
            // Lines after an exit line are left to the tests that make every handler end, so
            // that one fault shows in one place instead of in whichever test races into it.
            if (allExited) {
                report("after its exit line: " + line);
            } else if (line == tagged(id, "CommHandler Exiting.")) {
                report("exit line twice: " + line);
            }
        } else if (line == tagged(id, "CommHandler Exiting.")) {
            found->second = Stage::kExited;
        }
    }
    if (allExited) {
        for (const auto& [id, stage] : handlers) {
            if (stage != Stage::kExited) {
                report("no exit line for " + id);
            }
        }
    }
    EXPECT_EQ(reported, 0) << "handler lines out of frame";
}

TestClient& ServerTest::connect(std::string_view host, const TestClient::Options& options) {
    // Each client is held by pointer, so the references handed out stay valid as the vector grows,
    // until TearDown() clears it.
    auto& client = *clients_.emplace_back(std::make_unique<TestClient>(host, port_, options));
    if (!client.connected()) {
        ADD_FAILURE() << "connect to " << host << ": " << client.error();
        return client;
    }
    const auto line = server_->waitForLine(
        [](std::string_view text) { return text.starts_with(kConnectedPrefix); }, kPatience,
        nextConnectLine_);
    if (!line) {
        ADD_FAILURE() << "no \"Client connected.\" line for the new connection";
        return client;
    }
    // The next search starts past this line: after a match at index 4, the following connect()
    // looks from 5 on and cannot take the same line again.
    nextConnectLine_ = line->index + 1;
    client.setId(std::string(handlerIdOf(line->text)));
    return client;
}

std::vector<TestClient*> ServerTest::crowd(int count, std::string_view name,
                                           const TestClient::Options& options) {
    std::vector<TestClient*> clients;
    for (int i = 0; i < count; ++i) {
        TestClient& client = connect("127.0.0.1", options);
        client.handshake(std::string(name) + std::to_string(i));
        clients.push_back(&client);
    }
    return clients;
}

TestClient& ServerTest::join(std::string_view name, std::string_view host) {
    std::vector<TestClient*> others;
    // Collected before connecting, so the newcomer is not among those expected to read of its
    // arrival.
    for (const auto& client : clients_) {
        if (!client->gone()) {
            others.push_back(client.get());
        }
    }
    TestClient& newcomer = connect(host);
    newcomer.handshake(name);
    for (TestClient* other : others) {
        EXPECT_EQ(other->readLine(), "CC2~" + newcomer.id() + "~~~1~20~" + std::string(name));
    }
    // With no other client open, no list is expected and silence is checked instead. Otherwise
    // only the list's start is checked here; its entries are left to the tests.
    if (others.empty()) {
        expectNothingQueued(newcomer);
    } else {
        const std::string list = newcomer.readLine();
        EXPECT_TRUE(list.starts_with("CL~0~")) << list;
    }
    return newcomer;
}

std::size_t ServerTest::expectNothingQueued(TestClient& client) {
    // The counter makes each echo unique within a test, such as "SYNC~2~7", so neither the read
    // nor the console search, which starts from the first line, can settle for an earlier one.
    const std::string line = "SYNC~" + client.id() + "~" + std::to_string(++syncCount_);
    client.send(line + "\n");
    EXPECT_EQ(client.readLine(), line);
    return expectConsoleLine("(REFLECT) " + line);
}

std::size_t ServerTest::expectConsoleLine(std::string_view exact, std::size_t from) {
    const bool gaveUp = support::testHasFailed();
    if (const auto line = server_->waitForLine(exact, kPatience, from)) {
        return line->index;
    }
    ADD_FAILURE() << "console line missing: " << exact
                  << (gaveUp ? std::string(" (") + support::kGaveUpAfterFailure + ")" : "");
    return server_->lines().size();
}

std::vector<std::string> ServerTest::handlerLines(std::string_view id) const {
    std::vector<std::string> about;
    for (std::string& line : server_->lines()) {
        // The comparison comes before the move because the id is a view into the line. The lines
        // are a snapshot, so moving them out leaves the server's own list whole.
        if (handlerIdOf(line) == id) {
            about.push_back(std::move(line));
        }
    }
    return about;
}

}  // namespace hubrik::e2e
