// File: handler/DeliveryBatch.h
// Lets a receive loop route every line it has already read before writing anything: lines for
// one recipient then share one send, and the loop's console lines go to the console in one
// piece. The loop flushes the batch before it waits for its client again, so every line is
// on its way before the sender reads more, and the batch flushes itself once it holds more
// than a bounded number of bytes. Without an open batch, sending writes at once.
//
// One batch per thread, on the stack of the receive loop; owner thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "console/Console.h"

namespace hubrik {
class CommHandler;
}

namespace hubrik::handler {

class DeliveryBatch {
public:
    DeliveryBatch() noexcept;
    ~DeliveryBatch();
    DeliveryBatch(const DeliveryBatch&) = delete;
    DeliveryBatch& operator=(const DeliveryBatch&) = delete;

    /// The calling thread's open batch, or none.
    [[nodiscard]] static DeliveryBatch* current() noexcept;

    /// Remembers that `recipient` has `bytes` more queued that this batch must see written.
    void defer(CommHandler& recipient, std::size_t bytes);

    /// Makes sure every deferred line is written, one flush per recipient, then hands the
    /// console lines over.
    void flush();

private:
    std::vector<std::shared_ptr<CommHandler>> recipients_;
    /// Marks recipients as already listed in this round; renewed at every flush. A recipient
    /// holds one mark, so two batches deferring to it at once may list it twice, which only
    /// costs a second, empty flush.
    std::uint64_t roundMark_;
    std::size_t deferredBytes_ = 0;
    console::ThreadLineBatch consoleLines_;
    DeliveryBatch* outer_;
};

}  // namespace hubrik::handler
