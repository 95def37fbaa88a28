// File: cli/Commands.h
// The lines hubrik-cli sends: its handshake, its goodbye, and what an interactive user types,
// where plain text is a chat line to the current target and a few short commands stand for
// the other protocol lines.
#pragma once

#include <string>
#include <string_view>

#include "cli/Options.h"

namespace hubrik::cli {

/// "CC2~0~major~minor~name": introduces us to the server.
[[nodiscard]] std::string handshakeLine(const Options& options);

/// Tells the server, and through it everyone else, that we are leaving.
inline constexpr std::string_view kGoodbyeLine = "CD~0~Bye.";

/// Does sending `line` make the server end our connection?
[[nodiscard]] bool isLeavingLine(std::string_view line) noexcept;

/// Where plain typed lines go: a chat line of `type` to `target` ("0" is everyone else).
struct Chat {
    std::string type{kDefaultChatType};
    std::string target{"0"};
};

/// What one typed line asks for.
struct Command {
    enum class Kind {
        kNothing,  ///< an empty line
        kSend,     ///< send `line`
        kTarget,   ///< make `targetId` the target of plain lines ("0": everyone)
        kWho,      ///< show who is here
        kQuit,     ///< send `line`, then end
        kHelp,     ///< show the command help
        kError,    ///< tell the user `line`
    };
    Kind kind = Kind::kNothing;
    std::string line;
    /// The one client the line is addressed to, or the new target, so the caller can check
    /// that the client is here first. Empty for everyone and for raw lines.
    std::string targetId;
    bool operator==(const Command&) const = default;
};

/// "TEXT"           TYPE~TARGET~TEXT: a chat line of the --type to the current target
/// "/to ID"         makes client ID the target of plain lines
/// "/to ID TEXT"    TYPE~ID~TEXT once; the target stays
/// "/all"           makes everyone the target again
/// "/all TEXT"      TYPE~0~TEXT once; the target stays
/// "/raw LINE"      LINE as typed, a protocol line of any type to any id
/// "/who"           the lobby as we know it
/// "/status TEXT"   QC~0~TEXT, sets our status
/// "/clear"         QD~0~, clears our status
/// "/quit [TEXT]"   CD~0~TEXT (Bye. by default), then end
/// "/help"          the command help
/// "//TEXT"         the chat line "/TEXT", for text that starts with "/"
/// A typed line never goes out without its type and destination: the server would carry
/// the previous line's over, so "hello" after a handshake would be a second handshake.
[[nodiscard]] Command parseCommand(std::string_view typed, const Chat& chat = {});

/// The help shown for "/help", without a final line feed.
[[nodiscard]] std::string_view commandHelp() noexcept;

}  // namespace hubrik::cli
