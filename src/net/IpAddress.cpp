#include "net/IpAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace hubrik::net {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isMapped(const std::array<std::uint8_t, 16>& bytes) noexcept {
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

/// Four decimal numbers 0-255 with one dot between them, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseDottedQuad(std::string_view text) noexcept {
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t part = 0; part < bytes.size(); ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text.front() == '0')) {
            return std::nullopt;
        }
        bytes[part] = static_cast<std::uint8_t>(value);
        text.remove_prefix(digits);
    }
    if (!text.empty()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

IpAddress IpAddress::ipv4(const std::array<std::uint8_t, 4>& bytes) noexcept {
    IpAddress address;
    std::copy(bytes.begin(), bytes.end(), address.bytes_.begin() + 12);
    return address;
}

IpAddress IpAddress::ipv6(const std::array<std::uint8_t, 16>& bytes) noexcept {
    IpAddress address;
    address.bytes_ = bytes;
    address.family_ = isMapped(bytes) ? Family::kIpv4 : Family::kIpv6;
    return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) noexcept {
    if (text.find(':') == std::string_view::npos) {
        const auto bytes = parseDottedQuad(text);
        if (!bytes) {
            return std::nullopt;
        }
        return ipv4(*bytes);
    }
    // inet_pton wants a terminated string; the longest IPv6 text is 45 characters.
    std::array<char, INET6_ADDRSTRLEN> terminated{};
    if (text.size() >= terminated.size() || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::copy(text.begin(), text.end(), terminated.begin());
    in6_addr binary{};
    if (::inet_pton(AF_INET6, terminated.data(), &binary) != 1) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &binary, bytes.size());
    return ipv6(bytes);
}

IpAddress IpAddress::masked(unsigned prefixBits) const noexcept {
    IpAddress out = *this;
    // Count in the sixteen-byte form: an IPv4 prefix starts after the 96 bits of ::ffff:.
    unsigned keep = std::min(prefixBits, bits()) + (isIpv4() ? 96U : 0U);
    for (auto& byte : out.bytes_) {
        if (keep >= 8) {
            keep -= 8;
            continue;
        }
        byte = static_cast<std::uint8_t>(byte & (0xFF00U >> keep));
        keep = 0;
    }
    return out;
}

std::string IpAddress::text() const {
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (isIpv4()) {
        (void)::inet_ntop(AF_INET, bytes_.data() + 12, out.data(), out.size());
    } else {
        (void)::inet_ntop(AF_INET6, bytes_.data(), out.data(), out.size());
    }
    return out.data();
}

}  // namespace hubrik::net

std::size_t std::hash<hubrik::net::IpAddress>::operator()(
    const hubrik::net::IpAddress& address) const noexcept {
    // FNV-1a over the sixteen bytes: the family is implied by them (mapped or not).
    std::uint64_t value = 14695981039346656037ULL;
    for (const std::uint8_t byte : address.mapped()) {
        value = (value ^ byte) * 1099511628211ULL;
    }
    return static_cast<std::size_t>(value);
}
