/*
 * Turns what a user types, and the options behind the handshake, into the exact lines to send,
 * without sending anything itself. parseCommand looks for a leading slash, splits off the first
 * word and returns a Command whose kind tells the caller what to do next. Protocol lines are built
 * without their line feed, because Connection::sendLine adds one. isLeavingLine works the other
 * way round, reading a finished line to tell whether it ends the session.
 */
#include "cli/Commands.h"

#include "protocol/Line.h"
#include "protocol/Messages.h"

namespace hubrik::cli {

namespace p = hubrik::protocol;

namespace {

/// The first word of `text` and what follows the spaces after it.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) noexcept {
    // Only the spaces between the word and the rest are dropped, so "3  a  b" gives "3" and "a
    // b". With nothing but spaces after the word, as in "3 ", the rest is empty, which lets
    // callers test for missing text with empty().
    const auto end = text.find(' ');
    if (end == std::string_view::npos) {
        return {text, {}};
    }
    const auto rest = text.find_first_not_of(' ', end);
    return {text.substr(0, end),
            rest == std::string_view::npos ? std::string_view{} : text.substr(rest)};
}

// Checks the form only: "99999" passes whether or not such a client exists. Refusing a leading
// zero also refuses "0", the id for everyone, so /to cannot turn into a broadcast.
bool isIdShape(std::string_view id) noexcept {
    if (id.empty() || id.size() > 5 || id.front() == '0') {
        return false;
    }
    return id.find_first_not_of("0123456789") == std::string_view::npos;
}

/// The line as the server would route it, without the final line feed buildLine adds.
std::string protocolLine(std::string_view type, std::string_view id, std::string_view body) {
    std::string line = p::buildLine(type, id, body);
    line.pop_back();
    return line;
}

Command send(std::string line, std::string targetId = {}) {
    return {Command::Kind::kSend, std::move(line), std::move(targetId)};
}

Command error(std::string message) { return {Command::Kind::kError, std::move(message), {}}; }

}  // namespace

std::string handshakeLine(const Options& options) {
    return protocolLine(p::kClientConnect, p::kEveryoneId,
                        options.versionMajor + p::kFieldSeparator + options.versionMinor +
                            p::kFieldSeparator + options.name);
}

bool isLeavingLine(std::string_view line) noexcept {
    const auto type = p::splitLine(line).msgType;
    return type == p::kClientDisconnect || type == p::kOldClientConnect;
}

Command parseCommand(std::string_view typed) {
    if (typed.empty()) {
        return {};
    }
    if (!typed.starts_with('/')) {
        return send(std::string(typed));
    }
    // Has to come before the command lookup, which would report "//to" as an unknown command. One
    // slash is removed: "//to 3" sends "/to 3".
    if (typed.starts_with("//")) {
        return send(std::string(typed.substr(1)));
    }
    const auto [word, rest] = firstWord(typed);
    if (word == "/to") {
        const auto [id, text] = firstWord(rest);
        if (!isIdShape(id) || text.empty()) {
            return error("usage: /to ID TEXT (ID is a client number such as 3)");
        }
        // The id is returned beside the line so that the caller can compare it with the clients it
        // has seen without parsing the line again.
        return send(protocolLine(p::kServerMessage, id, text), std::string(id));
    }
    if (word == "/all") {
        if (rest.empty()) {
            return error("usage: /all TEXT");
        }
        return send(protocolLine(p::kServerMessage, p::kEveryoneId, rest));
    }
    // Unlike /all, an empty text is accepted here and sends a status with an empty body.
    if (word == "/status") {
        return send(protocolLine(p::kClientStatus, p::kEveryoneId, rest));
    }
    if (word == "/clear") {
        if (!rest.empty()) {
            return error("usage: /clear (it takes no text)");
        }
        return send(protocolLine(p::kClearStatus, p::kEveryoneId, ""));
    }
    if (word == "/quit") {
        return {Command::Kind::kQuit,
                rest.empty() ? std::string(kGoodbyeLine)
                             : protocolLine(p::kClientDisconnect, p::kEveryoneId, rest),
                {}};
    }
    if (word == "/help") {
        return {Command::Kind::kHelp, {}, {}};
    }
    return error("unknown command " + std::string(word) + "; /help lists the commands");
}

std::string_view commandHelp() noexcept {
    return R"(Commands:
  /to ID TEXT    send TEXT to client ID (as SM~ID~TEXT)
  /all TEXT      send TEXT to every other client (SM~0~TEXT)
  /status TEXT   set your status (QC~0~TEXT)
  /clear         clear your status (QD~0~)
  /quit [TEXT]   leave with TEXT as farewell (CD~0~TEXT, Bye. by default) and exit
  /help          show this help
Any other line is sent as typed, such as XY~3~hello for a message of type XY to client 3.
Start a line with // to send a raw line that begins with /.
/to sends only to ids seen here; a raw line goes to any id.)";
}

}  // namespace hubrik::cli
