#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "handler/CommHandler.h"
#include "handler/LineReader.h"
#include "stats/Counters.h"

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
    pair.handler->sendMessage("1", "SM", "to nobody");  // must not throw nor raise SIGPIPE
    // Counted (and logged) once; the connection is shut down, so a later line is dropped.
    EXPECT_EQ(counters::total(counters::Counter::kSendFailures), failuresBefore + 1);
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
    writer.abandonWrite();
    EXPECT_EQ(counters::total(counters::Counter::kSendFailures), failuresBefore + 1);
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

}  // namespace
}  // namespace hubrik
