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
/// While broadcasts keep coming and the last round's sends were small, the writer rests as
/// long as the round took before it goes round again (at most this long), so lines gather in
/// the queues: at thousands of clients a send costs the server far more than the bytes in it,
/// and a busy writer making small sends takes the processor from the senders that make the
/// lines. Bounded well below the send timeout, since the queued lines count against it.
constexpr std::chrono::milliseconds kMaxRest{250};
/// A round longer than this is not followed by a rest: the writer is behind already.
constexpr std::chrono::milliseconds kRestlessRound{1000};
/// A round whose sends carried this much on average needs no rest.
constexpr std::uint64_t kFullSendBytes = 16 * 1024;
/// Letting go of this many clients' queue buffers (a few KiB each) between two sleeps asks for
/// the heap to be given back once the writer sleeps.
constexpr std::size_t kLetGoBeforeRelease = 256;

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

void WideWriter::run() {
    using Clock = std::chrono::steady_clock;
    using Deadline = ClientWriter::Deadline;
    struct Waiting {
        std::shared_ptr<CommHandler> client;
        Deadline limit;
    };
    // Clients whose turn the writer holds while they take no more, by descriptor: the
    // descriptor stays open while the turn is held.
    std::unordered_map<int, Waiting> waiting;
    Deadline nextCheck = Deadline::max();
    std::vector<std::shared_ptr<CommHandler>> round;
    std::vector<std::shared_ptr<CommHandler>> next;
    std::uint64_t settled = 0;
    std::uint64_t roundBytes = 0;  // settled during the current round
    bool onlyBusy = false;
    Deadline restUntil{};
    std::size_t letGo = 0;  // clients let go of, with their queue buffers, since the last sleep
    std::array<epoll_event, 256> events{};
    const platform::handover::WakeMe wakeForHandover(false);

    const auto giveBack = [&](bool all) {
        if (settled >= kGiveBackBytes || (all && settled > 0)) {
            budget_.give(settled);
            settled = 0;
        }
    };
    // Done with the client for now: its settled bytes go back, and it stays for the next
    // round if lines came meanwhile (or another thread is writing them).
    const auto finish = [&](std::shared_ptr<CommHandler>& client) {
        const ClientWriter::Settled state = client->writer().settleHanded();
        settled += state.bytes;
        roundBytes += state.bytes;
        if (state.stillHanded) {
            next.push_back(std::move(client));
        } else {
            ++letGo;
        }
        client.reset();
        giveBack(false);
    };
    // The writer holds the client's turn and the connection takes no more: wait for it. With
    // one-shot events a registration left behind after the turn ends is disarmed, and it goes
    // with the descriptor when the client closes it.
    const auto wait = [&](std::shared_ptr<CommHandler>& client) {
        ClientWriter& writer = client->writer();
        const int fd = writer.fd();
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLONESHOT;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0 &&
            (errno != ENOENT || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)) {
            writer.abandonWrite();  // cannot wait for it: it fails, as it would in time
            finish(client);
            return;
        }
        const Deadline limit = writer.takenBy();
        nextCheck = std::min(nextCheck, limit);
        waiting.insert_or_assign(fd, Waiting{std::move(client), limit});
    };

    for (;;) {
        {
            const platform::MutexLock lock(mutex_);
            round.insert(round.end(), std::make_move_iterator(handed_.begin()),
                         std::make_move_iterator(handed_.end()));
            handed_.clear();
            asleep_ = round.empty();
        }
        int timeout = 0;
        if (round.empty()) {
            timeout = -1;
            if (letGo >= kLetGoBeforeRelease) {
                // Each client let go of freed its queue buffers, between other clients' live
                // blocks: a broadcast to thousands leaves megabytes there that only a walk
                // over the heap gives back, and thousands of idle clients must stay small.
                platform::requestRelease();
            }
            letGo = 0;
            if (nextCheck != Deadline::max()) {
                timeout = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(nextCheck - Clock::now())
                           .count()));
            }
        } else if (onlyBusy) {
            timeout = kBusyPauseMs;
        } else if (const Deadline now = Clock::now(); now < restUntil) {
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(restUntil - now).count());
        }
        const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                       timeout);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == wakeUp_) {
                std::uint64_t count = 0;
                (void)!::read(wakeUp_, &count, sizeof count);
                continue;
            }
            const auto found = waiting.find(fd);
            if (found == waiting.end()) {
                continue;
            }
            std::shared_ptr<CommHandler> client = std::move(found->second.client);
            waiting.erase(found);
            if (client->writer().continueWrite() == ClientWriter::Progress::kBlocked) {
                wait(client);
            } else {
                finish(client);
            }
        }
        if (!waiting.empty() && ClientWriter::held()) {
            // A hand-over holds the writers: each client waited for puts its lines back in
            // its queue, which goes with it.
            for (auto& [fd, entry] : waiting) {
                (void)entry.client->writer().continueWrite();
                finish(entry.client);
            }
            waiting.clear();
            nextCheck = Deadline::max();
        }
        if (!waiting.empty() && Clock::now() >= nextCheck) {
            // Each client's own deadline: the send timeout after its oldest unacknowledged
            // byte was queued, later when it has taken lines since.
            const Deadline now = Clock::now();
            nextCheck = Deadline::max();
            for (auto it = waiting.begin(); it != waiting.end();) {
                Waiting& entry = it->second;
                if (entry.limit <= now) {
                    entry.limit = entry.client->writer().takenBy();
                }
                if (entry.limit <= now) {
                    std::shared_ptr<CommHandler> client = std::move(entry.client);
                    it = waiting.erase(it);
                    client->writer().abandonWrite();
                    finish(client);
                } else {
                    nextCheck = std::min(nextCheck, entry.limit);
                    ++it;
                }
            }
        }
        if (!round.empty() && Clock::now() < restUntil && !budget_.hasWaiting()) {
            continue;  // resting: the round waits, more lines join its queues
        }
        const Deadline roundStart = Clock::now();
        const std::size_t roundClients = round.size();
        roundBytes = 0;
        onlyBusy = !round.empty();
        for (std::shared_ptr<CommHandler>& client : round) {
            switch (client->writer().startWriteAll()) {
            case ClientWriter::Progress::kBlocked:
                onlyBusy = false;
                wait(client);
                break;
            case ClientWriter::Progress::kBusy:
                finish(client);
                break;
            case ClientWriter::Progress::kDone:
            case ClientWriter::Progress::kFailed:
                onlyBusy = false;
                finish(client);
                break;
            }
        }
        round.clear();
        round.swap(next);
        giveBack(true);
        // Rest only while lines keep coming (this round's clients got more meanwhile) and no
        // sender waits for room: a lone broadcast, or a writer that holds senders up, goes on.
        const Deadline roundEnd = Clock::now();
        const auto took = roundEnd - roundStart;
        restUntil = {};
        if (!round.empty() && !onlyBusy && took < kRestlessRound &&
            roundBytes < kFullSendBytes * roundClients && !budget_.hasWaiting()) {
            restUntil = roundEnd + std::min<Clock::duration>(took, kMaxRest);
        }
    }
}

}  // namespace hubrik::handler
