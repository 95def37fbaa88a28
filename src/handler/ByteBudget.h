// File: handler/ByteBudget.h
// A count of bytes held on behalf of others, with an upper bound that takers wait for.
//
// Takers that have to wait queue up and are let through in the order they came, each woken
// only once its bytes are counted for it: room given back wakes exactly the takers it lets
// through, never all of them. When thousands of senders wait for a writer that gives room
// back in small pieces, waking them all for every piece would cost more than the writing
// (every one of them runs only to wait again), and the biggest takers could wait for ever
// behind small ones that keep slipping in.
//
// Synchronisation: mutex_ guards held_ and waiting_, and each waiting taker's granted flag;
// a waiting taker sleeps on its own condition variable with mutex_.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include "platform/Mutex.h"

namespace hubrik::handler {

class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t limit) noexcept : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    /// Counts `bytes` as held, first waiting until they fit under the limit and every taker
    /// that came before has been let through. More than the whole limit at once is taken as
    /// soon as nothing else is held, so nobody waits for ever for room that cannot be made.
    /// Returns whether it had to wait. Any thread.
    bool take(std::uint64_t bytes) {
        platform::MutexLock lock(mutex_);
        if (waiting_.empty() && fitsLocked(bytes)) {
            held_ += bytes;
            return false;
        }
        Taker self;
        self.bytes = bytes;
        waiting_.push_back(&self);
        self.granted.wait(lock, [&self] { return self.isGranted; });
        return true;
    }

    /// Gives back `bytes` taken before, letting waiting takers through as far as the room
    /// goes. Any thread.
    void give(std::uint64_t bytes) {
        if (bytes == 0) {
            return;
        }
        const platform::MutexLock lock(mutex_);
        held_ -= bytes;
        while (!waiting_.empty() && fitsLocked(waiting_.front()->bytes)) {
            Taker& next = *waiting_.front();
            waiting_.pop_front();
            held_ += next.bytes;
            next.isGranted = true;
            // Under the lock: the taker cannot return, and take its condition variable with
            // it, before this call is done with it.
            next.granted.notify_one();
        }
    }

    /// Whether a taker is waiting for room now.
    [[nodiscard]] bool hasWaiting() {
        const platform::MutexLock lock(mutex_);
        return !waiting_.empty();
    }

    [[nodiscard]] std::uint64_t held() {
        const platform::MutexLock lock(mutex_);
        return held_;
    }

private:
    struct Taker {
        std::uint64_t bytes = 0;
        bool isGranted = false;
        platform::ConditionVariable granted;  ///< waited on with mutex_
    };

    [[nodiscard]] bool fitsLocked(std::uint64_t bytes) const noexcept REQUIRES(mutex_) {
        return held_ == 0 || held_ + bytes <= limit_;
    }

    const std::uint64_t limit_;
    platform::Mutex mutex_;
    std::uint64_t held_ GUARDED_BY(mutex_) = 0;
    /// Oldest first, on their own stacks.
    std::deque<Taker*> waiting_ GUARDED_BY(mutex_);
};

/// Bytes taken from a budget and given back when the holder goes: what a queued line, or a
/// list being built, holds of the delivery budget. Move-only; a moved-from holder holds nothing.
/// Thread rule: that of the object it is part of.
class HeldBytes {
public:
    HeldBytes() noexcept = default;
    /// Takes `bytes` from `budget`, waiting for room as ByteBudget::take does.
    HeldBytes(ByteBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {
        budget.take(bytes);
    }
    HeldBytes(HeldBytes&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    HeldBytes& operator=(HeldBytes&& other) noexcept {
        if (this != &other) {
            giveBack();
            budget_ = std::exchange(other.budget_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes() { giveBack(); }

    [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

private:
    void giveBack() noexcept {
        if (budget_ != nullptr) {
            budget_->give(bytes_);  // only locks a mutex: cannot fail in practice
            budget_ = nullptr;
            bytes_ = 0;
        }
    }
    ByteBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace hubrik::handler
