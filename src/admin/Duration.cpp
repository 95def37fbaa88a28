/*
 * Converts between a typed length such as 12h and a count of seconds, in both directions from one
 * unit table. parseDuration takes the last character as the unit, checks that the rest is digits,
 * then the range, and returns a phrase through failure() at the first problem. The parser also
 * calls formatDuration to print the limit in its own message.
 */
#include "admin/Duration.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace hubrik::admin {

namespace {

struct Unit {
    char letter;
    std::int64_t seconds;
};

// Largest first: formatDuration takes the first that divides.
constexpr std::array<Unit, 4> kUnits{{{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}}};

DurationParse failure(std::string error) {
    return {std::nullopt, std::move(error)};
}

}  // namespace

DurationParse parseDuration(std::string_view text) {
    if (text.empty()) {
        return failure("empty");
    }
    const char letter = text.back();
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
        if (candidate.letter == letter) {
            unit = &candidate;
        }
    }
    if (unit == nullptr) {
        return failure("needs a unit: s, m, h or d (as in 90s, 30m, 12h, 7d)");
    }
    const std::string_view digits = text.substr(0, text.size() - 1);
    if (digits.empty()) {
        return failure("needs a number before the unit");
    }
    // Checked before from_chars, which would accept a leading minus and stop without an error at
    // the first other character after a digit.
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return failure("the number must be a whole positive number of digits only");
        }
    }
    // Anything past kMaxDuration is refused, so a huge number only needs to be seen as huge:
    // from_chars reports out-of-range rather than wrapping.
    std::int64_t count = 0;
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // Dividing the limit by the unit keeps the multiplication at the end from overflowing: for d
    // the bound is 3650, so 3650d passes and 3651d is refused.
    const std::int64_t maxCount = kMaxDuration.count() / unit->seconds;
    if (status == std::errc::result_out_of_range || (status == std::errc{} && count > maxCount)) {
        return failure("longer than the limit of " + formatDuration(kMaxDuration));
    }
    if (status != std::errc{} || end != digits.data() + digits.size()) {
        return failure("the number must be a whole positive number of digits only");
    }
    if (count == 0) {
        return failure("must be longer than zero");
    }
    return {std::chrono::seconds{count * unit->seconds}, {}};
}

std::string formatDuration(std::chrono::seconds duration) {
    const std::int64_t total = duration.count();
    if (total <= 0) {
        return "0s";
    }
    for (const Unit& unit : kUnits) {
        // 36 hours is 129600 s: 86400 leaves a remainder, 3600 goes in 36 times, giving 36h.
        if (total % unit.seconds == 0) {
            return std::to_string(total / unit.seconds) + unit.letter;
        }
    }
    return std::to_string(total) + "s";  // not reached: every count divides by 1
}

}  // namespace hubrik::admin
