// Shared lines and their room in a budget: the room goes back exactly once, when the last
// holder lets go, whether the lines were written or dropped; and a queue that mixes copied
// and shared lines writes the same bytes in the same order, across partial sends.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "handler/ByteBudget.h"
#include "handler/ClientWriter.h"
#include "handler/SharedLine.h"

namespace hubrik {
namespace {

using handler::ByteBudget;
using handler::ClientWriter;
using handler::HeldBytes;
using handler::SharedLine;
using handler::SharedLinePtr;

TEST(SharedLineTest, RoomGoesBackOnceWithTheLastHolder) {
    struct Case {
        const char* name;
        std::function<void(ByteBudget&)> run;  ///< ends with everything let go of
        std::uint64_t heldMidway;              ///< what run() checks it holds before the end
    };
    const std::vector<Case> cases = {
        {"a moved-from holder gives nothing back",
         [](ByteBudget& budget) {
             HeldBytes first(budget, 10);
             HeldBytes second(std::move(first));
             { HeldBytes gone(std::move(first)); }  // NOLINT: moved-from on purpose
             EXPECT_EQ(budget.held(), 10u);
         },
         10},
        {"assigning over a holder gives its old room back",
         [](ByteBudget& budget) {
             HeldBytes held(budget, 10);
             held = HeldBytes(budget, 7);
             EXPECT_EQ(budget.held(), 7u);
             HeldBytes& same = held;  // through a reference: the self-move is the point
             held = std::move(same);
             EXPECT_EQ(budget.held(), 7u);
         },
         7},
        {"a shared line holds its size until its last copy goes",
         [](ByteBudget& budget) {
             SharedLinePtr line = SharedLine::share(std::string(100, 'x'), 1, budget);
             SharedLinePtr copy = line;
             line.reset();
             EXPECT_EQ(budget.held(), 100u);
             EXPECT_EQ(copy->bytes(), std::string(100, 'x'));
         },
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBudget budget(1000);
        c.run(budget);
        EXPECT_EQ(budget.held(), 0u);
    }
}

/// A writer over one end of a socket pair with small buffers, so a flush needs many sends.
struct WriterOverSocketPair {
    std::unique_ptr<ClientWriter> writer;
    net::Socket peer;
    WriterOverSocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        const int small = 16 * 1024;
        (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        (void)::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        writer = std::make_unique<ClientWriter>(net::Socket(fds[0]), "(test) send failed");
        peer = net::Socket(fds[1]);
    }
    /// Reads until `bytes` have come or the stream ends.
    std::string read(std::size_t bytes) const {
        std::string got;
        char buffer[3000];  // less than a segment, so reads end inside them
        while (got.size() < bytes) {
            const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
};

TEST(SharedLineTest, CopiedAndSharedLinesLeaveInTheOrderQueuedAndGiveTheirRoomBack) {
    ByteBudget budget(1 << 30);
    WriterOverSocketPair pair;
    const SharedLinePtr big = SharedLine::share(std::string(70000, 'B') + "\n", 1, budget);
    const SharedLinePtr two =
        SharedLine::share(std::string(5000, 'c') + "\n" + std::string(9000, 'd') + "\n", 2,
                          budget);
    std::string expected;
    const auto copied = [&](const std::string& line) {
        ASSERT_TRUE(pair.writer->enqueue(line, 1));
        expected += line;
    };
    const auto shared = [&](const SharedLinePtr& line) {
        ASSERT_TRUE(pair.writer->enqueueShared(line));
        expected += line->bytes();
    };
    // Shared lines first, last, back to back, twice over, and between copied ones.
    shared(two);
    copied("a1\n");
    shared(big);
    shared(big);
    copied(std::string(20000, 'e') + "\n");
    copied("a2\n");
    shared(two);
    std::thread reader([&] { EXPECT_EQ(pair.read(expected.size()), expected); });
    EXPECT_EQ(pair.writer->flushAll(ClientWriter::sendDeadline()),
              ClientWriter::FlushResult::kWritten);
    reader.join();
    EXPECT_EQ(pair.writer->traffic().linesOut, 9u);
    EXPECT_EQ(pair.writer->traffic().bytesOut, expected.size());
    EXPECT_EQ(budget.held(), big->size() + two->size()) << "only the test's own copies hold";
    // Queued again, then dropped unwritten by close(): nothing of theirs is held after.
    const std::uint64_t before = budget.held();
    SharedLinePtr last = SharedLine::share(std::string(1000, 'z') + "\n", 1, budget);
    ASSERT_TRUE(pair.writer->enqueueShared(last));
    last.reset();
    EXPECT_EQ(budget.held(), before + 1001);
    pair.writer->close();
    EXPECT_EQ(budget.held(), before);
}

TEST(SharedLineTest, AFailedWriteDropsTheQueuedSharedLines) {
    ByteBudget budget(1 << 30);
    WriterOverSocketPair pair;
    pair.peer.close();  // the client is gone: the first send fails
    ASSERT_TRUE(pair.writer->enqueueShared(SharedLine::share(std::string(50000, 'x'), 1, budget)));
    EXPECT_NE(pair.writer->flushAll(ClientWriter::sendDeadline()),
              ClientWriter::FlushResult::kWritten);
    EXPECT_EQ(budget.held(), 0u);
    // Later lines are refused at once and not kept either.
    EXPECT_FALSE(pair.writer->enqueueShared(SharedLine::share(std::string(10, 'y'), 1, budget)));
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace hubrik
