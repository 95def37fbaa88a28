// File: net/ProxyHeader.h
// The header a load balancer puts in front of a connection it forwards, saying whose
// connection it is: the PROXY protocol, in its text form (version 1, one line) and its binary
// form (version 2). Only a connection from a trusted balancer may carry one; for it the header
// is mandatory, and anything that is not a well-formed header ends the connection.
//
// What is accepted:
// - v1: "PROXY TCP4 SRC DST SPORT DPORT\r\n" or the same with TCP6, single spaces, at most
//   107 bytes with the CRLF. IPv4 addresses are four decimal numbers 0-255 without leading
//   zeros; IPv6 addresses are hex groups and colons (one "::" at most, no dotted tail);
//   ports are 0-65535 in decimal without leading zeros. "PROXY UNKNOWN" followed by
//   anything up to the CRLF means the balancer does not know the source.
// - v2: the 12-byte signature, version 2, command LOCAL (the balancer's own connection, such
//   as a health check) or PROXY, then for PROXY TCP over IPv4 or IPv6 and its addresses, or
//   the unspecified family (the source is unknown, as v1 UNKNOWN). What follows the
//   addresses within the announced length (TLVs) is skipped unread. The announced length is
//   at most kMaxProxyV2PayloadBytes.
// "Unknown" and LOCAL give no source: the connection keeps the balancer's own address.
//
// The parser decides as early as the bytes allow: a first byte that cannot start a header is
// malformed at once, without waiting for more.
//
// Two ways in, one result:
// - parseProxyHeader() looks at the bytes received so far from the start of the connection
//   (for instance what recv(MSG_PEEK) shows) and says how long the header is; the caller then
//   consumes exactly that many bytes.
// - ProxyHeaderReader is fed whatever each read returns and keeps the header's bytes itself
//   (at most kMaxProxyHeaderBytes); the result says how many bytes of the last feed belong to
//   the header, so the rest of that read (the client's first line, maybe) stays with the caller.
//
// Threads: parseProxyHeader() is a pure function, any thread. A ProxyHeaderReader belongs to
// the one thread reading its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/IpAddress.h"

namespace hubrik::net {

/// The longest v1 header, CRLF included.
inline constexpr std::size_t kMaxProxyV1Bytes = 107;
/// The bytes a v2 header may announce after its fixed 16: room for the addresses and the
/// TLVs balancers send (authority, unique id, TLS details) many times over, while a header
/// still costs a connection next to nothing to hold.
inline constexpr std::size_t kMaxProxyV2PayloadBytes = 2048;
/// The longest header of either version.
inline constexpr std::size_t kMaxProxyHeaderBytes = 16 + kMaxProxyV2PayloadBytes;

struct ProxyHeaderResult {
    enum class Status : std::uint8_t { kNeedMore, kParsed, kMalformed };

    Status status = Status::kNeedMore;
    int version = 0;                      ///< 1 or 2 once parsed
    std::size_t headerBytes = 0;          ///< the header's length once parsed
    std::optional<IpAddress> source;      ///< the client; none for LOCAL and unknown
    std::uint16_t sourcePort = 0;         ///< meaningful with source
    std::string_view reason;              ///< why, when malformed: static text

    [[nodiscard]] bool needMore() const noexcept { return status == Status::kNeedMore; }
    [[nodiscard]] bool parsed() const noexcept { return status == Status::kParsed; }
    [[nodiscard]] bool malformed() const noexcept { return status == Status::kMalformed; }
};

/// Parses the header at the start of `received`, the connection's first bytes. Need-more
/// only while `received` is a proper prefix of a header that could still be well-formed, so
/// never once kMaxProxyHeaderBytes are there. Bytes after the header are not looked at.
[[nodiscard]] ProxyHeaderResult parseProxyHeader(std::string_view received) noexcept;

class ProxyHeaderReader {
public:
    /// Takes the next bytes read from the connection. Once the result is parsed,
    /// bytesUsedFromLastFeed() of `bytes` were the header's end and the rest is the client's.
    /// Once it is parsed or malformed, later feeds return the same result and use nothing.
    ProxyHeaderResult feed(std::string_view bytes);

    [[nodiscard]] std::size_t bytesUsedFromLastFeed() const noexcept { return usedFromLast_; }

private:
    std::string held_;  ///< the header's bytes so far, at most kMaxProxyHeaderBytes
    ProxyHeaderResult result_;
    std::size_t usedFromLast_ = 0;
};

}  // namespace hubrik::net
