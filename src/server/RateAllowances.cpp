/*
 * Keeps each unfilled bucket in two ordered sets that must always hold the same entries: one finds
 * what fills first, the other finds an address's latest. take() and keep() both drop the filled
 * entries before they look, so no timer is needed.
 */
#include "server/RateAllowances.h"

#include <iterator>

namespace hubrik {

std::optional<RateAllowances::Clock::time_point> RateAllowances::take(const std::string& key,
                                                                      Clock::time_point now) {
    const platform::MutexLock lock(mutex_);
    dropFull(now);
    // The address's entries are adjacent, ordered by fill time: the last fills last.
    auto after = byAddress_.lower_bound({key, Clock::time_point::max()});
    // Example: with (a, 5), (a, 9) and (b, 3), a search for a stops at (b, 3) and the entry before
    // it is (a, 9). Without entries for a, that neighbour belongs to another address or does not
    // exist.
    if (after == byAddress_.begin() || std::prev(after)->first != key) {
        return std::nullopt;
    }
    const Clock::time_point fullAt = std::prev(after)->second;
    erase(key, fullAt);
    return fullAt;
}

void RateAllowances::keep(const std::string& key, Clock::time_point fullAt,
                          Clock::time_point now) {
    const platform::MutexLock lock(mutex_);
    dropFull(now);
    if (fullAt <= now || maxEntries_ == 0) {
        return;
    }
    // Example: a full table whose first entry fills at 5 turns away a newcomer filling at 5, but
    // gives up that entry for one filling at 6.
    if (byFullAt_.size() >= maxEntries_) {
        if (byFullAt_.begin()->first >= fullAt) {
            return;
        }
        eraseFirst();
    }
    const auto inOrder = byFullAt_.emplace(fullAt, key);
    try {
        byAddress_.emplace(key, fullAt);
    } catch (...) {
        // Undoes the first insertion, or eraseFirst() would later look for a partner that is not
        // there.
        byFullAt_.erase(inOrder);
        throw;
    }
}

std::size_t RateAllowances::entries() {
    const platform::MutexLock lock(mutex_);
    return byFullAt_.size();
}

void RateAllowances::dropFull(Clock::time_point now) {
    while (!byFullAt_.empty() && byFullAt_.begin()->first <= now) {
        eraseFirst();
    }
}

void RateAllowances::eraseFirst() {
    const auto first = byFullAt_.begin();
    byAddress_.erase(byAddress_.find({first->second, first->first}));
    byFullAt_.erase(first);
}

void RateAllowances::erase(const std::string& key, Clock::time_point fullAt) {
    // Equal entries are interchangeable, so any one of them will do.
    byAddress_.erase(byAddress_.find({key, fullAt}));
    byFullAt_.erase(byFullAt_.find({fullAt, key}));
}

RateAllowances& RateAllowances::process() {
    static RateAllowances* const instance = new RateAllowances;
    return *instance;
}

}  // namespace hubrik
