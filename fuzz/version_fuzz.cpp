// File: fuzz/version_fuzz.cpp
// The version check against a model written from its rules rather than from its code.
//
// Input layout: byte 0 picks the version held before the check (byte % 6 indexes kStarts,
// '0'..'5' in order); the rest is the ClientConnect body.
//
// Properties: the number parser agrees with the model on any bytes; the verdict and the
// numbers left behind agree with the model, including what stays when a field is malformed
// or never closed.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "fuzz/Check.h"
#include "protocol/VersionCheck.h"
#include "protocol/Messages.h"

namespace {

using hubrik::protocol::judgeClientVersion;
using hubrik::protocol::parseVersionNumber;
using hubrik::protocol::VersionVerdict;

constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
constexpr auto kMax = std::numeric_limits<std::int32_t>::max();

/// Versions held before the check: what a fresh connection holds, both sides of the oldest
/// supported version, and the extremes.
constexpr std::pair<std::int32_t, std::int32_t> kStarts[] = {
    {0, 0}, {1, 19}, {1, 20}, {2, -1}, {kMin, kMax}, {kMax, kMin}};

/// An optional "-", then one or more decimal digits, and the value fits 32 signed bits.
std::optional<std::int32_t> modelNumber(std::string_view text) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        ++at;
    }
    if (at == text.size()) {
        return std::nullopt;
    }
    std::int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + (text[at] - '0');
        if (magnitude > -static_cast<std::int64_t>(kMin)) {
            return std::nullopt;  // leading zeros are fine, so stop on size, not on length
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > kMax) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

struct Judgement {
    VersionVerdict verdict;
    std::int32_t major;
    std::int32_t minor;

    bool operator==(const Judgement&) const = default;
};

/// Fields are read in order, each only once its closing "~" is seen; the first bad one stops
/// the reading and leaves what was read before it.
Judgement modelJudge(std::string_view info, std::int32_t major, std::int32_t minor) {
    std::int32_t* const targets[] = {&major, &minor};
    std::size_t field = 0;
    std::size_t fieldStart = 0;
    for (std::size_t at = 0; at < info.size() && field < std::size(targets); ++at) {
        if (info[at] != '~') {
            continue;
        }
        const auto number = modelNumber(info.substr(fieldStart, at - fieldStart));
        if (!number) {
            return {VersionVerdict::kMalformed, major, minor};
        }
        *targets[field++] = *number;
        fieldStart = at + 1;
    }
    using hubrik::protocol::kMinClientMajor;
    using hubrik::protocol::kMinClientMinor;
    const bool accepted =
        major > kMinClientMajor || (major == kMinClientMajor && minor >= kMinClientMinor);
    return {accepted ? VersionVerdict::kAccepted : VersionVerdict::kTooOld, major, minor};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto [startMajor, startMinor] = kStarts[data[0] % std::size(kStarts)];
    const std::string_view info(reinterpret_cast<const char*>(data) + 1, size - 1);

    FUZZ_CHECK(parseVersionNumber(info) == modelNumber(info));

    std::int32_t major = startMajor;
    std::int32_t minor = startMinor;
    const VersionVerdict verdict = judgeClientVersion(info, major, minor);
    FUZZ_CHECK((Judgement{verdict, major, minor} == modelJudge(info, startMajor, startMinor)));
    return 0;
}
