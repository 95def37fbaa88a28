// File: net/Cidr.h
// Networks written as an address and a prefix length ("198.51.100.0/24", "2001:db8::/48"),
// for trusted balancers and bans; and the group an address is counted in, for the
// per-address limits.
//
// A bare address is its own one-host network: "203.0.113.7" is 203.0.113.7/32, and a
// one-host network prints as the bare address. An IPv4-mapped IPv6 network with a prefix of
// at least 96 is the IPv4 network it maps ("::ffff:192.0.2.0/120" is 192.0.2.0/24); any IPv6
// network that covers the mapped range ("::/0", "::fffe:0:0/95") contains those IPv4 addresses.
//
// Host bits set after the prefix ("198.51.100.7/24") are refused rather than masked: in a
// ban or a trust list that is most often a slip for "/32" or for another prefix, and guessing
// either way would trust or ban the wrong hosts. The refusal names the network it would be.
//
// Example:
//   const auto trusted = Cidr::parse("10.0.0.0/8");            // or .error
//   trusted.cidr->contains(*IpAddress::parse("10.1.2.3"));     // true
//   groupOf(*IpAddress::parse("2001:db8:1:2::9"), 64).text();  // "2001:db8:1:2::/64"
//
// Plain values and a list read-only after set-up: any thread, no locks.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/IpAddress.h"

namespace hubrik::net {

class Cidr {
public:
    struct Parsed;

    /// The network of `address` `prefixBits` long (at most address.bits(); longer is cut to
    /// it), host bits cleared.
    Cidr(const IpAddress& address, unsigned prefixBits) noexcept;

    /// "ADDRESS" or "ADDRESS/BITS", BITS in decimal without sign or leading zeros, 0-32 for
    /// IPv4, 0-128 for IPv6. On failure `error` says why in a phrase fit for "invalid
    /// network 'X': <error>".
    [[nodiscard]] static Parsed parse(std::string_view text);

    /// The first address of the network.
    [[nodiscard]] const IpAddress& network() const noexcept { return network_; }
    [[nodiscard]] IpAddress::Family family() const noexcept { return network_.family(); }
    /// In the network's own family: 0-32 for IPv4, 0-128 for IPv6.
    [[nodiscard]] unsigned prefixLength() const noexcept { return prefix_; }
    /// One host: /32 for IPv4, /128 for IPv6.
    [[nodiscard]] bool isHost() const noexcept { return prefix_ == network_.bits(); }

    [[nodiscard]] bool contains(const IpAddress& address) const noexcept;

    /// "198.51.100.0/24", "2001:db8::/48"; a one-host network as the bare address.
    [[nodiscard]] std::string text() const;

    friend bool operator==(const Cidr&, const Cidr&) noexcept = default;

private:
    IpAddress network_;
    unsigned prefix_;
};

struct Cidr::Parsed {
    std::optional<Cidr> cidr;  ///< set on success
    std::string error;         ///< set on failure
};

/// Networks checked together, such as every --trusted-proxy. Filled at start-up, then only
/// read: const members may run on any number of threads at once.
class CidrList {
public:
    void add(const Cidr& cidr) { cidrs_.push_back(cidr); }
    [[nodiscard]] bool empty() const noexcept { return cidrs_.empty(); }
    [[nodiscard]] const std::vector<Cidr>& cidrs() const noexcept { return cidrs_; }
    /// Whether any network holds `address`. A linear walk: lists here are a few entries.
    [[nodiscard]] bool contains(const IpAddress& address) const noexcept;

private:
    std::vector<Cidr> cidrs_;
};

/// The default of the IPv6 grouping prefix: a /64 is what one subscriber is usually given.
inline constexpr unsigned kDefaultIpv6GroupBits = 64;

/// The group `address` is counted in: an IPv4 address (a mapped one included) is its own
/// group; an IPv6 address is its network of `ipv6PrefixBits` (0-128; 128 keeps each address
/// apart), since one subscriber may use any address of its prefix. The group's text() is the
/// key and the name for console and event log.
[[nodiscard]] Cidr groupOf(const IpAddress& address, unsigned ipv6PrefixBits) noexcept;

}  // namespace hubrik::net

template <>
struct std::hash<hubrik::net::Cidr> {
    std::size_t operator()(const hubrik::net::Cidr& cidr) const noexcept {
        return std::hash<hubrik::net::IpAddress>{}(cidr.network()) * 131U + cidr.prefixLength();
    }
};
