// File: fuzz/log_escape_fuzz.cpp
// Escaping client text for the console log, and cutting it to the field limit.
//
// The first two bytes are the limit (little-endian, 0 to 65535); the rest is the text.
//
// Properties: the escaped text holds printable ASCII only; reading it back (a backslash
// followed by a backslash, or by "x" and two lower-case hex digits) gives exactly the text,
// so no two texts are shown alike; the scan finds the first byte a plain loop would escape;
// a text over the limit is shown as its first `limit` bytes escaped, then the count of the
// bytes left out, and any other text is shown escaped whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/LogEscape.h"
#include "fuzz/Check.h"
#include "protocol/ByteScan.h"

namespace {

using hubrik::console::appendEscapedCut;
using hubrik::console::escapeForLog;

bool isPrintable(unsigned char byte) { return byte >= 0x20 && byte <= 0x7E; }

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    return -1;  // upper case included: there is one way to show a byte
}

/// The text `shown` stands for; aborts when it is not a well-formed escaped text.
std::string readBack(std::string_view shown) {
    std::string text;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        FUZZ_CHECK(isPrintable(static_cast<unsigned char>(shown[at])));
        if (shown[at] != '\\') {
            text.push_back(shown[at]);
            continue;
        }
        FUZZ_CHECK(at + 1 < shown.size());
        if (shown[at + 1] == '\\') {
            text.push_back('\\');
            at += 1;
            continue;
        }
        FUZZ_CHECK(shown[at + 1] == 'x' && at + 3 < shown.size());
        const int high = hexValue(shown[at + 2]);
        const int low = hexValue(shown[at + 3]);
        FUZZ_CHECK(high >= 0 && low >= 0);
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        FUZZ_CHECK(!isPrintable(byte));  // a printable byte other than "\" is never escaped
        text.push_back(static_cast<char>(byte));
        at += 3;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t limit = data[0] | (std::size_t{data[1]} << 8);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    const std::string shown = escapeForLog(text);
    FUZZ_CHECK(readBack(shown) == text);

    const char* expected = text.data();
    while (expected != text.data() + text.size() &&
           isPrintable(static_cast<unsigned char>(*expected)) && *expected != '\\') {
        ++expected;
    }
    FUZZ_CHECK(hubrik::protocol::findLogEscapeByte(text.data(), text.data() + text.size()) ==
               expected);

    std::string cut = "prefix";
    appendEscapedCut(cut, text, limit);
    std::string wanted = "prefix";
    if (limit == 0 || text.size() <= limit) {
        wanted += shown;
    } else {
        wanted += escapeForLog(text.substr(0, limit)) + "... (" +
                  std::to_string(text.size() - limit) + " more bytes)";
    }
    FUZZ_CHECK(cut == wanted);
    return 0;
}
