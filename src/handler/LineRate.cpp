#include "handler/LineRate.h"

#include <algorithm>

namespace hubrik::handler {

namespace {

using Seconds = std::chrono::duration<double>;

}  // namespace

LineRate::LineRate(unsigned linesPerSecond, Clock::time_point now) noexcept
    : perSecond_(linesPerSecond),
      capacity_(linesPerSecond),
      tokens_(linesPerSecond),
      refilled_(now) {}

LineRate::LineRate(unsigned linesPerSecond, Clock::time_point now,
                   Clock::time_point fullAt) noexcept
    : LineRate(linesPerSecond, now) {
    if (fullAt <= now) {
        return;
    }
    const auto fromEmpty = std::chrono::ceil<Clock::duration>(Seconds(capacity_ / perSecond_));
    if (fullAt - now >= fromEmpty) {
        // Emptier than empty: the last connection was owed a wait it did not sit out. The
        // bucket starts filling only then, so the debt is not forgiven.
        tokens_ = 0.0;
        refilled_ = fullAt - fromEmpty;
        return;
    }
    tokens_ = std::max(0.0, capacity_ - Seconds(fullAt - now).count() * perSecond_);
}

LineRate::Clock::duration LineRate::take(Clock::time_point now) noexcept {
    if (now > refilled_) {
        const Seconds elapsed = now - refilled_;
        tokens_ = std::min(capacity_, tokens_ + elapsed.count() * perSecond_);
        refilled_ = now;
    }
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return Clock::duration::zero();
    }
    // Wait until this line's token and a few more have come, then hand them out without
    // waiting: the same rate with fewer sleeps. A bucket that starts filling only later (see
    // the constructor) waits for that too.
    const double wanted = std::clamp(perSecond_ / kWakeUpsPerSecond, 1.0, capacity_);
    const Clock::time_point from = std::max(now, refilled_);
    const auto ready =
        from + std::chrono::ceil<Clock::duration>(Seconds((wanted - tokens_) / perSecond_));
    // The tokens are counted as of the end of the wait, which the caller sleeps through.
    refilled_ = ready;
    tokens_ = wanted - 1.0;
    return ready - now;
}

LineRate::Clock::time_point LineRate::fullAt() const noexcept {
    return refilled_ +
           std::chrono::ceil<Clock::duration>(Seconds((capacity_ - tokens_) / perSecond_));
}

}  // namespace hubrik::handler
