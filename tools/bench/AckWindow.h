// File: bench/AckWindow.h
// Flow control for one publisher. The generator holds both ends of every connection, so a
// message counts as acknowledged once every intended recipient has received it; no reply
// from the server is needed. Keeping at most `window` messages unacknowledged bounds what the
// server has to hold, so a run measures delivery rather than how large a backlog a server can
// queue. Not thread-safe.
//
// Example (window 2, each message to 3 recipients):
//   AckWindow w(2, 3);
//   w.room(0) == 2;  ... send 0 and 1 ...  w.room(2) == 0;
//   w.delivered(0) three times  ->  w.acknowledged() == 1, w.room(2) == 1
#pragma once

#include <cstdint>
#include <vector>

namespace hubrik::bench {

class AckWindow {
public:
    /// `window` 0: no limit.
    AckWindow(std::uint32_t window, std::uint32_t recipients);

    /// How many more messages may be sent after `sent` have been.
    [[nodiscard]] std::uint64_t room(std::uint64_t sent) const noexcept;

    /// One recipient has received message `sequence` for the first time. Each recipient reports
    /// a sequence at most once, and only sequences inside the window.
    void delivered(std::uint64_t sequence) noexcept;

    /// Every message below this has reached all its recipients (window-limited runs only).
    [[nodiscard]] std::uint64_t acknowledged() const noexcept { return acknowledged_; }

private:
    std::uint32_t window_;
    std::uint32_t recipients_;
    std::uint64_t acknowledged_ = 0;
    std::vector<std::uint32_t> arrivals_;  ///< per slot (sequence mod window): recipients so far
};

}  // namespace hubrik::bench
