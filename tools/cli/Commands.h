// File: cli/Commands.h
// The lines hubrik-cli sends: its handshake, its goodbye, and what an interactive user types,
// where a few short commands stand for protocol lines and everything else goes out as typed.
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

/// What one typed line asks for.
struct Command {
    enum class Kind {
        kNothing,  ///< an empty line
        kSend,     ///< send `line`
        kQuit,     ///< send `line`, then end
        kHelp,     ///< show the command help
        kError,    ///< tell the user `line`
    };
    Kind kind = Kind::kNothing;
    std::string line;
    /// For "/to": the id the line is addressed to, so the caller can check it first.
    std::string targetId;
    bool operator==(const Command&) const = default;
};

/// "/to ID TEXT"    SM~ID~TEXT, a message to one client
/// "/all TEXT"      SM~0~TEXT, a message to every other client
/// "/status TEXT"   QC~0~TEXT, sets our status
/// "/clear"         QD~0~, clears our status
/// "/quit [TEXT]"   CD~0~TEXT (Bye. by default), then end
/// "/help"          the command help
/// "//TEXT"         /TEXT as typed, for a raw line that starts with "/"
/// anything else    sent as typed
[[nodiscard]] Command parseCommand(std::string_view typed);

/// The help shown for "/help", without a final line feed.
[[nodiscard]] std::string_view commandHelp() noexcept;

}  // namespace hubrik::cli
