/*
 * Parses, normalises and matches address ranges written as an address with an optional prefix
 * length. A Cidr keeps its network already masked, so matching means masking the candidate to the
 * same length and comparing. The constructor clears host bits silently, which groupOf relies on,
 * while parse builds the Cidr first and then refuses text whose address the masking changed. IPv4
 * addresses written in IPv6 form are brought to IPv4 prefix lengths in parse, and contains
 * compares across the families in the 16-byte mapped form.
 */
#include "net/Cidr.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "protocol/Decimal.h"

namespace hubrik::net {

namespace {

/// `bytes` with every bit past the first `prefixBits` cleared.
std::array<std::uint8_t, 16> maskBytes(std::array<std::uint8_t, 16> bytes,
                                       unsigned prefixBits) noexcept {
    for (auto& byte : bytes) {
        if (prefixBits >= 8) {
            prefixBits -= 8;
            continue;
        }
        // Only the low eight bits of the shifted mask count. For a prefix of 20, two bytes pass
        // whole and 4 bits remain: 0xFF00 >> 4 is 0x0FF0, which keeps the third byte's upper half.
        // With 0 left, the mask's low byte is zero and clears each later byte.
        byte = static_cast<std::uint8_t>(byte & (0xFF00U >> prefixBits));
        prefixBits = 0;
    }
    return bytes;
}

}  // namespace

// A prefix longer than the family allows is stored as the full length, so prefix_ stays within the
// address's bits.
Cidr::Cidr(const IpAddress& address, unsigned prefixBits) noexcept
    : network_(address.masked(prefixBits)), prefix_(std::min(prefixBits, address.bits())) {}

Cidr::Parsed Cidr::parse(std::string_view text) {
    const std::size_t slash = text.find('/');
    const auto address = IpAddress::parse(text.substr(0, slash));
    if (!address) {
        return {std::nullopt, "not an IPv4 or IPv6 address"};
    }
    // Without a slash the text means one single address, so the prefix covers all its bits.
    if (slash == std::string_view::npos) {
        return {Cidr(*address, address->bits()), {}};
    }
    const std::string_view bits = text.substr(slash + 1);
    // The prefix is written for the family as typed: a mapped address counts 128 bits.
    const bool typedAsIpv6 = text.substr(0, slash).find(':') != std::string_view::npos;
    const unsigned typedBits = typedAsIpv6 ? 128U : 32U;
    const auto prefix = protocol::parseDecimal(bits, 0, typedBits);
    // A leading zero is refused, so "08" is an error while a lone "0" is accepted.
    if (!prefix || (bits.size() > 1 && bits.front() == '0')) {
        return {std::nullopt, "the prefix length must be a number from 0 to " +
                                  std::to_string(typedBits)};
    }
    unsigned length = static_cast<unsigned>(*prefix);
    if (typedAsIpv6 && address->isIpv4()) {
        if (length < 96) {
            // Wider than the mapped range: the ::ffff bits themselves lie past the prefix.
            const IpAddress network = IpAddress::ipv6(maskBytes(address->mapped(), length));
            return {std::nullopt, "host bits are set after the prefix (the network is " +
                                      network.text() + '/' + std::to_string(length) + ")"};
        }
        length -= 96;
    }
    const Cidr cidr(*address, length);
    if (cidr.network() != *address) {
        return {std::nullopt, "host bits are set after the prefix (the network is " +
                                  cidr.text() + ")"};
    }
    return {cidr, {}};
}

bool Cidr::contains(const IpAddress& address) const noexcept {
    if (family() == address.family()) {
        return address.masked(prefix_) == network_;
    }
    // Only an IPv6 network that reaches into ::ffff:0:0/96 can hold an IPv4 address.
    if (family() == IpAddress::Family::kIpv6 && prefix_ < 96) {
        // Both sides are compared as 16 bytes, so ::/0 holds every IPv4 address: with no prefix
        // bits, everything is masked to zero.
        return maskBytes(address.mapped(), prefix_) == network_.mapped();
    }
    return false;
}

std::string Cidr::text() const {
    // A single address is written without its prefix, a form parse reads back as the full length.
    if (isHost()) {
        return network_.text();
    }
    return network_.text() + '/' + std::to_string(prefix_);
}

bool CidrList::contains(const IpAddress& address) const noexcept {
    // Ranges are tried in order up to the first match; an empty list contains nothing.
    return std::any_of(cidrs_.begin(), cidrs_.end(),
                       [&](const Cidr& cidr) { return cidr.contains(address); });
}

Cidr groupOf(const IpAddress& address, unsigned ipv6PrefixBits) noexcept {
    // An IPv4 address forms a group of its own. With 64 prefix bits, 2001:db8::1 and 2001:db8::2
    // both give 2001:db8::/64 and so count as one.
    return Cidr(address, address.isIpv4() ? address.bits() : ipv6PrefixBits);
}

}  // namespace hubrik::net
