#include "bench/AckWindow.h"

#include <limits>

namespace hubrik::bench {

AckWindow::AckWindow(std::uint32_t window, std::uint32_t recipients)
    : window_(window), recipients_(recipients > 0 ? recipients : 1), arrivals_(window, 0) {}

std::uint64_t AckWindow::room(std::uint64_t sent) const noexcept {
    if (window_ == 0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    const std::uint64_t limit = acknowledged_ + window_;
    return sent < limit ? limit - sent : 0;
}

void AckWindow::delivered(std::uint64_t sequence) noexcept {
    if (window_ == 0 || sequence < acknowledged_ || sequence >= acknowledged_ + window_) {
        return;
    }
    ++arrivals_[sequence % window_];
    // Slots of messages not yet complete (or not yet sent) hold fewer than recipients_, so the
    // walk stops at the first message still on its way.
    while (arrivals_[acknowledged_ % window_] >= recipients_) {
        arrivals_[acknowledged_ % window_] = 0;
        ++acknowledged_;
    }
}

}  // namespace hubrik::bench
