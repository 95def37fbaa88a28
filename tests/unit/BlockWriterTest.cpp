// The console's block writer over a pipe: whole pieces, per-thread order, the memory bound
// with a slow reader, and nothing lost at flush, close or destruction.
#include "console/BlockWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hubrik::console {
namespace {

// Owns both ends of a pipe and closes each once, hence no copying. The tests declare it before the
// writer that uses its write end, so the descriptor outlives that writer.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        closeWriteEnd();
        ::close(read_);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int writeEnd() const { return write_; }
    void closeWriteEnd() {
        if (write_ >= 0) {
            ::close(write_);
            // The -1 keeps the destructor from closing the same number again after a test has
            // closed this end early.
            write_ = -1;
        }
    }

    /// Reads until end of stream, `pause` between reads to play a slow console.
    std::string readAll(std::chrono::microseconds pause = {}) {
        std::string all;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(read_, chunk, sizeof chunk);
            // End of stream comes only when the write end is closed, so a test has to call
            // closeWriteEnd() before it joins a thread running this. A read error ends the loop as
            // well.
            if (n <= 0) {
                return all;
            }
            all.append(chunk, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(pause);
        }
    }

    /// Reads what is there now, without waiting.
    std::string readAvailable() {
        // With O_NONBLOCK an empty pipe makes read() fail instead of waiting, which ends the loop
        // although the write end is still open. The old flags are put back afterwards, so a later
        // readAll() blocks again.
        const int flags = ::fcntl(read_, F_GETFL);
        (void)::fcntl(read_, F_SETFL, flags | O_NONBLOCK);
        std::string all;
        char chunk[4096];
        for (ssize_t n; (n = ::read(read_, chunk, sizeof chunk)) > 0;) {
            all.append(chunk, static_cast<std::size_t>(n));
        }
        (void)::fcntl(read_, F_SETFL, flags);
        return all;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

BlockWriter::Limits smallLimits() {
    BlockWriter::Limits limits;
    limits.bufferBytes = 16 * 1024;
    limits.blockBytes = 1024;
    limits.gatherInterval = std::chrono::microseconds{200};
    return limits;
}

/// "<thread> <sequence> <length> <filler>": a line that can tell whether it arrived whole.
std::string numberedLine(int thread, int sequence) {
    // The filler depends only on the two numbers, so a checker can rebuild the line from its first
    // two fields. Thread 1, sequence 2 gives 131 + 34 = 165 letters 'b'; the modulo keeps the
    // length under 3000, enough to span several 1024-byte blocks.
    const std::size_t filler = static_cast<std::size_t>((thread * 131 + sequence * 17) % 3000);
    std::string line = std::to_string(thread) + " " + std::to_string(sequence) + " " +
                       std::to_string(filler) + " ";
    line.append(filler, static_cast<char>('a' + thread % 26));
    return line;
}

TEST(BlockWriterTest, ConcurrentPiecesArriveWholeAndInOrderWithinTheBoundDespiteASlowReader) {
    constexpr int kThreads = 6;
    constexpr int kLinesEach = 400;
    Pipe pipe;
    std::string output;
    std::thread reader([&] { output = pipe.readAll(std::chrono::microseconds{50}); });
    std::size_t peak = 0;
    {
        BlockWriter writer(pipe.writeEnd(), smallLimits());
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&writer, t] {
                for (int i = 0; i < kLinesEach; ++i) {
                    writer.append(numberedLine(t, i), "\n");
                }
            });
        }
        for (auto& producer : producers) {
            producer.join();
        }
        writer.flush();
        // Read after flush() and while the writer still exists, so the peak covers the whole run.
        peak = writer.peakHeldBytes();
    }
    // The writer is gone by now, so nothing more can arrive. Closing the end lets readAll()
    // return, and only after the join may this thread look at output.
    pipe.closeWriteEnd();
    reader.join();

    EXPECT_LE(peak, smallLimits().bufferBytes);
    std::map<int, int> nextSequence;
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::istringstream fields(line);
        int thread = -1;
        int sequence = -1;
        fields >> thread >> sequence;
        // A line torn or mixed with another thread's would differ from the one rebuilt from its
        // own numbers.
        ASSERT_EQ(line, numberedLine(thread, sequence)) << "line " << count << " is not whole";
        ASSERT_EQ(sequence, nextSequence[thread]) << "thread " << thread << " out of order";
        ++nextSequence[thread];
    }
    EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST(BlockWriterTest, PieceLargerThanTheWholeBufferGoesOutWhole) {
    Pipe pipe;
    std::string output;
    std::thread reader([&] { output = pipe.readAll(); });
    const std::string small(100, 's');
    // 3 * 16384 + 7 = 49159 bytes, so the piece can never fit the buffer at once.
    const std::string huge(3 * smallLimits().bufferBytes + 7, 'h');
    {
        BlockWriter writer(pipe.writeEnd(), smallLimits());
        std::thread other([&] {
            for (int i = 0; i < 200; ++i) {
                writer.append(small, "\n");
            }
        });
        writer.append(huge, "\n");
        other.join();
    }
    pipe.closeWriteEnd();
    reader.join();
    const auto at = output.find(huge + "\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(at == 0 || output[at - 1] == '\n');
    // The total is 49159 + 1 + 200 * 101 = 69360 bytes, so no small piece was lost or doubled
    // around the huge one.
    EXPECT_EQ(output.size(), huge.size() + 1 + 200 * (small.size() + 1));
}

TEST(BlockWriterTest, FlushAndCloseReturnOnlyOnceEverythingBeforeThemIsWritten) {
    Pipe pipe;
    BlockWriter::Limits limits = smallLimits();
    limits.gatherInterval = std::chrono::microseconds{50'000};  // flush must not wait it out
    BlockWriter writer(pipe.writeEnd(), limits);
    std::string expected;
    for (int i = 0; i < 20; ++i) {
        writer.append(numberedLine(1, i), "\n");
        expected += numberedLine(1, i) + "\n";
    }
    writer.flush();
    // The twenty lines come to about 6 KB, which the pipe holds without a reader. Since
    // readAvailable() does not wait, any byte still unwritten when flush() returns would be
    // missing here.
    EXPECT_EQ(pipe.readAvailable(), expected);

    writer.append("before the end", "\n");
    writer.close("last line\n");
    EXPECT_EQ(pipe.readAvailable(), "before the end\nlast line\n");
}

TEST(BlockWriterTest, DeadlinesGiveUpOnADescriptorThatDoesNotDrain) {
    Pipe pipe;
    BlockWriter writer(pipe.writeEnd(), smallLimits());
    // The pipe (64 KiB) and then the buffer fill while nobody reads.
    std::size_t queued = 0;
    while (writer.appendBy(std::chrono::steady_clock::now() + std::chrono::milliseconds{100},
                           numberedLine(3, static_cast<int>(queued)), "\n")) {
        ++queued;
        // Ends the test if appendBy() keeps accepting lines; pipe and buffer together should be
        // full after roughly 80 of them.
        ASSERT_LT(queued, 10'000u) << "the buffer never filled";
    }
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.close("last line\n", before + std::chrono::milliseconds{100}));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds{100});
    // Once read, everything queued before the deadlines comes out; the writer is not stuck.
    std::thread reader([&] { (void)pipe.readAll(); });
    // The pipe is still full at this point, so the reader has to be running first or flush() would
    // have nobody to make room for it.
    writer.flush();
    pipe.closeWriteEnd();
    reader.join();
}

TEST(BlockWriterTest, AppendNowNeverWaitsForRoomAndKeepsItsPlaceInTheOrder) {
    Pipe pipe;
    BlockWriter writer(pipe.writeEnd(), smallLimits());
    // The pipe (64 KiB) and then the buffer fill while nobody reads.
    std::size_t queued = 0;
    while (writer.appendBy(std::chrono::steady_clock::now() + std::chrono::milliseconds{100},
                           numberedLine(4, static_cast<int>(queued)), "\n")) {
        ++queued;
        ASSERT_LT(queued, 10'000u) << "the buffer never filled";
    }
    // Full: an ordinary append would wait for the reader; these go in at once, beyond the
    // bound, whatever their size.
    const std::string large(3 * smallLimits().bufferBytes, 'n');
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(writer.appendNow("now 1", "\n"));
    EXPECT_TRUE(writer.appendNow(large, "\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds{100});
    EXPECT_GT(writer.heldBytesNow(), smallLimits().bufferBytes);

    std::string output;
    std::thread reader([&] { output = pipe.readAll(); });
    writer.append("after", "\n");
    EXPECT_TRUE(writer.close("last\n"));
    EXPECT_FALSE(writer.appendNow("too late", "\n"));  // nothing can follow the last bytes
    EXPECT_EQ(writer.droppedPieces(), 1u);
    pipe.closeWriteEnd();
    reader.join();
    // Everything the earlier appends queued, then the pieces in the order they were given.
    const std::string tail = "now 1\n" + large + "\nafter\nlast\n";
    ASSERT_GE(output.size(), tail.size());
    EXPECT_EQ(output.substr(output.size() - tail.size()), tail);
    EXPECT_EQ(output.substr(0, numberedLine(4, 0).size() + 1), numberedLine(4, 0) + "\n");
}

TEST(BlockWriterTest, ConsoleNobodyReadsLosesTheBytesButNeverHoldsProducers) {
    // The server ignores SIGPIPE; so must this test, to see the writes fail instead.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    {
        BlockWriter writer(fds[1], smallLimits());
        for (int i = 0; i < 2000; ++i) {
            // The 2000 lines are far more than the 16 KiB buffer, so the loop finishes only if
            // failed writes still free their room. Getting to the end is the whole check.
            writer.append(numberedLine(2, i), "\n");
        }
        writer.flush();
    }
    ::close(fds[1]);
    // The signal setting belongs to the whole process, so it is restored only once the writer,
    // which may write until it is destroyed, is gone.
    std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace hubrik::console
