/*
 * Writes the lines a bench client sends and picks out the ones it must react to. A name made by
 * clientName goes out in helloLine, comes back to other clients through parseArrival, and
 * clientIndexOf turns it into the index again. The parsers return views instead of copies, so the
 * received line must outlive their results.
 */
#include "bench/Handshake.h"

#include <charconv>

#include "protocol/Line.h"
#include "protocol/Messages.h"

namespace hubrik::bench {

namespace protocol = hubrik::protocol;

namespace {

// The oldest client version the server keeps, so the handshake is never refused for age.
constexpr std::string_view kClientVersion = "1~20~";

}  // namespace

std::string clientName(std::string_view runTag, std::uint32_t index) {
    return std::string(runTag) + "-" + std::to_string(index);
}

std::optional<std::uint32_t> clientIndexOf(std::string_view name, std::string_view runTag) noexcept {
    // The size test demands at least one character after the dash and keeps the index below in
    // range. With the tag "r7", "r7-12" passes and "r7-" does not.
    if (name.size() <= runTag.size() + 1 || !name.starts_with(runTag) ||
        name[runTag.size()] != '-') {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(runTag.size() + 1);
    std::uint32_t index = 0;
    const auto [stop, failure] =
        std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Both tests are needed: failure catches text without a leading digit and numbers beyond 32
    // bits, stop catches trailing characters as in "r7-12x".
    if (failure != std::errc{} || stop != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return index;
}

std::string helloLine(std::string_view name) {
    std::string info(kClientVersion);
    info.append(name);
    return protocol::buildLine(protocol::kClientConnect, protocol::kEveryoneId, info);
}

std::string goodbyeLine() {
    return protocol::buildLine(protocol::kClientDisconnect, protocol::kEveryoneId,
                               protocol::kFarewellBody);
}

std::optional<Arrival> parseArrival(std::string_view line) noexcept {
    const protocol::SplitLine split = protocol::splitLine(line);
    if (split.msgType != protocol::kClientConnect || !split.toCID ||
        !split.buffer.starts_with(protocol::kArrivalBodyPrefix)) {
        return std::nullopt;
    }
    // The name is whatever follows the last separator, so the number of fields before it does not
    // matter, but a name must not contain the separator itself.
    const auto lastSeparator = split.buffer.rfind(protocol::kFieldSeparator);
    return Arrival{*split.toCID, split.buffer.substr(lastSeparator + 1)};
}

bool isClientList(std::string_view line) noexcept {
    return protocol::splitLine(line).msgType == protocol::kClientList;
}

bool isServerNotice(std::string_view line) noexcept {
    const protocol::SplitLine split = protocol::splitLine(line);
    // A line without an id compares unequal here and is no notice.
    return split.msgType == protocol::kServerMessage && split.toCID == protocol::kEveryoneId;
}

std::optional<std::string_view> benchPayload(std::string_view line) noexcept {
    const protocol::SplitLine split = protocol::splitLine(line);
    if (split.msgType != kBenchType || !split.toCID) {
        return std::nullopt;
    }
    return split.buffer;
}

}  // namespace hubrik::bench
