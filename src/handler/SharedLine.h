// File: handler/SharedLine.h
// Lines queued for several recipients at once, or too large to copy on the way: held once, by
// reference, by every queue they wait in, and with their bytes counted against the process's
// delivery budget for as long as any queue holds them.
//
//   SharedLinePtr line = SharedLine::share(std::move(bytes), lineCount, deliveryBudget());
//   writer.enqueueShared(line);  // no copy; the bytes go back to the budget with the last holder
//
// Without it, a broadcast of a 64 KiB line to a few hundred recipients that do not read is a
// copy in every recipient's queue (tens of megabytes for one line), and a newcomer's client
// list a copy for each stage it passes through.
//
// The delivery budget bounds what all queues hold of such lines together (and of wide
// broadcasts, see WideWriter). A sender takes its room before the line is queued anywhere,
// and never while it holds room or a writing turn itself: everything in the budget belongs to
// lines that a writer with a deadline is writing or will drop, so room comes back within about
// a send timeout whatever the recipients do, and a waiting sender waits on nobody who waits on
// it.
//
// Immutable once made: any thread may read one; the last holder gives its bytes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "handler/ByteBudget.h"

namespace hubrik::handler {

class SharedLine;
using SharedLinePtr = std::shared_ptr<const SharedLine>;

/// What all queues together may hold of shared lines and wide broadcasts (fixed): room for
/// five client lists of hundreds of long texts, or a thousand 64 KiB broadcasts to few.
inline constexpr std::uint64_t kDeliveryBudgetBytes = 64 * 1024 * 1024;

/// Shorter runs of lines for several recipients are copied into each recipient's queue, as
/// short lines always were, and take nothing from the budget: a lobby's chat then never waits
/// for room behind long lines or lists that recipients do not read, and a sender holds back at
/// most this much times its recipients (256) in copies, about 1 MiB, while it waits for them.
/// Not for speed: fan-out of 5 senders to 50 clients ran as fast sharing every run (1 byte)
/// as from 4 KiB on (64-byte lines: 14.6 and 14.1 M deliveries/s, 1 KiB lines: 2.8 and 2.9 M,
/// 4 rounds each, noise about 15 %), and both faster than copying every run (12.6 and 1.8 M).
inline constexpr std::size_t kSharedFromBytes = 4 * 1024;

/// The process's delivery budget, kDeliveryBudgetBytes; never destroyed. Any thread.
[[nodiscard]] ByteBudget& deliveryBudget() noexcept;

class SharedLine {
public:
    /// `bytes` are whole lines, each with its LF; `held` is their room in the budget.
    SharedLine(std::string bytes, std::uint64_t lineCount, HeldBytes held) noexcept
        : held_(std::move(held)), bytes_(std::move(bytes)), lineCount_(lineCount) {}
    SharedLine(const SharedLine&) = delete;
    SharedLine& operator=(const SharedLine&) = delete;

    /// Takes room for `bytes` in `budget` (waiting for it: call it holding no room and no
    /// writing turn), then shares them.
    [[nodiscard]] static SharedLinePtr share(std::string bytes, std::uint64_t lineCount,
                                             ByteBudget& budget) {
        HeldBytes held(budget, bytes.size());
        return std::make_shared<const SharedLine>(std::move(bytes), lineCount, std::move(held));
    }

    [[nodiscard]] std::string_view bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] std::uint64_t lineCount() const noexcept { return lineCount_; }

private:
    HeldBytes held_;  ///< first, so it is given back after the bytes are freed
    std::string bytes_;
    std::uint64_t lineCount_;
};

}  // namespace hubrik::handler
