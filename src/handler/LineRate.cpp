#include "handler/LineRate.h"

#include <algorithm>

namespace hubrik::handler {

LineRate::LineRate(unsigned linesPerSecond, Clock::time_point now) noexcept
    : perSecond_(linesPerSecond),
      capacity_(linesPerSecond),
      tokens_(linesPerSecond),
      refilled_(now) {}

LineRate::Clock::duration LineRate::take(Clock::time_point now) noexcept {
    if (now > refilled_) {
        const std::chrono::duration<double> elapsed = now - refilled_;
        tokens_ = std::min(capacity_, tokens_ + elapsed.count() * perSecond_);
        refilled_ = now;
    }
    if (tokens_ >= 1.0) {
        tokens_ -= 1.0;
        return Clock::duration::zero();
    }
    // Wait until this line's token and a few more have come, then hand them out without
    // waiting: the same rate with fewer sleeps.
    const double wanted = std::clamp(perSecond_ / kWakeUpsPerSecond, 1.0, capacity_);
    const auto wait = std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double>((wanted - tokens_) / perSecond_));
    // The tokens are counted as of the end of the wait, which the caller sleeps through.
    refilled_ = now + wait;
    tokens_ = wanted - 1.0;
    return wait;
}

}  // namespace hubrik::handler
