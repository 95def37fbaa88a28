/*
 * Checks the parsing of PROXY protocol headers, the text form (v1) and the binary form (v2), which
 * stand before a client's own bytes. One table of good headers feeds two tests, parseProxyHeader
 * on whole input and ProxyHeaderReader on pieces; a table of bad ones goes through both and must
 * give the same reason. Each step ends as parsed, needMore or malformed. The byte counts say where
 * the header ends, so that the client's first line comes out untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/ProxyHeader.h"

namespace hubrik::net {
namespace {

// The length is passed because the fifth byte is NUL; built from the pointer alone, the string
// would end after four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

/// A v2 header: signature, command byte, family byte, the announced length and `body`.
std::string v2(std::uint8_t command, std::uint8_t family, const std::string& body,
               int announced = -1) {
    // A negative `announced` stands for the real body size. Any other value goes into the length
    // field without changing the body, so a test can announce 60000 bytes and send none. The cast
    // keeps 16 bits, so 65535 is the largest usable value.
    const auto length = static_cast<std::uint16_t>(announced < 0 ? body.size() : static_cast<std::size_t>(announced));
    std::string header = kSignature;
    header.push_back(static_cast<char>(command));
    header.push_back(static_cast<char>(family));
    // Network byte order, high byte first: 60000 is written as 0xEA 0x60.
    header.push_back(static_cast<char>(length >> 8));
    header.push_back(static_cast<char>(length & 0xFF));
    return header + body;
}

// Taking ints lets callers list values such as 0xD4 without a narrowing error. The cast keeps only
// the low byte, so values belong in 0 to 255.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int value : values) {
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// Source address, destination address, source port, destination port, 12 bytes in all. 0xD4 0x31
// is 212 * 256 + 49 = 54321, and 0x0F 0xA0 is 4000.
const std::string kIpv4Body = bytes({192, 0, 2, 7, 198, 51, 100, 1, 0xD4, 0x31, 0x0F, 0xA0});
// The same order with 16-byte addresses, 36 bytes in all; the ports are 80 (0x0050) and 4000.
const std::string kIpv6Body =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9,     // source
           0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,     // destination
           0x00, 0x50, 0x0F, 0xA0});
/// Two TLVs: an authority and a unique id.
const std::string kTlvs = std::string("\x02\x00\x0bhost.example", 14) + bytes({0x05, 0x00, 0x02, 7, 7});

struct Good {
    const char* name;
    std::string header;
    int version;
    const char* source;  ///< nullptr: no source (LOCAL, unknown)
    // Compared only when `source` is set; the 0 in the other rows is not checked.
    std::uint16_t port;
};

std::vector<Good> goodHeaders() {
    return {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 54321 4000\r\n", 1, "192.0.2.7", 54321},
        {"v1 TCP6", "PROXY TCP6 2001:db8::9 2001:DB8::1 80 4000\r\n", 1, "2001:db8::9", 80},
        {"v1 TCP6 full form", "PROXY TCP6 2001:0db8:0000:0000:0000:0000:0000:0009 ::1 0 65535\r\n",
         1, "2001:db8::9", 0},
        {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:c000:207 ::1 1 2\r\n", 1, "192.0.2.7", 1},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, nullptr, 0},
        {"v1 UNKNOWN with anything after", "PROXY UNKNOWN ffff::1 zz 99999 x\r\n", 1, nullptr, 0},
        {"v1 longest", "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n", 1, nullptr, 0},
        {"v2 IPv4", v2(0x21, 0x11, kIpv4Body), 2, "192.0.2.7", 54321},
        {"v2 IPv6", v2(0x21, 0x21, kIpv6Body), 2, "2001:db8::9", 80},
        {"v2 IPv4 with TLVs", v2(0x21, 0x11, kIpv4Body + kTlvs), 2, "192.0.2.7", 54321},
        {"v2 IPv6 with TLVs", v2(0x21, 0x21, kIpv6Body + kTlvs), 2, "2001:db8::9", 80},
        {"v2 LOCAL", v2(0x20, 0x00, ""), 2, nullptr, 0},
        {"v2 LOCAL ignores its family", v2(0x20, 0x31, std::string(216, 'x')), 2, nullptr, 0},
        {"v2 unspecified family", v2(0x21, 0x00, kTlvs), 2, nullptr, 0},
        {"v2 at the bound", v2(0x21, 0x11, kIpv4Body + std::string(kMaxProxyV2PayloadBytes - 12, '\0')),
         2, "192.0.2.7", 54321},
    };
}

TEST(ProxyHeaderTest, GoodHeadersGiveTheSourceAndLeaveWhatFollows) {
    const std::string clientLine = "CC2~~player\n";
    for (const Good& good : goodHeaders()) {
        SCOPED_TRACE(good.name);
        const std::string received = good.header + clientLine;
        const auto result = parseProxyHeader(received);
        ASSERT_TRUE(result.parsed()) << result.reason;
        EXPECT_EQ(result.version, good.version);
        // The client's line is in the buffer too, so a parser that counted all it was given would
        // fail here.
        EXPECT_EQ(result.headerBytes, good.header.size());
        // This must be an ASSERT: the lines below dereference the source, which has to exist by
        // then.
        ASSERT_EQ(result.source.has_value(), good.source != nullptr);
        if (good.source != nullptr) {
            EXPECT_EQ(result.source->text(), good.source);
            EXPECT_EQ(result.sourcePort, good.port);
        }
        // The header alone is enough, and any shorter prefix needs more.
        EXPECT_TRUE(parseProxyHeader(good.header).parsed());
        // Size 0 is included, so empty input asks for more and is not refused. The loop ends one
        // byte short of the full header.
        for (std::size_t size = 0; size < good.header.size(); ++size) {
            ASSERT_TRUE(parseProxyHeader(std::string_view(good.header).substr(0, size)).needMore())
                << size;
        }
    }
}

TEST(ProxyHeaderTest, TheReaderFedByteByByteOrInOneReadKeepsTheClientsBytes) {
    const std::string clientLine = "CC2~~player\n";
    for (const Good& good : goodHeaders()) {
        SCOPED_TRACE(good.name);
        ProxyHeaderReader byteByByte;
        ProxyHeaderResult result;
        for (std::size_t i = 0; i < good.header.size(); ++i) {
            // Checked before each feed. At i = 0 it tests a default-constructed result, which must
            // already say needMore; at the last byte it proves that the reader did not finish
            // early.
            ASSERT_TRUE(result.needMore()) << i;
            result = byteByByte.feed(std::string_view(good.header).substr(i, 1));
            EXPECT_EQ(byteByByte.bytesUsedFromLastFeed(), 1U);
        }
        ASSERT_TRUE(result.parsed()) << result.reason;
        // Counted over all feeds, although the last one brought a single byte.
        EXPECT_EQ(result.headerBytes, good.header.size());
        // Done: what comes later is the client's.
        EXPECT_TRUE(byteByByte.feed(clientLine).parsed());
        // A finished reader still answers parsed but takes nothing, so the caller can pass the
        // whole read on.
        EXPECT_EQ(byteByByte.bytesUsedFromLastFeed(), 0U);

        // The header's last part and the client's first line in one read.
        ProxyHeaderReader split;
        // "PROXY UNKNOWN\r\n" has 15 bytes, so the first feed gets 7 and the second the other 8
        // plus the client's line. The reader must then report 8 bytes used, not 15, or the cut
        // below would eat into that line.
        const std::size_t cut = good.header.size() / 2;
        EXPECT_TRUE(split.feed(good.header.substr(0, cut)).needMore());
        const std::string rest = good.header.substr(cut) + clientLine;
        const auto last = split.feed(rest);
        ASSERT_TRUE(last.parsed()) << last.reason;
        EXPECT_EQ(rest.substr(split.bytesUsedFromLastFeed()), clientLine);
        if (good.source != nullptr) {
            EXPECT_EQ(last.source->text(), good.source);
        }
    }
}

TEST(ProxyHeaderTest, BadHeadersAreMalformedAsSoonAsTheBytesShowIt) {
    struct Bad {
        const char* name;
        std::string received;
        const char* reasonHas;  ///< the check that must be the one to refuse it
    };
    // The words up to the second space take 14 bytes, so the filler brings the line to exactly
    // kMaxProxyV1Bytes without a CR. One byte fewer could still be waiting for its end.
    std::string noCrlf = "PROXY UNKNOWN " + std::string(kMaxProxyV1Bytes - 14, 'x');
    // One filler byte fewer makes room for the CR as the last byte allowed; its LF could only come
    // past the bound.
    std::string crAtTheBound = "PROXY UNKNOWN " + std::string(kMaxProxyV1Bytes - 15, 'x') + "\r";
    const Bad cases[] = {
        {"a client line, no header", "CC2~~player\n", "not a PROXY"},
        {"first byte alone", "G", "not a PROXY"},
        {"almost PROXY", "PROXZ", "not a PROXY"},
        {"lower case", "proxy TCP4 1.2.3.4 1.2.3.4 1 2\r\n", "not a PROXY"},
        {"v1 without CRLF in 107 bytes", noCrlf, "CRLF"},
        {"v1 CR as the 107th byte", crAtTheBound, "CRLF"},
        {"v1 LF alone", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\n", "without CR"},
        {"v1 CR then not LF", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\rx", "not followed"},
        {"v1 other protocol", "PROXY UDP4 192.0.2.7 198.51.100.1 1 2\r\n", "other than"},
        {"v1 UNKNOWNX", "PROXY UNKNOWNX\r\n", "other than"},
        {"v1 protocol alone", "PROXY TCP4\r\n", "five fields"},
        {"v1 four fields", "PROXY TCP4 192.0.2.7 198.51.100.1 1\r\n", "five fields"},
        {"v1 six fields", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n", "five fields"},
        {"v1 two spaces", "PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n", "five fields"},
        {"v1 trailing space", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2 \r\n", "five fields"},
        {"v1 tab", "PROXY TCP4\t192.0.2.7 198.51.100.1 1 2\r\n", "other than"},
        {"v1 leading zero in address", "PROXY TCP4 192.0.2.07 198.51.100.1 1 2\r\n", "address"},
        {"v1 octet over 255", "PROXY TCP4 192.0.2.256 198.51.100.1 1 2\r\n", "address"},
        {"v1 bad destination", "PROXY TCP4 192.0.2.7 198.51.100 1 2\r\n", "address"},
        {"v1 IPv6 under TCP4", "PROXY TCP4 2001:db8::1 198.51.100.1 1 2\r\n", "address"},
        {"v1 IPv4 under TCP6", "PROXY TCP6 192.0.2.7 ::1 1 2\r\n", "address"},
        {"v1 dotted tail under TCP6", "PROXY TCP6 ::ffff:192.0.2.7 ::1 1 2\r\n", "address"},
        {"v1 IPv6 zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "address"},
        {"v1 port over 65535", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n", "port"},
        {"v1 port leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 080 2\r\n", "port"},
        {"v1 port signed", "PROXY TCP4 192.0.2.7 198.51.100.1 +80 2\r\n", "port"},
        {"v1 port hex", "PROXY TCP4 192.0.2.7 198.51.100.1 1 0x10\r\n", "port"},
        {"v1 NUL inside", std::string("PROXY TCP4 192.0.2.7\0 198.51.100.1 1 2\r\n", 40), "address"},
        {"v2 signature wrong", "\r\n\r\n\0\r\nQUIX\n" + std::string(8, '\0'), "not a PROXY"},
        {"v2 signature's first bytes only then wrong", std::string("\r\n\r\n\x01", 5), "not a PROXY"},
        {"v2 version 1", v2(0x11, 0x11, kIpv4Body), "version"},
        {"v2 version 3", v2(0x31, 0x11, kIpv4Body), "version"},
        {"v2 command 2", v2(0x22, 0x11, kIpv4Body), "command"},
        {"v2 UDP over IPv4", v2(0x21, 0x12, kIpv4Body), "other than TCP"},
        {"v2 unix sockets", v2(0x21, 0x31, std::string(216, '\0')), "other than TCP"},
        {"v2 IPv4 unspecified protocol", v2(0x21, 0x10, kIpv4Body), "other than TCP"},
        {"v2 family 4", v2(0x21, 0x41, kIpv4Body), "other than TCP"},
        {"v2 IPv4 too short", v2(0x21, 0x11, kIpv4Body.substr(0, 11)), "too short"},
        {"v2 IPv6 too short", v2(0x21, 0x21, kIpv4Body + kIpv4Body + kIpv4Body.substr(0, 11)), "too short"},
        {"v2 length over the bound", v2(0x21, 0x11, kIpv4Body, kMaxProxyV2PayloadBytes + 1), "bound"},
        {"v2 length 65535", v2(0x20, 0x00, "", 65535), "bound"},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.name);
        const auto result = parseProxyHeader(bad.received);
        EXPECT_TRUE(result.malformed());
        // Looking for a fragment shows that the intended check refused the row, and not an earlier
        // one that happened to fail too.
        EXPECT_NE(result.reason.find(bad.reasonHas), std::string_view::npos) << result.reason;
        EXPECT_FALSE(result.source.has_value());
        // The reader reaches the same verdict byte by byte, and no later than the bytes allow.
        ProxyHeaderReader reader;
        ProxyHeaderResult fed;
        for (const char c : bad.received) {
            fed = reader.feed(std::string_view(&c, 1));
            // Stops at the first verdict, so the tail of a row may never be fed. Feeding on would
            // not show at which byte the reader decided.
            if (!fed.needMore()) {
                break;
            }
        }
        EXPECT_TRUE(fed.malformed());
        // The same reason both ways means that how the input is split does not change which check
        // refuses it.
        EXPECT_EQ(fed.reason, result.reason);
    }
}

TEST(ProxyHeaderTest, AnAbsurdV2LengthIsRefusedBeforeItsBodyArrives) {
    // Only the 16 fixed bytes, with 60000 announced and no body. The answer must be malformed and
    // not needMore, or a reader would wait for a body it can never accept.
    const std::string fixed = v2(0x21, 0x11, "", 60000);
    EXPECT_TRUE(parseProxyHeader(fixed).malformed());
    // A lawful length waits for its bytes, and never past the bound.
    const std::string lawful = v2(0x21, 0x11, kIpv4Body, kMaxProxyV2PayloadBytes);
    // 12 of the announced bytes are present, so the rest is still awaited.
    EXPECT_TRUE(parseProxyHeader(lawful).needMore());
    // 16 is the fixed part: 12 bytes of signature, one of command, one of family and two of
    // length. The longest lawful v2 header has to fit the reader's overall bound.
    EXPECT_LE(16 + kMaxProxyV2PayloadBytes, kMaxProxyHeaderBytes);
    // A reader handed a huge read holds no more than the header's bytes.
    ProxyHeaderReader reader;
    // The first filler bytes complete the announced payload, and the rest of the 1 MiB stands for
    // client data in the same read.
    const std::string flood = lawful + std::string(1 << 20, 'x');
    const auto result = reader.feed(flood);
    ASSERT_TRUE(result.parsed());
    // This header is 16 bytes plus the largest payload, so the check also expects
    // kMaxProxyHeaderBytes to equal that sum.
    EXPECT_EQ(reader.bytesUsedFromLastFeed(), kMaxProxyHeaderBytes);
}

}  // namespace
}  // namespace hubrik::net
