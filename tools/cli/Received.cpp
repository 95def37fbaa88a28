/*
 * Splits a server line into its fields and classifies it by source and type; the fields are views,
 * so a Received must not outlive its line.
 */
#include "cli/Received.h"

#include "protocol/Line.h"
#include "protocol/Messages.h"

namespace hubrik::cli {

namespace p = hubrik::protocol;

std::optional<Received> parseReceived(std::string_view line) noexcept {
    const auto split = p::splitLine(line);
    if (!split.msgType || !split.toCID) {
        return std::nullopt;
    }
    // The server's second field is the source; splitLine names it from the server's side.
    return Received{*split.msgType, *split.toCID, split.buffer};
}

bool isFromServer(const Received& line) noexcept { return line.from == p::kEveryoneId; }

bool isVersionNotice(const Received& line) noexcept {
    // The source test matters: another client's message may start with the same words, but it
    // carries that client's id.
    return isFromServer(line) && line.type == p::kServerMessage &&
           line.body.starts_with(p::kVersionNoticeStart);
}

bool isServerClientList(const Received& line) noexcept {
    return isFromServer(line) && line.type == p::kClientList;
}

}  // namespace hubrik::cli
