#include "net/ProxyHeader.h"

#include <algorithm>
#include <array>

#include "platform/Memory.h"
#include "protocol/Decimal.h"

namespace hubrik::net {

namespace {

using Status = ProxyHeaderResult::Status;

constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::string_view kV1Start{"PROXY "};
constexpr std::size_t kV2FixedBytes = 16;
constexpr std::size_t kV2Ipv4Bytes = 12;   // two addresses of 4 bytes, two ports
constexpr std::size_t kV2Ipv6Bytes = 36;   // two addresses of 16 bytes, two ports

constexpr std::uint8_t kV2CommandLocal = 0x20;
constexpr std::uint8_t kV2CommandProxy = 0x21;
constexpr std::uint8_t kV2Unspecified = 0x00;
constexpr std::uint8_t kV2TcpIpv4 = 0x11;
constexpr std::uint8_t kV2TcpIpv6 = 0x21;

ProxyHeaderResult needMore() noexcept { return {}; }

ProxyHeaderResult malformed(std::string_view reason) noexcept {
    ProxyHeaderResult result;
    result.status = Status::kMalformed;
    result.reason = reason;
    return result;
}

ProxyHeaderResult parsed(int version, std::size_t headerBytes) noexcept {
    ProxyHeaderResult result;
    result.status = Status::kParsed;
    result.version = version;
    result.headerBytes = headerBytes;
    return result;
}

std::uint8_t byteAt(std::string_view bytes, std::size_t at) noexcept {
    return static_cast<std::uint8_t>(bytes[at]);
}

std::uint16_t u16At(std::string_view bytes, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(byteAt(bytes, at) << 8 | byteAt(bytes, at + 1));
}

template <std::size_t N>
std::array<std::uint8_t, N> bytesAt(std::string_view bytes, std::size_t at) noexcept {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = byteAt(bytes, at + i);
    }
    return out;
}

ProxyHeaderResult parseV2(std::string_view received) noexcept {
    // Each fixed byte is judged as soon as it has arrived.
    if (received.size() > 12) {
        const std::uint8_t command = byteAt(received, 12);
        if (command != kV2CommandLocal && command != kV2CommandProxy) {
            return malformed((command >> 4) != 2 ? "v2 header of another version"
                                                 : "v2 header with an unknown command");
        }
    }
    const bool local = received.size() > 12 && byteAt(received, 12) == kV2CommandLocal;
    if (received.size() > 13 && !local) {
        const std::uint8_t family = byteAt(received, 13);
        if (family != kV2Unspecified && family != kV2TcpIpv4 && family != kV2TcpIpv6) {
            return malformed("v2 header for something other than TCP over IPv4 or IPv6");
        }
    }
    if (received.size() < kV2FixedBytes) {
        return needMore();
    }
    const std::size_t length = u16At(received, 14);
    if (length > kMaxProxyV2PayloadBytes) {
        return malformed("v2 header longer than the bound");
    }
    const std::uint8_t family = byteAt(received, 13);
    if (!local && ((family == kV2TcpIpv4 && length < kV2Ipv4Bytes) ||
                   (family == kV2TcpIpv6 && length < kV2Ipv6Bytes))) {
        return malformed("v2 header too short for its addresses");
    }
    if (received.size() < kV2FixedBytes + length) {
        return needMore();
    }
    ProxyHeaderResult result = parsed(2, kV2FixedBytes + length);
    if (local || family == kV2Unspecified) {
        return result;
    }
    if (family == kV2TcpIpv4) {
        result.source = IpAddress::ipv4(bytesAt<4>(received, kV2FixedBytes));
        result.sourcePort = u16At(received, kV2FixedBytes + 8);
    } else {
        result.source = IpAddress::ipv6(bytesAt<16>(received, kV2FixedBytes));
        result.sourcePort = u16At(received, kV2FixedBytes + 32);
    }
    return result;
}

std::optional<IpAddress> parseV1Address(std::string_view text, bool ipv6) noexcept {
    if (ipv6) {
        // Hex groups and colons only: the line's form has no dotted tail.
        const bool plain = text.find_first_not_of("0123456789abcdefABCDEF:") == std::string_view::npos;
        if (!plain || text.find(':') == std::string_view::npos) {
            return std::nullopt;
        }
    } else if (text.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    return IpAddress::parse(text);
}

std::optional<std::uint16_t> parseV1Port(std::string_view text) noexcept {
    if (text.size() > 1 && text.front() == '0') {
        return std::nullopt;
    }
    const auto port = protocol::parseDecimal(text, 0, 65535);
    if (!port) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*port);
}

/// The next field up to a single space, or up to the end for the last one.
std::optional<std::string_view> nextField(std::string_view& line, bool last) noexcept {
    const std::size_t space = line.find(' ');
    if (last != (space == std::string_view::npos)) {
        return std::nullopt;
    }
    const std::string_view field = line.substr(0, space);
    line.remove_prefix(last ? line.size() : space + 1);
    if (field.empty()) {
        return std::nullopt;
    }
    return field;
}

ProxyHeaderResult parseV1(std::string_view received) noexcept {
    const std::string_view window = received.substr(0, kMaxProxyV1Bytes);
    const std::size_t end = window.find_first_of("\r\n");
    if (end == std::string_view::npos) {
        return window.size() < kMaxProxyV1Bytes
                   ? needMore()
                   : malformed("v1 header without CRLF within 107 bytes");
    }
    if (window[end] == '\n') {
        return malformed("v1 header ends in LF without CR");
    }
    if (end + 1 == window.size()) {
        return window.size() < kMaxProxyV1Bytes
                   ? needMore()
                   : malformed("v1 header without CRLF within 107 bytes");
    }
    if (window[end + 1] != '\n') {
        return malformed("v1 header with CR not followed by LF");
    }
    std::string_view line = window.substr(kV1Start.size(), end - kV1Start.size());
    ProxyHeaderResult result = parsed(1, end + 2);

    constexpr std::string_view kUnknown{"UNKNOWN"};
    if (line.substr(0, kUnknown.size()) == kUnknown &&
        (line.size() == kUnknown.size() || line[kUnknown.size()] == ' ')) {
        return result;  // whatever follows is the balancer's business
    }
    const std::string_view protocol = line.substr(0, line.find(' '));
    if (protocol != "TCP4" && protocol != "TCP6") {
        return malformed("v1 header for something other than TCP4, TCP6 or UNKNOWN");
    }
    const bool ipv6 = protocol == "TCP6";
    line.remove_prefix(protocol.size());
    if (line.empty()) {
        return malformed("v1 header without its five fields");
    }
    line.remove_prefix(1);
    const auto source = nextField(line, false);
    const auto destination = nextField(line, false);
    const auto sourcePort = nextField(line, false);
    const auto destinationPort = nextField(line, true);
    if (!source || !destination || !sourcePort || !destinationPort) {
        return malformed("v1 header without its five fields");
    }
    result.source = parseV1Address(*source, ipv6);
    const auto target = parseV1Address(*destination, ipv6);
    if (!result.source || !target) {
        return malformed("v1 header with a malformed address");
    }
    const auto port = parseV1Port(*sourcePort);
    if (!port || !parseV1Port(*destinationPort)) {
        return malformed("v1 header with a malformed port");
    }
    result.sourcePort = *port;
    return result;
}

}  // namespace

ProxyHeaderResult parseProxyHeader(std::string_view received) noexcept {
    if (received.empty()) {
        return needMore();
    }
    const std::size_t seen = std::min(received.size(), kV2Signature.size());
    if (received.substr(0, seen) == kV2Signature.substr(0, seen)) {
        return parseV2(received);
    }
    const std::size_t seenV1 = std::min(received.size(), kV1Start.size());
    if (received.substr(0, seenV1) == kV1Start.substr(0, seenV1)) {
        return seenV1 < kV1Start.size() ? needMore() : parseV1(received);
    }
    return malformed("not a PROXY header");
}

ProxyHeaderResult ProxyHeaderReader::feed(std::string_view bytes) {
    usedFromLast_ = 0;
    if (!result_.needMore()) {
        return result_;
    }
    const std::size_t before = held_.size();
    const std::size_t take = std::min(bytes.size(), kMaxProxyHeaderBytes - before);
    held_.append(bytes.substr(0, take));
    result_ = parseProxyHeader(held_);
    if (result_.needMore()) {
        usedFromLast_ = take;
        return result_;
    }
    usedFromLast_ = result_.parsed() ? result_.headerBytes - before : take;
    platform::letGo(held_);
    return result_;
}

}  // namespace hubrik::net
