#include "console/Console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Thread.h"

namespace hubrik::console {

namespace {

/// Bytes the console holds before printing threads wait for the writer.
constexpr std::size_t kBufferLimit = 4 * 1024 * 1024;
/// A thread's batch is handed over once it holds this much.
constexpr std::size_t kBatchLimit = 64 * 1024;
constexpr std::size_t kKeptBatchCapacity = 4 * 1024;
/// What the writer's two buffers keep while the console is quiet.
constexpr std::size_t kKeptIdleCapacity = 64 * 1024;
/// How long the writer lets lines gather while the server is busy; the most a line waits.
constexpr std::chrono::milliseconds kGatherInterval{2};

void writeWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone made our standard output non-blocking: wait instead of dropping.
            pollfd waitFor{fd, POLLOUT, 0};
            (void)::poll(&waitFor, 1, -1);
        } else if (errno != EINTR) {
            return;
        }
    }
}

/// The buffer between printing threads and the one thread that writes standard output.
class ConsoleWriter {
public:
    void append(std::string_view bytes) {
        std::unique_lock lock(mutex_);
        startWriterLocked();
        if (!writerRunning_) {
            // No thread could be started: write synchronously, still one line at a time.
            writeWhole(STDOUT_FILENO, bytes);
            return;
        }
        // An oversized block still goes in once the buffer is empty, so it stays whole.
        spaceFreed_.wait(lock, [&] {
            return !closed_ && (pending_.empty() || pending_.size() + bytes.size() <= kBufferLimit);
        });
        pending_.append(bytes);
        appended_ += bytes.size();
        if (writerAsleep_) {
            workArrived_.notify_one();
        }
    }

    void flush() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = appended_;
        written_.wait(lock, [&] { return writtenBytes_ >= target; });
    }

    /// Appends the last bytes, keeps everyone else out, and waits until all is written.
    void close(std::string_view lastBytes) {
        std::unique_lock lock(mutex_);
        spaceFreed_.wait(lock, [&] { return !closed_ && pending_.size() <= kBufferLimit; });
        closed_ = true;
        pending_.append(lastBytes);
        appended_ += lastBytes.size();
        if (!writerRunning_) {
            writeWhole(STDOUT_FILENO, pending_);
            return;
        }
        workArrived_.notify_one();
        const std::uint64_t target = appended_;
        written_.wait(lock, [&] { return writtenBytes_ >= target; });
    }

private:
    void startWriterLocked() {
        if (writerStarted_) {
            return;
        }
        writerStarted_ = true;
        try {
            platform::startDetachedThread("console", [this] { run(); });
            writerRunning_ = true;
        } catch (const std::exception&) {
            writerRunning_ = false;
        }
    }

    /// While lines keep coming, the writer gathers them for a moment instead of being woken
    /// for each: one wake-up per interval, not per line. After a quiet interval it sleeps
    /// until a printing thread wakes it, so the first line after a pause appears at once.
    void waitForWork(std::unique_lock<std::mutex>& lock, std::string& spare) {
        const auto hasWork = [&] { return !pending_.empty(); };
        if (workArrived_.wait_for(lock, kGatherInterval, hasWork)) {
            return;
        }
        // Quiet now: a burst's megabytes need not stay with an idle server.
        if (pending_.capacity() > kKeptIdleCapacity) {
            std::string().swap(pending_);
        }
        if (spare.capacity() > kKeptIdleCapacity) {
            std::string().swap(spare);
        }
        writerAsleep_ = true;
        workArrived_.wait(lock, hasWork);
        writerAsleep_ = false;
    }

    [[noreturn]] void run() {
        std::string writing;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                waitForWork(lock, writing);
                writing.swap(pending_);
            }
            // Lines keep arriving meanwhile; they make up the next, larger block.
            spaceFreed_.notify_all();
            writeWhole(STDOUT_FILENO, writing);
            {
                const std::scoped_lock lock(mutex_);
                writtenBytes_ += writing.size();
            }
            written_.notify_all();
            if (writing.capacity() > kBufferLimit) {
                std::string().swap(writing);
            }
            writing.clear();
        }
    }

    std::mutex mutex_;  ///< guards every field below; a leaf lock
    std::condition_variable workArrived_;
    std::condition_variable spaceFreed_;
    std::condition_variable written_;
    std::string pending_;            ///< whole lines not yet taken by the writer
    std::uint64_t appended_ = 0;     ///< bytes ever appended
    std::uint64_t writtenBytes_ = 0; ///< bytes ever written (or given up on)
    bool writerStarted_ = false;
    bool writerRunning_ = false;
    bool closed_ = false;            ///< finishAndExit has written the last lines
    bool writerAsleep_ = false;      ///< the writer waits to be woken, not for its interval
};

// Never destroyed: client threads are not joined at exit and may still print.
ConsoleWriter& writer() {
    static ConsoleWriter* const instance = new ConsoleWriter;
    return *instance;
}

thread_local ThreadLineBatch* currentBatch = nullptr;

}  // namespace

void printLine(std::string_view line) {
    if (currentBatch != nullptr) {
        currentBatch->add(line);
        return;
    }
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    writer().append(whole);
}

void printLineNow(std::string_view line) {
    ThreadLineBatch* const batch = currentBatch;
    if (batch != nullptr) {
        batch->flush();
    }
    currentBatch = nullptr;
    printLine(line);
    currentBatch = batch;
}

void flush() { writer().flush(); }

void printError(std::string_view line) {
    flush();
    std::string whole(line);
    whole.push_back('\n');
    writeWhole(STDERR_FILENO, whole);
}

void finishAndExit(std::initializer_list<std::string_view> lines, int status) {
    std::string whole;
    for (const auto line : lines) {
        whole.append(line).push_back('\n');
    }
    writer().close(whole);
    ::_exit(status);
}

ThreadLineBatch::ThreadLineBatch() noexcept : outer_(currentBatch) { currentBatch = this; }

ThreadLineBatch::~ThreadLineBatch() {
    flush();
    currentBatch = outer_;
}

void ThreadLineBatch::add(std::string_view line) {
    lines_.append(line).push_back('\n');
    if (lines_.size() >= kBatchLimit) {
        flush();
    }
}

void ThreadLineBatch::flush() {
    if (lines_.empty()) {
        return;
    }
    writer().append(lines_);
    lines_.clear();
    if (lines_.capacity() > kKeptBatchCapacity) {
        std::string().swap(lines_);  // an idle client's thread keeps no large buffer
    }
}

}  // namespace hubrik::console
