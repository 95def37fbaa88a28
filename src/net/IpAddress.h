// File: net/IpAddress.h
// An IP address as a value: four or sixteen bytes, comparable, hashable, printable. An
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address it maps: a client reaching a
// dual-stack listener over IPv4 is the same client as over a plain IPv4 listener, so it is
// counted, grouped, trusted and banned as one.
//
// Example:
//   const auto address = IpAddress::parse("2001:db8::7");   // std::optional<IpAddress>
//   address->text();                                         // "2001:db8::7"
//
// A plain value with no shared state: any thread, as any int.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::net {

class IpAddress {
public:
    enum class Family : std::uint8_t { kIpv4, kIpv6 };

    /// 0.0.0.0.
    IpAddress() noexcept = default;

    [[nodiscard]] static IpAddress ipv4(const std::array<std::uint8_t, 4>& bytes) noexcept;
    /// A mapped address comes out as IPv4.
    [[nodiscard]] static IpAddress ipv6(const std::array<std::uint8_t, 16>& bytes) noexcept;

    /// An address as an operator or a peer writes it: IPv4 as four decimal numbers 0-255
    /// without leading zeros ("010" could be read as octal, so it is refused); IPv6 in any of
    /// the textual forms of the IPv6 addressing architecture ("::" once, a dotted IPv4 tail
    /// allowed), without a zone ("%eth0"). Anything else is none.
    [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text) noexcept;

    [[nodiscard]] Family family() const noexcept { return family_; }
    [[nodiscard]] bool isIpv4() const noexcept { return family_ == Family::kIpv4; }
    /// 32 or 128.
    [[nodiscard]] unsigned bits() const noexcept { return isIpv4() ? 32U : 128U; }

    /// The address in the sixteen-byte form, IPv4 as ::ffff:a.b.c.d; what comparisons,
    /// masks and hashes work on.
    [[nodiscard]] const std::array<std::uint8_t, 16>& mapped() const noexcept { return bytes_; }

    /// The same address with every bit past the first `prefixBits` (counted in this
    /// address's own family, so at most bits()) cleared.
    [[nodiscard]] IpAddress masked(unsigned prefixBits) const noexcept;

    /// Numeric text in the form the kernel prints a peer: "192.0.2.1", "2001:db8::1" (lower
    /// case, the longest run of zero groups shortened). The same text PeerAddress gives.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const IpAddress&, const IpAddress&) noexcept = default;
    friend std::strong_ordering operator<=>(const IpAddress&, const IpAddress&) noexcept = default;

private:
    // Ordering compares the family first, so every IPv4 address sorts before IPv6.
    Family family_ = Family::kIpv4;
    std::array<std::uint8_t, 16> bytes_{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
};

}  // namespace hubrik::net

template <>
struct std::hash<hubrik::net::IpAddress> {
    std::size_t operator()(const hubrik::net::IpAddress& address) const noexcept;
};
