// File: fuzz/proxy_header_fuzz.cpp
// The header a trusted balancer sends before a client's bytes.
//
// The whole input is the first bytes of a connection.
//
// Properties: the verdict on the whole input is the one a reader reaches fed the same bytes
// in pieces; a header is never longer than its bound or than the input, and waiting for more
// stops once the bound is there; a verdict never changes as more bytes arrive (the header
// alone parses the same, and so does the header followed by other bytes); every header one
// byte short of complete still needs more; a malformed verdict says why; a source address
// prints as text that parses back to it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "net/ProxyHeader.h"

namespace {

using hubrik::net::IpAddress;
using hubrik::net::kMaxProxyHeaderBytes;
using hubrik::net::kMaxProxyV1Bytes;
using hubrik::net::parseProxyHeader;
using hubrik::net::ProxyHeaderReader;
using hubrik::net::ProxyHeaderResult;

bool sameVerdict(const ProxyHeaderResult& a, const ProxyHeaderResult& b) {
    return a.status == b.status && a.version == b.version && a.headerBytes == b.headerBytes &&
           a.source == b.source && a.sourcePort == b.sourcePort && a.reason == b.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const ProxyHeaderResult whole = parseProxyHeader(received);

    if (whole.needMore()) {
        FUZZ_CHECK(size < kMaxProxyHeaderBytes);
    }
    if (whole.malformed()) {
        FUZZ_CHECK(!whole.reason.empty());
        FUZZ_CHECK(!whole.source);
        // More bytes cannot mend it.
        FUZZ_CHECK(sameVerdict(parseProxyHeader(std::string(received) + "\r\n"), whole));
    }
    if (whole.parsed()) {
        FUZZ_CHECK(whole.version == 1 || whole.version == 2);
        FUZZ_CHECK(whole.headerBytes > 0 && whole.headerBytes <= size);
        FUZZ_CHECK(whole.headerBytes <= (whole.version == 1 ? kMaxProxyV1Bytes : kMaxProxyHeaderBytes));
        FUZZ_CHECK(whole.reason.empty());
        const std::string_view header = received.substr(0, whole.headerBytes);
        FUZZ_CHECK(sameVerdict(parseProxyHeader(header), whole));
        FUZZ_CHECK(sameVerdict(parseProxyHeader(std::string(header) + "PROXY x"), whole));
        FUZZ_CHECK(parseProxyHeader(header.substr(0, header.size() - 1)).needMore());
        FUZZ_CHECK(parseProxyHeader(header.substr(0, header.size() / 2)).needMore());
        if (whole.source) {
            FUZZ_CHECK(IpAddress::parse(whole.source->text()) == whole.source);
        } else {
            FUZZ_CHECK(whole.sourcePort == 0);
        }
    }

    // Fed in pieces whose size the input picks, the reader agrees, and what it says it used
    // adds up to the header.
    const std::size_t piece = 1 + size % 13;
    ProxyHeaderReader reader;
    ProxyHeaderResult fed;
    std::size_t used = 0;
    for (std::size_t at = 0; at < size && fed.needMore(); at += piece) {
        fed = reader.feed(received.substr(at, piece));
        used += reader.bytesUsedFromLastFeed();
    }
    FUZZ_CHECK(sameVerdict(fed, whole));
    if (whole.parsed()) {
        FUZZ_CHECK(used == whole.headerBytes);
    }
    return 0;
}
