#include "handler/WideWriter.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <system_error>
#include <unordered_map>

#include "handler/CommHandler.h"
#include "handler/WritableWait.h"
#include "platform/HandoverGate.h"
#include "platform/Memory.h"
#include "platform/Thread.h"

namespace hubrik::handler {

namespace {
/// Settled bytes are given back to the budget in pieces this large (or at the end of a round),
/// so the writer takes the budget's lock rarely.
constexpr std::uint64_t kGiveBackBytes = 256 * 1024;
/// How long the writer pauses when every client it holds is being written by another thread:
/// that thread ends its turn within its own deadline, and lines meanwhile join the queue.
constexpr int kBusyPauseMs = 1;

std::system_error lastError(const char* what) {
    return {errno, std::generic_category(), what};
}
}  // namespace

WideWriter* WideWriter::instance() noexcept {
    static std::atomic<WideWriter*> started{nullptr};
    static platform::Mutex starting;
    if (WideWriter* writer = started.load(std::memory_order_acquire)) {
        return writer;
    }
    const platform::MutexLock lock(starting);
    if (WideWriter* writer = started.load(std::memory_order_relaxed)) {
        return writer;
    }
    try {
        // Never destroyed: its thread runs until the process ends.
        auto* writer = new WideWriter();
        started.store(writer, std::memory_order_release);
        return writer;
    } catch (...) {
        return nullptr;  // tried again at the next wide broadcast
    }
}

WideWriter::WideWriter() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        throw lastError("epoll_create1");
    }
    wakeUp_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeUp_ < 0) {
        const auto error = lastError("eventfd");
        ::close(epoll_);
        throw error;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wakeUp_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeUp_, &event) != 0) {
        const auto error = lastError("epoll_ctl");
        ::close(wakeUp_);
        ::close(epoll_);
        throw error;
    }
    try {
        platform::startDetachedThread("wide-writer", [this] { run(); });
    } catch (...) {
        ::close(wakeUp_);
        ::close(epoll_);
        throw;
    }
}

void WideWriter::handOver(std::vector<std::shared_ptr<CommHandler>>& clients) {
    bool wake = false;
    {
        const platform::MutexLock lock(mutex_);
        handed_.insert(handed_.end(), std::make_move_iterator(clients.begin()),
                       std::make_move_iterator(clients.end()));
        wake = asleep_;
        asleep_ = false;
    }
    clients.clear();
    if (wake) {
        const std::uint64_t one = 1;
        (void)!::write(wakeUp_, &one, sizeof one);
    }
}

/// The writer thread's own state, and the steps of its loop.
class WideWriter::Loop {
public:
    explicit Loop(WideWriter& writer) noexcept : writer_(writer) {}

    [[noreturn]] void run() {
        for (;;) {
            collectHanded();
            serveReady(waitTimeout());
            putBackHeld();
            expireOverdue();
            writeRound();
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        std::shared_ptr<CommHandler> client;
        Deadline limit;
    };

    /// Takes the clients handed over since the last look; with none, the writer is asleep
    /// until the next hand-over wakes it.
    void collectHanded() {
        const platform::MutexLock lock(writer_.mutex_);
        round_.insert(round_.end(), std::make_move_iterator(writer_.handed_.begin()),
                      std::make_move_iterator(writer_.handed_.end()));
        writer_.handed_.clear();
        writer_.asleep_ = round_.empty();
    }

    /// How long to wait for connections and hand-overs: until the next client's deadline when
    /// there is nothing to write, a moment when every client was busy with another writer, or
    /// not at all.
    int waitTimeout() {
        if (round_.empty()) {
            goingIdle();
            return nextCheck_ == Deadline::max() ? -1 : millisecondsUntil(nextCheck_);
        }
        return onlyBusy_ ? kBusyPauseMs : 0;
    }

    static int millisecondsUntil(Deadline when) {
        return static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count()));
    }

    /// About to sleep with nothing to write.
    void goingIdle() {
        platform::writerGoesIdle(letGo_);
        letGo_ = 0;
    }

    /// Waits up to `timeout` ms, then goes on writing to the clients whose connections take
    /// more now.
    void serveReady(int timeout) {
        const int ready = ::epoll_wait(writer_.epoll_, events_.data(),
                                       static_cast<int>(events_.size()), timeout);
        for (int i = 0; i < ready; ++i) {
            const int fd = events_[static_cast<std::size_t>(i)].data.fd;
            if (fd == writer_.wakeUp_) {
                std::uint64_t count = 0;
                (void)!::read(writer_.wakeUp_, &count, sizeof count);
                continue;
            }
            const auto found = waiting_.find(fd);
            if (found == waiting_.end()) {
                continue;
            }
            std::shared_ptr<CommHandler> client = std::move(found->second.client);
            waiting_.erase(found);
            if (client->writer().continueWrite() == ClientWriter::Progress::kBlocked) {
                wait(client);
            } else {
                finish(client);
            }
        }
    }

    /// A hand-over holds the writers: each client waited for puts its lines back in its queue,
    /// which goes with it.
    void putBackHeld() {
        if (waiting_.empty() || !ClientWriter::held()) {
            return;
        }
        for (auto& [fd, entry] : waiting_) {
            (void)entry.client->writer().continueWrite();
            finish(entry.client);
        }
        waiting_.clear();
        nextCheck_ = Deadline::max();
    }

    /// Gives up the clients waited for past their own deadlines (see WritableWait.h).
    void expireOverdue() {
        if (waiting_.empty() || Clock::now() < nextCheck_) {
            return;
        }
        const Deadline now = Clock::now();
        nextCheck_ = Deadline::max();
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            Waiting& entry = it->second;
            if (overdue(entry.client->writer(), entry.limit, Deadline::max(), now)) {
                std::shared_ptr<CommHandler> client = std::move(entry.client);
                it = waiting_.erase(it);
                client->writer().abandonWrite();
                finish(client);
            } else {
                nextCheck_ = std::min(nextCheck_, entry.limit);
                ++it;
            }
        }
    }

    /// Writes everything queued for each client of the round in one send each.
    void writeRound() {
        onlyBusy_ = !round_.empty();
        for (std::shared_ptr<CommHandler>& client : round_) {
            switch (client->writer().startWriteAll()) {
            case ClientWriter::Progress::kBlocked:
                onlyBusy_ = false;
                wait(client);
                break;
            case ClientWriter::Progress::kBusy:
                finish(client);
                break;
            case ClientWriter::Progress::kDone:
            case ClientWriter::Progress::kFailed:
                onlyBusy_ = false;
                finish(client);
                break;
            }
        }
        round_.clear();
        round_.swap(next_);
        giveBack(true);
    }

    void giveBack(bool all) {
        if (settled_ >= kGiveBackBytes || (all && settled_ > 0)) {
            writer_.budget_.give(settled_);
            settled_ = 0;
        }
    }

    /// Done with the client for now: its settled bytes go back, and it stays for the next
    /// round if lines came meanwhile (or another thread is writing them).
    void finish(std::shared_ptr<CommHandler>& client) {
        const ClientWriter::Settled state = client->writer().settleHanded();
        settled_ += state.bytes;
        if (state.stillHanded) {
            next_.push_back(std::move(client));
        } else {
            ++letGo_;
        }
        client.reset();
        giveBack(false);
    }

    /// The writer holds the client's turn and the connection takes no more: wait for it. With
    /// one-shot events a registration left behind after the turn ends is disarmed, and it goes
    /// with the descriptor when the client closes it.
    void wait(std::shared_ptr<CommHandler>& client) {
        ClientWriter& writer = client->writer();
        const int fd = writer.fd();
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLONESHOT;
        event.data.fd = fd;
        if (::epoll_ctl(writer_.epoll_, EPOLL_CTL_MOD, fd, &event) != 0 &&
            (errno != ENOENT || ::epoll_ctl(writer_.epoll_, EPOLL_CTL_ADD, fd, &event) != 0)) {
            writer.abandonWrite();  // cannot wait for it: it fails, as it would in time
            finish(client);
            return;
        }
        const Deadline limit = giveUpAt(writer);
        nextCheck_ = std::min(nextCheck_, limit);
        waiting_.insert_or_assign(fd, Waiting{std::move(client), limit});
    }

    WideWriter& writer_;
    /// Clients whose turn the writer holds while they take no more, by descriptor: the
    /// descriptor stays open while the turn is held.
    std::unordered_map<int, Waiting> waiting_;
    Deadline nextCheck_ = Deadline::max();  ///< the earliest limit in waiting_
    std::vector<std::shared_ptr<CommHandler>> round_;  ///< the clients to write this round
    std::vector<std::shared_ptr<CommHandler>> next_;   ///< still handed: next round's
    std::uint64_t settled_ = 0;     ///< written or dropped, not yet given back to the budget
    bool onlyBusy_ = false;         ///< every client of the last round had another writer
    std::size_t letGo_ = 0;  ///< clients let go of, with their queue buffers, since the last sleep
    std::array<epoll_event, 256> events_{};
    /// Registered on the writer's own thread, as the loop is made there.
    const platform::handover::WakeMe wakeForHandover_{false};
};

void WideWriter::run() {
    Loop loop(*this);
    loop.run();
}

}  // namespace hubrik::handler
