#include "console/LogEscape.h"

#include <atomic>

#include "protocol/ByteScan.h"

namespace hubrik::console {

namespace {
/// Set once at start-up; atomic only so that a late setter (a test) is no data race.
std::atomic<std::size_t> processFieldLimit{kDefaultFieldLimit};

constexpr char kHex[] = "0123456789abcdef";

inline void appendHex(std::string& out, unsigned char byte) {
    const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escaped, sizeof escaped);
}
}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
    const char* from = text.data();
    const char* const to = from + text.size();
    for (;;) {
        const char* const special = protocol::findLogEscapeByte(from, to);
        out.append(from, special);
        if (special == to) {
            return;
        }
        const auto byte = static_cast<unsigned char>(*special);
        if (byte == '\\') {
            out.append("\\\\", 2);
        } else {
            appendHex(out, byte);
        }
        from = special + 1;
    }
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            appendHex(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string escapeForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

void appendEscapedCut(std::string& out, std::string_view text, std::size_t limit) {
    if (limit == 0 || text.size() <= limit) {
        appendEscaped(out, text);
        return;
    }
    // Room for the piece and its note at once: grown step by step, the line would leave a
    // block of each step's size in the thread's cache of freed small blocks, resident for as
    // long as the thread then waits for its client. Escapes, rare, may still grow it.
    constexpr std::size_t kCutNoteBytes = 40;  // "... (" and " more bytes)" round 20 digits
    out.reserve(out.size() + limit + kCutNoteBytes);
    appendEscaped(out, text.substr(0, limit));
    out.append("... (").append(std::to_string(text.size() - limit)).append(" more bytes)");
}

void appendClientPiece(std::string& out, std::string_view text) {
    appendEscapedCut(out, text, processFieldLimit.load(std::memory_order_relaxed));
}

void setFieldLimit(std::size_t bytes) noexcept {
    processFieldLimit.store(bytes, std::memory_order_relaxed);
}

std::size_t fieldLimit() noexcept { return processFieldLimit.load(std::memory_order_relaxed); }

}  // namespace hubrik::console
