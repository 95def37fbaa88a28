// File: handler/ByteBudget.h
// A count of bytes held on behalf of others, with an upper bound that takers wait for.
//
// Synchronisation: mutex_ guards held_; takers wait on roomMade_ with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace hubrik::handler {

class ByteBudget {
public:
    explicit ByteBudget(std::uint64_t limit) noexcept : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    /// Counts `bytes` as held, first waiting until they fit under the limit. More than the
    /// whole limit at once is taken as soon as nothing else is held, so nobody waits for ever
    /// for room that cannot be made. Returns whether it had to wait. Any thread.
    bool take(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        bool waited = false;
        while (held_ > 0 && held_ + bytes > limit_) {
            waited = true;
            roomMade_.wait(lock);
        }
        held_ += bytes;
        return waited;
    }

    /// Gives back `bytes` taken before. Any thread.
    void give(std::uint64_t bytes) {
        if (bytes == 0) {
            return;
        }
        {
            const std::scoped_lock lock(mutex_);
            held_ -= bytes;
        }
        roomMade_.notify_all();
    }

    [[nodiscard]] std::uint64_t held() {
        const std::scoped_lock lock(mutex_);
        return held_;
    }

private:
    const std::uint64_t limit_;
    std::mutex mutex_;
    std::condition_variable roomMade_;  ///< waited on with mutex_
    std::uint64_t held_ = 0;            ///< guarded by mutex_
};

}  // namespace hubrik::handler
