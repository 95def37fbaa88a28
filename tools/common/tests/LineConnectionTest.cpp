#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/LineConnection.h"
#include "common/Loopback.h"

namespace hubrik::tools {
namespace {

/// A connection to a loopback listener, and the server's end of it.
class LineConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        auto address = loopbackAddress("127.0.0.1", 0);
        ASSERT_TRUE(address);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address->storage),
                         address->length),
                  0);
        ASSERT_EQ(::listen(listener_, 1), 0);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length), 0);
        address = loopbackAddress("127.0.0.1", ntohs(bound.sin_port));
        connection_ = LineConnection::start(*address);
        peer_ = ::accept(listener_, nullptr, nullptr);
        ASSERT_GE(peer_, 0);
        pollfd ready{connection_.fd(), POLLOUT, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        ASSERT_EQ(connection_.finishConnect(), 0);
    }

    void TearDown() override {
        ::close(peer_);
        ::close(listener_);
    }

    void sendFromPeer(const std::string& bytes) {
        ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }

    /// Reads at least once, and until `count` lines have come, as the scenarios do.
    std::vector<std::string> readLines(std::size_t count) {
        std::vector<std::string> lines;
        do {
            pollfd ready{connection_.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 5000) != 1 ||
                connection_.readSome() == LineConnection::ReadStatus::Closed) {
                break;
            }
            while (const auto line = connection_.nextLine()) {
                lines.emplace_back(*line);
            }
        } while (lines.size() < count);
        return lines;
    }

    int listener_ = -1;
    int peer_ = -1;
    LineConnection connection_;
};

// A line longer than any read, arriving in pieces between which the buffer is drained and let
// go of, grows and moved: what a newcomer's client list among thousands does.
TEST_F(LineConnectionTest, LinesSurviveDrainedBuffersAndLongPieces) {
    const std::string longLine(300 * 1024, 'x');
    sendFromPeer("first\r\n" + longLine.substr(0, 5000));
    EXPECT_EQ(readLines(1), std::vector<std::string>{"first"});
    sendFromPeer(longLine.substr(5000, 100 * 1024));
    EXPECT_TRUE(readLines(0).empty());
    const std::string rest = longLine.substr(5000 + 100 * 1024) + "\nsecond\n";
    sendFromPeer(rest);
    const auto lines = readLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], longLine);
    EXPECT_EQ(lines[1], "second");
    // Drained after a large buffer: the next short line still arrives whole.
    sendFromPeer("thi");
    sendFromPeer("rd\n");
    EXPECT_EQ(readLines(1), std::vector<std::string>{"third"});
}

}  // namespace
}  // namespace hubrik::tools
