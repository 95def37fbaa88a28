#include "handler/DeliveryBatch.h"

#include <atomic>

#include "handler/CommHandler.h"

namespace hubrik::handler {

namespace {
/// Bytes a batch may hold back before it writes: bounds what one sender can have queued at
/// its recipients, whatever the fan-out and line length.
constexpr std::size_t kDeferredBytesLimit = 256 * 1024;
/// A list longer than this is given back after a flush, so a burst leaves no lasting cost.
constexpr std::size_t kKeptRecipients = 64;

thread_local DeliveryBatch* currentBatch = nullptr;

std::uint64_t newRoundMark() noexcept {
    static std::atomic<std::uint64_t> lastMark{0};
    return lastMark.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

DeliveryBatch::DeliveryBatch() noexcept : roundMark_(newRoundMark()), outer_(currentBatch) {
    currentBatch = this;
}

DeliveryBatch::~DeliveryBatch() {
    flush();
    currentBatch = outer_;
}

DeliveryBatch* DeliveryBatch::current() noexcept { return currentBatch; }

void DeliveryBatch::defer(CommHandler& recipient, std::size_t bytes) {
    if (recipient.markForBatch(roundMark_)) {
        recipients_.push_back(recipient.shared_from_this());
    }
    deferredBytes_ += bytes;
    if (deferredBytes_ >= kDeferredBytesLimit) {
        flush();
    }
}

void DeliveryBatch::flush() {
    // A new round first: a recipient's failure is logged while flushing, and whatever this
    // thread defers meanwhile belongs to the next round.
    std::vector<std::shared_ptr<CommHandler>> flushing;
    flushing.swap(recipients_);
    roundMark_ = newRoundMark();
    deferredBytes_ = 0;
    for (const auto& recipient : flushing) {
        recipient->finishDeliveries();
    }
    flushing.clear();
    if (recipients_.empty() && flushing.capacity() <= kKeptRecipients) {
        recipients_.swap(flushing);  // keeps a small list's memory for the next round
    }
    consoleLines_.flush();
}

}  // namespace hubrik::handler
