/*
 * Cuts a received line into views without copying it, and writes outgoing lines straight into a
 * string; the second field is a destination on the way in but the source on the way out.
 */
#include "protocol/Line.h"

#include <cstring>

#include "protocol/Messages.h"

namespace hubrik::protocol {

SplitLine splitLine(std::string_view line) noexcept {
    SplitLine split;
    const auto first = line.find(kFieldSeparator);
    if (first == std::string_view::npos) {
        split.buffer = line;
        return split;
    }
    split.msgType = line.substr(0, first);
    const auto second = line.find(kFieldSeparator, first + 1);
    if (second == std::string_view::npos) {
        // With the separator in last place the start equals the size, which substr accepts and
        // answers with an empty view.
        split.buffer = line.substr(first + 1);
        return split;
    }
    split.toCID = line.substr(first + 1, second - first - 1);
    split.buffer = line.substr(second + 1);
    return split;
}

void appendLine(std::string& out, std::string_view msgType, std::string_view fromCID,
                std::string_view buffer) {
    // Sized once and filled in place: every relayed line is built here.
    const std::size_t start = out.size();
    // The 3 covers two separators and the LF: SM, 0 and hi take 2 + 1 + 2 + 3 = 8 bytes. No piece
    // may point into out, since resizing can move its storage.
    out.resize(start + msgType.size() + fromCID.size() + buffer.size() + 3);
    char* at = out.data() + start;
    const auto put = [&at](std::string_view piece, char after) {
        if (!piece.empty()) {
            std::memcpy(at, piece.data(), piece.size());
        }
        at += piece.size();
        *at++ = after;
    };
    put(msgType, kFieldSeparator);
    put(fromCID, kFieldSeparator);
    put(buffer, '\n');
}

std::string buildLine(std::string_view msgType, std::string_view fromCID,
                      std::string_view buffer) {
    std::string line;
    appendLine(line, msgType, fromCID, buffer);
    return line;
}

}  // namespace hubrik::protocol
