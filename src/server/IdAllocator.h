// File: server/IdAllocator.h
// Client ids: the decimal text of 1..32766, handed out in turn and wrapping to 1, skipping
// any id that a live client still holds. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace hubrik {

inline constexpr int kMinClientId = 1;
inline constexpr int kMaxClientId = 32766;

/// The numeric value of a client id in its one canonical form: decimal digits, no sign, no
/// leading zero, 1..32766. "01", "+1" and "0" are not client ids.
[[nodiscard]] std::optional<int> parseClientId(std::string_view text) noexcept;

class IdAllocator {
public:
    /// `next`: where the previous allocator stopped (a hand-over's), else the first id.
    explicit IdAllocator(int next = kMinClientId) noexcept
        : next_(next >= kMinClientId && next <= kMaxClientId ? next : kMinClientId) {}
    /// Where the next take() starts looking.
    [[nodiscard]] int next() const noexcept { return next_; }
    /// The next id after the previous one that `isHeld` reports free, or none when all are held.
    [[nodiscard]] std::optional<int> take(const std::function<bool(int)>& isHeld);

private:
    int next_;
};

}  // namespace hubrik
