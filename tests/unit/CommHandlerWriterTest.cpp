#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "handler/CommHandler.h"
#include "handler/LineReader.h"
#include "net/SocketOptions.h"
#include "stats/Counters.h"
#include "support/Waiting.h"

namespace hubrik {
namespace {

/// A handler whose client is the test: the test reads what the handler writes from `client`.
struct HandlerOverSocketPair {
    CommHandlerPtr handler;
    net::Socket client;
    HandlerOverSocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        handler = CommHandler::create("9", net::Socket(fds[0]));
        client = net::Socket(fds[1]);
    }
};

TEST(CommHandlerWriterTest, WritesOneWholeLine) {
    HandlerOverSocketPair pair;
    pair.handler->sendMessage("0", "SM", "notice text");
    pair.handler->sendMessage("4", "QC", "a~b");
    handler::LineReader reader(pair.client.fd());
    EXPECT_EQ(reader.readLine(), "SM~0~notice text");
    EXPECT_EQ(reader.readLine(), "QC~4~a~b");
}

TEST(CommHandlerWriterTest, LinesFromManyThreadsArriveWholeAndInEachSendersOrder) {
    HandlerOverSocketPair pair;
    constexpr int kSenders = 8;
    constexpr int kLinesEach = 300;
    // Long bodies, so a line needs several kernel writes' worth of buffer space.
    const std::string padding(3000, '.');
    std::vector<std::thread> senders;
    for (int s = 1; s <= kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < kLinesEach; ++n) {
                pair.handler->sendMessage(std::to_string(s), "BM", std::to_string(n) + padding);
            }
        });
    }
    handler::LineReader reader(pair.client.fd());
    std::map<std::string, int> nextExpected;
    for (int received = 0; received < kSenders * kLinesEach; ++received) {
        const auto line = reader.readLine();
        ASSERT_TRUE(line);
        const std::string text(*line);
        ASSERT_EQ(text.rfind("BM~", 0), 0u) << text.substr(0, 40);
        const auto sep = text.find('~', 3);
        ASSERT_NE(sep, std::string::npos);
        const std::string sender = text.substr(3, sep - 3);
        const std::string body = text.substr(sep + 1);
        ASSERT_EQ(body, std::to_string(nextExpected[sender]++) + padding);
    }
    for (auto& sender : senders) {
        sender.join();
    }
}

TEST(CommHandlerWriterTest, AfterCloseWritesFailQuietlyAndTouchNoDescriptor) {
    HandlerOverSocketPair pair;
    const int freedNumber = pair.handler->writer().fd();
    pair.handler->closeConnection();
    // The kernel hands the freed number out again at once; it must not receive the line.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(fds[0], freedNumber) << "the freed descriptor number was not reused";
    net::Socket bystander(fds[0]);
    net::Socket bystanderPeer(fds[1]);
    pair.handler->sendMessage("1", "SM", "late");
    pollfd check{bystanderPeer.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&check, 1, 50), 0);
    char byte;
    EXPECT_EQ(::read(pair.client.fd(), &byte, 1), 0);  // the client sees its connection end
}

TEST(CommHandlerWriterTest, FailedWriteReturnsAndShutsTheConnectionDown) {
    HandlerOverSocketPair pair;
    pair.client.close();
    const auto failuresBefore = counters::total(counters::Counter::kSendFailures);
    const auto peerGoneBefore = counters::total(counters::Counter::kSendFailedPeerGone);
    pair.handler->sendMessage("1", "SM", "to nobody");  // must not throw nor raise SIGPIPE
    // Counted (and logged) once, as a departed peer; the connection is shut down, so a later
    // line is dropped.
    EXPECT_EQ(counters::total(counters::Counter::kSendFailures), failuresBefore + 1);
    EXPECT_EQ(counters::total(counters::Counter::kSendFailedPeerGone), peerGoneBefore + 1);
    pair.handler->sendMessage("1", "SM", "again");
    EXPECT_EQ(counters::total(counters::Counter::kSendFailures), failuresBefore + 1);
}

TEST(CommHandlerWriterTest, NonBlockingWriteToAPeerThatNeverReadsBlocksThenFailsWhenAbandoned) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    net::Socket silentPeer(fds[1]);  // never read
    handler::ClientWriter writer{net::Socket{fds[0]}, "(CID=7) ERROR: Send failed."};
    // Far more than the socket buffers take.
    const std::string lines(8 * 1024 * 1024, 'x');
    const auto ticket = writer.enqueue(lines, 1);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(writer.startWrite(*ticket), handler::ClientWriter::Progress::kBlocked);
    // The turn is held: another sender is told to wait rather than write over it.
    const auto laterTicket = writer.enqueue(std::string_view("later\n"), 1);
    ASSERT_TRUE(laterTicket);
    EXPECT_EQ(writer.startWrite(*laterTicket), handler::ClientWriter::Progress::kBusy);
    EXPECT_EQ(writer.continueWrite(), handler::ClientWriter::Progress::kBlocked);

    const auto failuresBefore = counters::total(counters::Counter::kSendFailures);
    const auto timeoutsBefore = counters::total(counters::Counter::kSendFailedTimeout);
    writer.abandonWrite();
    EXPECT_EQ(counters::total(counters::Counter::kSendFailures), failuresBefore + 1);
    EXPECT_EQ(counters::total(counters::Counter::kSendFailedTimeout), timeoutsBefore + 1);
    // The client has failed: nothing more is taken or written.
    EXPECT_FALSE(writer.enqueue(std::string_view("dropped\n"), 1));
    EXPECT_EQ(writer.startWrite(*laterTicket), handler::ClientWriter::Progress::kFailed);
    writer.close();
}

TEST(CommHandlerWriterTest, ASenderWhoseLinesAreWrittenLeavesLaterLinesToTheirOwnSenders) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    net::Socket peer(fds[1]);
    handler::ClientWriter writer{net::Socket{fds[0]}, "(CID=7) ERROR: Send failed."};
    const auto first = writer.enqueue(std::string_view("a\n"), 1);
    const auto second = writer.enqueue(std::string_view("b\n"), 1);
    ASSERT_TRUE(first && second);
    // The first sender writes everything queued, the second sender's line too.
    EXPECT_EQ(writer.startWrite(*first), handler::ClientWriter::Progress::kDone);
    const auto third = writer.enqueue(std::string_view("c\n"), 1);
    ASSERT_TRUE(third);
    EXPECT_EQ(writer.startWrite(*second), handler::ClientWriter::Progress::kDone);
    char got[16] = {};
    EXPECT_EQ(::recv(peer.fd(), got, sizeof got, MSG_DONTWAIT), 4);
    EXPECT_EQ(std::string(got), "a\nb\n");
    // The third line waits for its own sender, whose call writes it.
    EXPECT_EQ(writer.startWrite(*third), handler::ClientWriter::Progress::kDone);
    EXPECT_EQ(::recv(peer.fd(), got, sizeof got, MSG_DONTWAIT), 2);
    EXPECT_EQ(std::string(got, 2), "c\n");
    writer.close();
}


/// A connected loopback TCP pair, {writing end, reading end}, whose reading end acknowledges
/// only a few KiB before it is read, while the writing end's buffer takes much more.
std::pair<net::Socket, net::Socket> narrowLoopbackPair() {
    const auto fail = [](const char* what) {
        throw std::system_error(errno, std::generic_category(), what);
    };
    net::Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    // Before listen, so the accepted end's window is small from the start.
    if (!listener.isOpen() ||
        ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0) {
        fail("listener");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.fd(), 1) != 0 ||
        ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("bind");
    }
    net::Socket writing(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int large = 192 * 1024;
    if (!writing.isOpen() ||
        ::setsockopt(writing.fd(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large) != 0 ||
        ::connect(writing.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        fail("connect");
    }
    net::Socket reading(::accept(listener.fd(), nullptr, nullptr));
    if (!reading.isOpen()) {
        fail("accept");
    }
    return {std::move(writing), std::move(reading)};
}

void readExactly(int fd, std::size_t bytes) {
    std::vector<char> into(64 * 1024);
    while (bytes > 0) {
        const ssize_t got = ::recv(fd, into.data(), std::min(bytes, into.size()), 0);
        ASSERT_GT(got, 0);
        bytes -= static_cast<std::size_t>(got);
    }
}

// A client fails once bytes queued a send timeout ago are still unacknowledged: the writer
// must know, for every part of the stream the client has not acknowledged, when it was
// queued, however many sends and pauses lie between, and must forget what was acknowledged.
TEST(CommHandlerWriterTest, DeadlineFollowsTheOldestUnacknowledgedBytesAcrossSends) {
    using Clock = std::chrono::steady_clock;
    using Progress = handler::ClientWriter::Progress;
    static constexpr auto kSlack = std::chrono::milliseconds(250) + net::kSendTimeout;  // grain + timeout
    // Lines queued this far apart must get deadlines that far apart: the sleeps between them
    // are the case, not waits for anything.
    constexpr auto kApart = std::chrono::milliseconds(300);  // more than a grain
    auto [writing, reading] = narrowLoopbackPair();
    handler::ClientWriter writer{std::move(writing), "(CID=7) ERROR: Send failed."};
    const std::string block(32 * 1024, 'b');        // taken by the writing end's buffer
    const std::string flood(4 * 1024 * 1024, 'f');  // more than both ends' buffers take

    struct Queued {
        Clock::time_point from;
        Clock::time_point to;
    };
    const auto queue = [&writer](std::string_view lines, Progress expected) {
        Queued when{Clock::now(), {}};
        const auto ticket = writer.enqueue(lines, 1);
        when.to = Clock::now();
        EXPECT_TRUE(ticket);
        EXPECT_EQ(writer.startWrite(ticket.value_or(0)), expected);
        return when;
    };
    // The deadline the writer gives, once it has seen what the reader acknowledged: bytes
    // read are acknowledged within moments.
    const auto expectDeadlineOf = [&writer](const Queued& when, const char* which) {
        auto deadline = writer.takenBy();
        (void)support::waitUntil(
            [&] { return (deadline = writer.takenBy()) >= when.from + kSlack; },
            std::chrono::seconds(5), std::chrono::milliseconds(5));
        EXPECT_GE(deadline, when.from + kSlack) << which;
        EXPECT_LE(deadline, when.to + kSlack) << which;
    };

    const Queued first = queue(block, Progress::kDone);
    std::this_thread::sleep_for(kApart);
    const Queued second = queue(block, Progress::kDone);
    std::this_thread::sleep_for(kApart);
    const Queued third = queue(flood, Progress::kBlocked);  // the turn stays with the test
    expectDeadlineOf(first, "nothing read");
    readExactly(reading.fd(), block.size());
    expectDeadlineOf(second, "first block read");
    readExactly(reading.fd(), block.size());
    expectDeadlineOf(third, "second block read");

    // Everything read: the next blocked write counts from its own lines only.
    std::size_t left = flood.size();
    std::vector<char> into(256 * 1024);
    Progress progress = writer.continueWrite();
    while (left > 0) {
        const ssize_t got = ::recv(reading.fd(), into.data(), std::min(left, into.size()), 0);
        ASSERT_GT(got, 0);
        left -= static_cast<std::size_t>(got);
        if (progress == Progress::kBlocked) {
            progress = writer.continueWrite();
        }
    }
    ASSERT_EQ(progress, Progress::kDone);
    std::this_thread::sleep_for(kApart);
    const Queued fourth = queue(flood, Progress::kBlocked);
    expectDeadlineOf(fourth, "all read before");
    writer.abandonWrite();
    writer.close();
}

}  // namespace
}  // namespace hubrik
