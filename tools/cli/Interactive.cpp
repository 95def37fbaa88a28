#include "cli/Interactive.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "cli/Commands.h"
#include "cli/Display.h"
#include "cli/Io.h"
#include "cli/Output.h"
#include "cli/Received.h"
#include "cli/Roster.h"
#include "console/LogEscape.h"
#include "protocol/VersionCheck.h"

namespace hubrik::cli {

namespace {

/// The server sends a newcomer the client list only when someone else is there, so a list
/// that has not come this long after the handshake most likely never will. On loopback it
/// takes well under a millisecond; a busy server may send it later, and it is shown then.
constexpr std::chrono::milliseconds kClientListPatience{1000};

class InteractiveSession {
public:
    InteractiveSession(const Options& options, Connection& connection, int inputFd)
        : options_(options),
          connection_(connection),
          inputFd_(inputFd) {
        chat_.type = options.chatType;
        if (::isatty(STDOUT_FILENO) != 0) {
            promptShown_ = 0;
        }
    }

    ExitStatus run() {
        printLine("Connected to " + console::escapeControls(options_.host) + " port " +
                  std::to_string(options_.port) + ". Type /help for commands, " +
                  "/quit to leave.");
        send(handshakeLine(options_));
        std::optional<Clock::time_point> listDeadline = Clock::now() + kClientListPatience;
        prompt();
        for (;;) {
            const auto ready = waitForEither(connection_.fd(), inputFd_, listDeadline);
            if (ready.timedOut) {
                listDeadline.reset();
                if (!roster_.likelyOwnId() && !refused_) {
                    say("* No one else is here yet; the server tells a lone client nothing, so "
                        "your id is not known.");
                }
                continue;
            }
            if (ready.server) {
                if (const auto status = receiveFromServer()) {
                    return *status;
                }
            }
            if (ready.input) {
                if (const auto status = readTyped()) {
                    return *status;
                }
            }
        }
    }

private:
    void send(std::string_view line) {
        // A failed send is reported but doesn't end the session. The loop goes on to read what the
        // server still sent, and receiveFromServer then decides the exit status.
        if (const auto error = connection_.sendLine(line)) {
            printLine("! Could not send: " + error.message());
        }
    }

    std::optional<ExitStatus> receiveFromServer() {
        const bool open = connection_.receive();
        while (const auto line = connection_.nextLine()) {
            show(*line);
        }
        if (open) {
            return std::nullopt;
        }
        if (const auto rest = connection_.takeRest()) {
            show(*rest);
        }
        say("Connection closed by the server.");
        return refused_ ? ExitStatus::kRefused : ExitStatus::kConnectionFailed;
    }

    void show(std::string_view line) {
        // Described before the roster learns from it, so a departure still has its name.
        const std::string text = describeLine(line, &roster_);
        const bool knewOwnId = roster_.likelyOwnId().has_value();
        roster_.observe(line);
        say(text);
        if (!knewOwnId && roster_.likelyOwnId()) {
            say("* You are probably client " + *roster_.likelyOwnId() +
                ": the server lists everyone but you, and ids go up as clients connect.");
        }
        if (chat_.target != protocol::kEveryoneId && !roster_.contains(chat_.target)) {
            // Writing to an id nobody holds would get us dropped.
            chat_.target = protocol::kEveryoneId;
            say("* Your target has left; plain lines go to everyone again.");
        }
        const auto received = parseReceived(line);
        if (received && isVersionNotice(*received)) {
            refused_ = true;
            say("! The server turned away client version " + options_.versionMajor + "." +
                options_.versionMinor + "; try --client-version " +
                protocol::minimumClientVersion() + ".");
        }
    }

    /// Where plain lines go, as the prompt shows it: "all> " or "3 Carol> ".
    std::string promptText() const {
        if (chat_.target == protocol::kEveryoneId) {
            return "all> ";
        }
        std::string text = console::escapeControls(chat_.target);
        if (const auto name = roster_.nameOf(chat_.target)) {
            text += ' ';
            text += console::escapeControls(*name);
        }
        return text + "> ";
    }

    /// Shows the prompt, on a terminal only: a script reading our output wants no prompts.
    void prompt() {
        if (!promptShown_.has_value()) {
            return;
        }
        const std::string text = promptText();
        printText(text);
        promptShown_ = text.size();
    }

    /// Prints one line of ours. A prompt on screen is overwritten by it (a carriage return,
    /// and spaces to cover the prompt when the line is shorter) and shown again below it, so
    /// no escape sequence reaches the terminal. What the user had half typed is still read
    /// but no longer shown: the terminal's own line editing cannot redraw it.
    void say(std::string_view text) {
        if (!promptShown_.has_value() || *promptShown_ == 0) {
            printLine(text);
            return;
        }
        std::string line = "\r";
        line += text;
        const auto firstLine = text.substr(0, text.find('\n'));
        if (firstLine.size() < *promptShown_) {
            line.append(*promptShown_ - firstLine.size(), ' ');
        }
        printLine(line);
        prompt();
    }

    std::optional<ExitStatus> readTyped() {
        // The user's line has ended, echoed by the terminal: the prompt is no longer on it.
        if (promptShown_) {
            promptShown_ = 0;
        }
        const auto status = handleInput();
        if (!status) {
            prompt();
        }
        return status;
    }

    std::optional<ExitStatus> handleInput() {
        const bool more = readInput(inputFd_, typed_);
        while (const auto line = typed_.next()) {
            if (const auto status = handleTyped(*line)) {
                return status;
            }
        }
        if (more) {
            return std::nullopt;
        }
        if (const auto rest = typed_.takeRest()) {
            if (const auto status = handleTyped(*rest)) {
                return status;
            }
        }
        // The end of input (Ctrl-D) leaves like /quit.
        send(kGoodbyeLine);
        return ExitStatus::kOk;
    }

    std::optional<ExitStatus> handleTyped(std::string_view typed) {
        const auto command = parseCommand(typed, chat_);
        switch (command.kind) {
            case Command::Kind::kNothing:
                break;
            case Command::Kind::kHelp:
                printLine(commandHelp());
                break;
            case Command::Kind::kError:
                printLine("! " + command.line);
                break;
            case Command::Kind::kWho:
                printLine("Clients here as far as we know (" +
                          std::to_string(roster_.members().size()) + "):\n" + roster_.table() +
                          (roster_.likelyOwnId() ? "You are probably client " +
                                                       *roster_.likelyOwnId() + "."
                                                 : std::string("Your id is not known.")));
                break;
            case Command::Kind::kTarget:
                if (command.targetId != protocol::kEveryoneId &&
                    !roster_.contains(command.targetId)) {
                    printLine("! No client " + command.targetId +
                              " has been seen here; /who lists the clients.");
                    break;
                }
                chat_.target = command.targetId;
                printLine(chat_.target == protocol::kEveryoneId
                              ? std::string("* Plain lines go to everyone now.")
                              : "* Plain lines go to " + promptText().substr(
                                                             0, promptText().size() - 2) +
                                    " now; /all goes back to everyone.");
                break;
            case Command::Kind::kSend:
                if (!command.targetId.empty() && !roster_.contains(command.targetId)) {
                    printLine("! No client " + command.targetId +
                              " has been seen here, so the message would reach nobody and the "
                              "server would drop us. To send it anyway: /raw " +
                              command.line);
                    break;
                }
                send(command.line);
                break;
            case Command::Kind::kQuit:
                send(command.line);
                return ExitStatus::kOk;
        }
        return std::nullopt;
    }

    const Options& options_;
    Connection& connection_;
    const int inputFd_;
    protocol::LineSplitter typed_{kMaxReceivedLineBytes};
    Roster roster_;
    Chat chat_;
    /// On a terminal, the width of the prompt now on screen (0: none); none elsewhere.
    std::optional<std::size_t> promptShown_;
    bool refused_ = false;
};

}  // namespace

ExitStatus runInteractive(const Options& options, Connection& connection, int inputFd) {
    return InteractiveSession(options, connection, inputFd).run();
}

}  // namespace hubrik::cli
