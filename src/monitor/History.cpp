/*
 * Turns running totals into per-second rates between calls and keeps the newest results, first by
 * filling the vector, then by overwriting its oldest slot.
 */
#include "monitor/History.h"

namespace hubrik::monitor {

History::History(std::size_t capacity) : capacity_(capacity) { ring_.reserve(capacity); }

void History::sample(std::chrono::steady_clock::time_point now,
                     std::chrono::system_clock::time_point wallNow, std::uint64_t clients,
                     std::uint64_t linesInTotal, std::uint64_t linesOutTotal) {
    const platform::MutexLock lock(mutex_);
    const double seconds = std::chrono::duration<double>(now - lastAt_).count();
    // The first call has nothing to compare with, and a clock that has not advanced would divide
    // by zero; both record 0. Otherwise 500 more lines over 5 seconds give 100.0.
    const bool rated = started_ && seconds > 0;
    Sample next{wallNow, clients,
                rated ? static_cast<double>(linesInTotal - lastLinesIn_) / seconds : 0.0,
                rated ? static_cast<double>(linesOutTotal - lastLinesOut_) / seconds : 0.0};
    started_ = true;
    lastAt_ = now;
    lastLinesIn_ = linesInTotal;
    lastLinesOut_ = linesOutTotal;
    if (capacity_ == 0) {
        return;
    }
    if (ring_.size() < capacity_) {
        ring_.push_back(next);
    } else {
        ring_[next_] = next;
        next_ = (next_ + 1) % capacity_;
    }
}

std::vector<History::Sample> History::samples() const {
    const platform::MutexLock lock(mutex_);
    std::vector<Sample> ordered;
    ordered.reserve(ring_.size());
    // next_ marks the oldest sample once the ring is full, and stays 0 until then, so this copies
    // everything and the next insert nothing. With capacity 3, a fourth sample leaves 4, 2, 3 and
    // next_ at 1: first 2, 3 are copied, then 4.
    ordered.insert(ordered.end(), ring_.begin() + static_cast<std::ptrdiff_t>(next_), ring_.end());
    ordered.insert(ordered.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(next_));
    return ordered;
}

}  // namespace hubrik::monitor
