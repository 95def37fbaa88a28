/*
 * Turns control bytes into visible \x escapes and copies the runs between them unchanged, so a
 * line feed inside the text cannot start a new log line.
 */
#include "console/LogEscape.h"

namespace hubrik::console {

namespace {
// Unsigned, so bytes from 0x80 up don't compare as negative and UTF-8 passes unescaped.
bool needsEscape(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }
}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plainFrom = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (!needsEscape(byte)) {
            continue;
        }
        out.append(text.substr(plainFrom, at - plainFrom));
        // High nibble first: byte 0x0A becomes \x0a.
        const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escaped, sizeof escaped);
        plainFrom = at + 1;
    }
    out.append(text.substr(plainFrom));
}

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

}  // namespace hubrik::console
