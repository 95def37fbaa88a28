// File: tests/e2e/ServerTest.h
// Fixture for tests that talk to one running server: a fresh server on a free port per test,
// clients whose ids are known, and checks that hold after every test (the server is still up,
// has reported nothing on standard error, and every handler's console lines are framed by its
// connect and exit lines).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ServerProcess.h"
#include "TestClient.h"

namespace hubrik::e2e {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// The server's command line; a fixture that tests options overrides it.
    [[nodiscard]] virtual std::vector<std::string> serverArguments() const { return {"0"}; }

    /// Connects without a handshake and learns the new client's id from the console. Clients
    /// are connected one at a time, so the next "Client connected." line is this one's.
    TestClient& connect(std::string_view host = "127.0.0.1", const TestClient::Options& = {});

    /// Connects and handshakes as a 1.20 client called `name`, and consumes what that causes:
    /// the arrival line at every other open client and the client list at the newcomer.
    TestClient& join(std::string_view name, std::string_view host = "127.0.0.1");

    /// Connects and handshakes `count` clients called `name` and a number, reading nothing of
    /// what that causes: joining one by one with every arrival read costs count squared reads.
    std::vector<TestClient*> crowd(int count, std::string_view name,
                                   const TestClient::Options& options = {});

    /// Sends `client` a line from itself and expects it back as the very next line. Lines are
    /// handled in order and delivered before the next is read, so this proves that everything
    /// the client sent before has been dealt with, and that nothing else had been sent to it
    /// by any handler that had finished its work before. Returns the console index of the
    /// echo's "(REFLECT)" line, which the client's handler printed after all its earlier lines.
    std::size_t expectNothingQueued(TestClient& client);

    /// Waits for the exact console line from `from` on; fails the test when it does not come.
    /// Returns its index, or the number of lines so far when it is missing.
    std::size_t expectConsoleLine(std::string_view exact, std::size_t from = 0);

    /// Checks that each handler's console lines begin with its "Client connected." line and
    /// that its exit line comes once; with `allExited`, that every handler has exited and
    /// printed nothing after its exit line.
    static void expectHandlersFramed(const std::vector<std::string>& lines, bool allExited);

    /// Every console line about client `id` ("(CID=id)..." and its "Client connected." line).
    [[nodiscard]] std::vector<std::string> handlerLines(std::string_view id) const;

    [[nodiscard]] ServerProcess& server() { return *server_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<ServerProcess> server_;
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<TestClient>> clients_;
    std::size_t nextConnectLine_ = 0;
    int syncCount_ = 0;
};

/// Names a parameterised case after the `name` member of its parameter.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& testCase) const {
        return testCase.param.name;
    }
};

/// The console line "(CID=id) text".
[[nodiscard]] std::string tagged(std::string_view id, std::string_view text);

}  // namespace hubrik::e2e
