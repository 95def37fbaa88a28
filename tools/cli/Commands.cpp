/*
 * Turns typed lines into protocol lines or local requests, without sending anything itself.
 * parseCommand checks for a leading slash, then compares the first word with each command in turn
 * and returns a Command whose kind tells the caller what to do. Lines that need a type and
 * destination are put together by protocolLine, while /raw text passes through as typed. The chat
 * type and target come in with each call, and a change of target goes back as a kTarget result for
 * the caller to store.
 */
#include "cli/Commands.h"

#include "protocol/Line.h"
#include "protocol/Messages.h"

namespace hubrik::cli {

namespace p = hubrik::protocol;

namespace {

/// The first word of `text` and what follows the spaces after it.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) noexcept {
    const auto end = text.find(' ');
    if (end == std::string_view::npos) {
        return {text, {}};
    }
    // Text made only of trailing spaces counts as none, so "/all  " acts like "/all". "3  hello"
    // gives "3" and "hello".
    const auto rest = text.find_first_not_of(' ', end);
    return {text.substr(0, end),
            rest == std::string_view::npos ? std::string_view{} : text.substr(rest)};
}

bool isIdShape(std::string_view id) noexcept {
    // The empty test must come before front(). "0" and "03" are refused, so /to cannot select
    // everyone; that is left to /all.
    if (id.empty() || id.size() > 5 || id.front() == '0') {
        return false;
    }
    return id.find_first_not_of("0123456789") == std::string_view::npos;
}

/// The line as the server would route it, without the final line feed buildLine adds.
std::string protocolLine(std::string_view type, std::string_view id, std::string_view body) {
    std::string line = p::buildLine(type, id, body);
    // Connection::sendLine adds its own line feed, so keeping this one would end the line twice.
    line.pop_back();
    return line;
}

Command send(std::string line, std::string targetId = {}) {
    return {Command::Kind::kSend, std::move(line), std::move(targetId)};
}

Command error(std::string message) { return {Command::Kind::kError, std::move(message), {}}; }

}  // namespace

std::string handshakeLine(const Options& options) {
    // The name goes last, so a "~" inside it cannot shift the version fields.
    return protocolLine(p::kClientConnect, p::kEveryoneId,
                        options.versionMajor + p::kFieldSeparator + options.versionMinor +
                            p::kFieldSeparator + options.name);
}

bool isLeavingLine(std::string_view line) noexcept {
    // Only the type decides, so a raw line with another id or farewell counts as well.
    const auto type = p::splitLine(line).msgType;
    return type == p::kClientDisconnect || type == p::kOldClientConnect;
}

Command parseCommand(std::string_view typed, const Chat& chat) {
    if (typed.empty()) {
        return {};
    }
    // With type SM, "hello" to "3" becomes "SM~3~hello" with targetId "3". For everyone targetId
    // stays empty, which tells the caller to skip its check that the client is here.
    const auto chatLine = [&chat](std::string_view to, std::string_view text) {
        return send(protocolLine(chat.type, to, text),
                    to == p::kEveryoneId ? std::string{} : std::string(to));
    };
    if (!typed.starts_with('/')) {
        return chatLine(chat.target, typed);
    }
    // Has to come before the command words, or "//who" would end as an unknown command. Dropping
    // one slash sends "/who" as chat.
    if (typed.starts_with("//")) {
        return chatLine(chat.target, typed.substr(1));
    }
    const auto [word, rest] = firstWord(typed);
    if (word == "/to") {
        const auto [id, text] = firstWord(rest);
        // Also catches a bare "/to", whose id is empty, and keeps "~" out of the destination
        // field.
        if (!isIdShape(id)) {
            return error("usage: /to ID [TEXT] (ID is a client number such as 3)");
        }
        if (text.empty()) {
            return {Command::Kind::kTarget, {}, std::string(id)};
        }
        return chatLine(id, text);
    }
    if (word == "/all") {
        if (rest.empty()) {
            return {Command::Kind::kTarget, {}, std::string(p::kEveryoneId)};
        }
        return chatLine(p::kEveryoneId, rest);
    }
    // Cuts `typed` itself because firstWord would swallow leading spaces: "/raw  x" sends " x".
    // The size test keeps substr(5) from throwing on a bare "/raw", which has four characters.
    if (word == "/raw") {
        // Everything after "/raw ", spaces included: a raw line is sent exactly as typed.
        const auto line = typed.size() > 5 ? typed.substr(5) : std::string_view{};
        if (line.empty()) {
            return error("usage: /raw LINE (such as /raw XY~3~hello)");
        }
        return send(std::string(line));
    }
    if (word == "/who") {
        return {Command::Kind::kWho, {}, {}};
    }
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
        // kGoodbyeLine is already a whole protocol line, so only a farewell of the user's own
        // needs building: "/quit See you" gives "CD~0~See you".
        return {Command::Kind::kQuit,
                rest.empty() ? std::string(kGoodbyeLine)
                             : protocolLine(p::kClientDisconnect, p::kEveryoneId, rest),
                {}};
    }
    if (word == "/help") {
        return {Command::Kind::kHelp, {}, {}};
    }
    // Words must match in full and in case, so "/quitnow" and "/Quit" both end here.
    return error("unknown command " + std::string(word) + "; /help lists the commands");
}

// The view points at a string literal, so it stays valid for the whole run. The text has to be
// kept in step with parseCommand by hand.
std::string_view commandHelp() noexcept {
    return R"(Commands:
  TEXT           send TEXT to the current target (everyone at first) as a chat line,
                 TYPE~TARGET~TEXT, with the type of --type (SM by default)
  /to ID         make client ID the target of plain lines; the prompt shows it
  /to ID TEXT    send TEXT to client ID once; the target stays
  /all           make everyone the target again
  /all TEXT      send TEXT to everyone once; the target stays
  /who           list the clients here: id, name, version, status
  /status TEXT   set your status (QC~0~TEXT)
  /clear         clear your status (QD~0~)
  /raw LINE      send LINE as typed, such as /raw XY~3~hello (any type, any id)
  /quit [TEXT]   leave with TEXT as farewell (CD~0~TEXT, Bye. by default) and exit
  /help          show this help
Start a line with // to send chat text that begins with /.
/to goes only to ids seen here, since the server drops a client that writes to an id
nobody holds; /raw goes to any id.)";
}

}  // namespace hubrik::cli
