#include "ServerTest.h"

#include <map>

namespace hubrik::e2e {

namespace {

constexpr std::string_view kConnectedPrefix = "Client connected. (CID=";
constexpr std::string_view kExiting = ") CommHandler Exiting.";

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
    return rest.substr(0, rest.find(')'));
}

}  // namespace

std::string tagged(std::string_view id, std::string_view text) {
    return "(CID=" + std::string(id) + ") " + std::string(text);
}

void ServerTest::SetUp() {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"0"});
    const auto bound = server_->port();
    ASSERT_TRUE(bound) << "the server printed no listening line";
    port_ = *bound;
}

void ServerTest::TearDown() {
    clients_.clear();
    if (!server_) {
        return;
    }
    EXPECT_FALSE(server_->hasExited()) << "the server ended during the test";
    const auto errors = server_->errorLines();
    EXPECT_TRUE(errors.empty()) << "the server wrote to standard error, first line: "
                                << errors.front();

    // Each handler's lines begin with its connect line and end with its exit line.
    enum class Stage { kRunning, kExited };
    std::map<std::string, Stage, std::less<>> handlers;
    for (const std::string& line : server_->lines()) {
        const std::string_view id = handlerIdOf(line);
        if (id.empty()) {
            continue;
        }
        const auto found = handlers.find(id);
        if (line.starts_with(kConnectedPrefix)) {
            EXPECT_EQ(found, handlers.end()) << "id " << id << " connected twice";
            handlers.emplace(std::string(id), Stage::kRunning);
        } else if (found == handlers.end()) {
            ADD_FAILURE() << "before its connect line: " << line;
        } else if (found->second == Stage::kExited) {
            ADD_FAILURE() << "after its exit line: " << line;
        } else if (line.ends_with(kExiting) && line.size() == id.size() + 5 + kExiting.size()) {
            found->second = Stage::kExited;
        }
    }
}

TestClient& ServerTest::connect(std::string_view host, const TestClient::Options& options) {
    auto& client = *clients_.emplace_back(std::make_unique<TestClient>(host, port_, options));
    EXPECT_TRUE(client.connected()) << "connect to " << host << ": " << client.error();
    const auto line = server_->waitForLine(
        [](std::string_view text) { return text.starts_with(kConnectedPrefix); }, kPatience,
        nextConnectLine_);
    if (!line) {
        ADD_FAILURE() << "no \"Client connected.\" line for the new connection";
        return client;
    }
    nextConnectLine_ = line->index + 1;
    client.setId(std::string(handlerIdOf(line->text)));
    return client;
}

TestClient& ServerTest::join(std::string_view name, std::string_view host) {
    std::vector<TestClient*> others;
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
    if (others.empty()) {
        expectNothingQueued(newcomer);
    } else {
        const std::string list = newcomer.readLine();
        EXPECT_TRUE(list.starts_with("CL~0~")) << list;
    }
    return newcomer;
}

void ServerTest::expectNothingQueued(TestClient& client) {
    const std::string line = "SYNC~" + client.id() + "~" + std::to_string(++syncCount_);
    client.send(line + "\n");
    EXPECT_EQ(client.readLine(), line);
}

std::size_t ServerTest::expectConsoleLine(std::string_view exact, std::size_t from) {
    if (const auto line = server_->waitForLine(exact, kPatience, from)) {
        return line->index;
    }
    ADD_FAILURE() << "console line missing: " << exact;
    return server_->lines().size();
}

std::vector<std::string> ServerTest::handlerLines(std::string_view id) const {
    std::vector<std::string> about;
    for (std::string& line : server_->lines()) {
        if (handlerIdOf(line) == id) {
            about.push_back(std::move(line));
        }
    }
    return about;
}

}  // namespace hubrik::e2e
