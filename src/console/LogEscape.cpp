#include "console/LogEscape.h"

#include "protocol/ByteScan.h"

namespace hubrik::console {

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* from = text.data();
    const char* const to = from + text.size();
    for (;;) {
        const char* const special = protocol::findControlByte(from, to);
        out.append(from, special);
        if (special == to) {
            return;
        }
        const auto byte = static_cast<unsigned char>(*special);
        const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
        out.append(escaped, sizeof escaped);
        from = special + 1;
    }
}

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

}  // namespace hubrik::console
