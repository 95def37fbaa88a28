#include "protocol/Line.h"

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
        split.buffer = line.substr(first + 1);
        return split;
    }
    split.toCID = line.substr(first + 1, second - first - 1);
    split.buffer = line.substr(second + 1);
    return split;
}

void appendLine(std::string& out, std::string_view msgType, std::string_view fromCID,
                std::string_view buffer) {
    out.reserve(out.size() + msgType.size() + fromCID.size() + buffer.size() + 3);
    out.append(msgType);
    out.push_back(kFieldSeparator);
    out.append(fromCID);
    out.push_back(kFieldSeparator);
    out.append(buffer);
    out.push_back('\n');
}

std::string buildLine(std::string_view msgType, std::string_view fromCID,
                      std::string_view buffer) {
    std::string line;
    appendLine(line, msgType, fromCID, buffer);
    return line;
}

}  // namespace hubrik::protocol
