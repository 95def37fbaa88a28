#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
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

    /// Reads until the peer's end of the stream; the lines that came before it.
    std::vector<std::string> readToEnd() {
        std::vector<std::string> lines;
        for (;;) {
            pollfd ready{connection_.fd(), POLLIN, 0};
            if (::poll(&ready, 1, 5000) != 1) {
                ADD_FAILURE() << "no end of stream";
                return lines;
            }
            const auto status = connection_.readSome();
            while (const auto line = connection_.nextLine()) {
                lines.emplace_back(*line);
            }
            if (status == LineConnection::ReadStatus::Closed) {
                return lines;
            }
        }
    }

    int listener_ = -1;
    int peer_ = -1;
    LineConnection connection_;
};

// The server sends LF; a CR, or CR LF cut between two reads, ends a line the same way, as it
// does for the server's own reader.
TEST_F(LineConnectionTest, EveryTerminatorEndsOneLineAndTheRestWaitsForTheEnd) {
    sendFromPeer("a\nb\rc\r");
    EXPECT_EQ(readLines(3), (std::vector<std::string>{"a", "b", "c"}));
    sendFromPeer("\nd\r\nunterminated");
    ::shutdown(peer_, SHUT_WR);
    EXPECT_EQ(readToEnd(), std::vector<std::string>{"d"});
    EXPECT_EQ(connection_.error(), 0);
    EXPECT_EQ(connection_.bytesRead(), 22u);
    const auto rest = connection_.takeRest();
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "unterminated");
    EXPECT_FALSE(connection_.takeRest());
}

// What a broken server could make a tool hold is the bound, not the line.
TEST(LineConnectionBoundTest, ALineOverTheBoundIsRefusedOnceTheBoundIsPassed) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    LineConnection connection{net::Socket{ends[0]}, 10};
    const net::Socket peer{ends[1]};
    ASSERT_EQ(::send(peer.fd(), "0123456789\n", 11, 0), 11);
    ASSERT_EQ(connection.readSome(), LineConnection::ReadStatus::Data);
    EXPECT_EQ(connection.nextLine(), "0123456789");  // exactly the bound is still a line
    ASSERT_EQ(::send(peer.fd(), "0123456789x", 11, 0), 11);
    ASSERT_EQ(connection.readSome(), LineConnection::ReadStatus::Data);
    EXPECT_THROW((void)connection.nextLine(), protocol::LineTooLong);
}

// Output the socket does not take yet stays queued, in order, for the next flush.
TEST(LineConnectionOutputTest, QueuedOutputLeavesWholeAndInOrder) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    LineConnection connection{net::Socket{ends[0]}};
    const net::Socket peer{ends[1]};
    std::string sent;
    for (int k = 0; k < 20000; ++k) {
        const std::string line = "line " + std::to_string(k) + "\n";
        connection.queue(line);
        sent += line;
    }
    std::string received;
    char chunk[65536];
    while (connection.pendingOutput() > 0) {
        ASSERT_TRUE(connection.flush());
        for (ssize_t got; (got = ::recv(peer.fd(), chunk, sizeof chunk, 0)) > 0;) {
            received.append(chunk, static_cast<std::size_t>(got));
        }
    }
    for (ssize_t got; (got = ::recv(peer.fd(), chunk, sizeof chunk, 0)) > 0;) {
        received.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received, sent);
}

// The bench and the soak keep connections in vectors that move them.
TEST(LineConnectionMoveTest, AMoveTakesThePartLineAlongAndLeavesNothingBehind) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    LineConnection first{net::Socket{ends[0]}};
    const net::Socket peer{ends[1]};
    ASSERT_EQ(::send(peer.fd(), "hal", 3, 0), 3);
    ASSERT_EQ(first.readSome(), LineConnection::ReadStatus::Data);
    EXPECT_FALSE(first.nextLine());
    first.queue("unsent");
    LineConnection second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(first.pendingOutput(), 0u);
    EXPECT_FALSE(first.takeRest());
    EXPECT_EQ(second.pendingOutput(), 6u);
    ASSERT_EQ(::send(peer.fd(), "f\n", 2, 0), 2);
    ASSERT_EQ(second.readSome(), LineConnection::ReadStatus::Data);
    EXPECT_EQ(second.nextLine(), "half");
    first = std::move(second);
    EXPECT_TRUE(first.isOpen());
    EXPECT_FALSE(second.isOpen());
}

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
