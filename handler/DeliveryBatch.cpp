#include "handler/DeliveryBatch.h"

#include "handler/CommHandler.h"

namespace hubrik::handler {

namespace {
/// Bytes a batch may hold back before it writes: bounds what one sender can have queued at
/// its recipients, whatever the fan-out and line length.
constexpr std::size_t kDeferredBytesLimit = 256 * 1024;

thread_local DeliveryBatch* currentBatch = nullptr;
}  // namespace

DeliveryBatch::DeliveryBatch() noexcept : outer_(currentBatch) { currentBatch = this; }

DeliveryBatch::~DeliveryBatch() {
    flush();
    currentBatch = outer_;
}

DeliveryBatch* DeliveryBatch::current() noexcept { return currentBatch; }

void DeliveryBatch::defer(CommHandler& recipient, std::uint64_t ticket, std::size_t bytes) {
    const auto [entry, isNew] = indexOf_.try_emplace(&recipient, pending_.size());
    if (isNew) {
        pending_.push_back({recipient.shared_from_this(), ticket});
    } else {
        pending_[entry->second].ticket = ticket;
    }
    deferredBytes_ += bytes;
    if (deferredBytes_ >= kDeferredBytesLimit) {
        flush();
    }
}

void DeliveryBatch::flush() {
    // Swapped out first: a recipient's failure line is printed while flushing, and a nested
    // flush must find nothing left to do.
    std::vector<Pending> flushing;
    flushing.swap(pending_);
    indexOf_.clear();
    deferredBytes_ = 0;
    for (const Pending& entry : flushing) {
        entry.recipient->finishDelivery(entry.ticket);
    }
    flushing.clear();
    if (pending_.empty()) {
        flushing.swap(pending_);  // keeps the capacity for the next batch
    }
    consoleLines_.flush();
}

}  // namespace hubrik::handler
