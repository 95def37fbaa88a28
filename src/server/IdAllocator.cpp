/*
 * Checks client id text by parsing it whole, and hands out ids from a cursor that keeps its place
 * between calls.
 */
#include "server/IdAllocator.h"

#include <charconv>

namespace hubrik {

std::optional<int> parseClientId(std::string_view text) noexcept {
    if (text.empty() || text.size() > 5 || text.front() == '0') {
        return std::nullopt;
    }
    int value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "12a" yields 12 but stops short of the end; "-5" parses and fails the range.
    if (error != std::errc{} || stop != end || value < kMinClientId || value > kMaxClientId) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> IdAllocator::take(const std::function<bool(int)>& isHeld) {
    for (int tried = 0; tried < kMaxClientId; ++tried) {
        const int candidate = next_;
        // Moves on even past a held id.
        next_ = candidate == kMaxClientId ? kMinClientId : candidate + 1;
        if (!isHeld(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace hubrik
