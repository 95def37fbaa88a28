#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "net/Socket.h"
#include "handler/LineReader.h"

namespace hubrik::handler {
namespace {

using protocol::kMaxLineBytes;
using protocol::LineTooLong;

/// A connected pair of stream sockets: the reader's end and the end the test writes to.
struct SocketPair {
    net::Socket readEnd;
    net::Socket writeEnd;
    SocketPair() {
        int fds[2];
        // Throws because gtest's fatal assertions return from the function and cannot be used in a
        // constructor.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        readEnd = net::Socket(fds[0]);
        writeEnd = net::Socket(fds[1]);
    }
    void write(std::string_view bytes) const {
        // A failed ASSERT leaves only this helper: a short write is reported, but the calling test
        // goes on.
        ASSERT_EQ(::write(writeEnd.fd(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
};

/// Waits up to `timeout` until thread `tid` of this process sleeps in the kernel, as a reader
/// waiting for bytes does; whether it did. Safe on any thread: it asks /proc, not the test.
bool waitUntilAsleep(pid_t tid, std::chrono::milliseconds timeout) {
    const auto giveUp = std::chrono::steady_clock::now() + timeout;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (;;) {
        std::ifstream stat(path);
        const std::string text{std::istreambuf_iterator<char>(stat), {}};
        // "tid (name) S ...": the state follows the name, which may hold anything.
        const auto nameEnd = text.rfind(')');
        if (nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] == 'S') {
            return true;
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(LineReaderTest, ReadsLinesThenTheUnterminatedRestThenEnd) {
    SocketPair pair;
    LineReader reader(pair.readEnd.fd());
    pair.write("abc\r\nde");
    EXPECT_EQ(reader.readLine(), "abc");
    // The "f" completes the "de" left from the first write, and the lone CR ends that line; "xyz"
    // stays pending until the close.
    pair.write("f\rxyz");
    EXPECT_EQ(reader.readLine(), "def");
    pair.writeEnd.close();
    EXPECT_EQ(reader.readLine(), "xyz");
    EXPECT_EQ(reader.readLine(), std::nullopt);
}

TEST(LineReaderTest, EndOfStreamWithNothingPendingIsEnd) {
    SocketPair pair;
    LineReader reader(pair.readEnd.fd());
    pair.write("only\n");
    pair.writeEnd.close();
    EXPECT_EQ(reader.readLine(), "only");
    EXPECT_EQ(reader.readLine(), std::nullopt);
}

TEST(LineReaderTest, WaitsForTheRestOfALineWrittenInPieces) {
    SocketPair pair;
    LineReader reader(pair.readEnd.fd());
    std::thread writer([&pair] {
        for (char c : std::string("slow line\n")) {
            pair.write(std::string(1, c));
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(reader.readLine(), "slow line");
    writer.join();
}

TEST(LineReaderTest, LargeLineAtTheBoundArrivesWhole) {
    SocketPair pair;
    LineReader reader(pair.readEnd.fd());
    const std::string big(kMaxLineBytes, 'q');
    // A write this large may block until the reader drains the socket, so doing it on the reading
    // thread could hang the test.
    std::thread writer([&pair, &big] { pair.write(big + "\n"); });
    const auto line = reader.readLine();
    // Joined before the ASSERT, which returns on failure: destroying a thread that is still
    // joinable ends the process.
    writer.join();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, big);
}

// A reader with nothing buffered waits without a buffer and takes in only the start of what
// arrives; the cut must not show, wherever it falls: in a line, in its CR LF, or after it.
TEST(LineReaderTest, BurstAfterAWaitArrivesWholeWhereverTheFirstTakeEnds) {
    constexpr std::size_t kTake = LineReader::kWaitReadBytes;
    const std::string tail(3 * kTake, 'b');
    for (std::size_t firstLength = kTake - 3; firstLength <= kTake + 1; ++firstLength) {
        SCOPED_TRACE(firstLength);
        SocketPair pair;
        LineReader reader(pair.readEnd.fd());
        const std::string first(firstLength, 'a');
        const pid_t readerThread = ::gettid();
        std::thread writer([&] {
            // Once the reader waits: the case is a burst that finds it with nothing buffered.
            // (Should it never seem to, the burst comes anyway and the case is only weaker.)
            (void)waitUntilAsleep(readerThread, std::chrono::seconds(5));
            pair.write(first + "\r\n" + tail + "\nend\n");
        });
        const auto a = reader.readLine();
        const std::string gotFirst(a.value_or("<none>"));
        const auto b = reader.readLine();
        const std::string gotTail(b.value_or("<none>"));
        const auto c = reader.readLine();
        const std::string gotEnd(c.value_or("<none>"));
        writer.join();
        EXPECT_EQ(gotFirst, first);
        EXPECT_EQ(gotTail, tail);
        EXPECT_EQ(gotEnd, "end");
    }
}

TEST(LineReaderTest, EndlessLineFailsWithoutReadingItAll) {
    SocketPair pair;
    LineReader reader(pair.readEnd.fd(), 1024);
    // One byte over the bound and no terminator. The write end stays open, so a reader that waited
    // for the line to finish would never return.
    pair.write(std::string(1025, 'z'));
    EXPECT_THROW((void)reader.readLine(), LineTooLong);
}

TEST(LineReaderTest, ReadErrorIsRaised) {
    LineReader reader(-1);
    EXPECT_THROW((void)reader.readLine(), std::system_error);
}


TEST(LineReaderDeadlineTest, APartialLineDoesNotBeatTheDeadline) {
    SocketPair pair;
    LineReader reader(pair.readEnd.fd());
    pair.write("CC2~0~1~20~Sl");  // a line that never ends, as a slow intruder sends it
    reader.setDeadline(LineReader::Clock::now() + std::chrono::milliseconds(50));
    EXPECT_THROW((void)reader.readLine(), DeadlinePassed);
}

TEST(LineReaderDeadlineTest, BytesThatArrivedInTimeAreReadAfterTheDeadline) {
    SocketPair pair;
    LineReader reader(pair.readEnd.fd());
    pair.write("CC2~0~1~20~Ann\nSM~0~hi\n");
    // The thread comes to its client late: what arrived in time still counts.
    reader.setDeadline(LineReader::Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(reader.readLine(), "CC2~0~1~20~Ann");
    // Takes the deadline off again before the second line is read.
    reader.setDeadline(std::nullopt);
    EXPECT_EQ(reader.readLine(), "SM~0~hi");
}

TEST(LineReaderDeadlineTest, EndOfStreamBeforeTheDeadlineIsEnd) {
    SocketPair pair;
    LineReader reader(pair.readEnd.fd());
    // Far enough off that only the close can end the wait, which must give nullopt and not
    // DeadlinePassed.
    reader.setDeadline(LineReader::Clock::now() + std::chrono::seconds(10));
    pair.writeEnd.close();
    EXPECT_EQ(reader.readLine(), std::nullopt);
}

}  // namespace
}  // namespace hubrik::handler
