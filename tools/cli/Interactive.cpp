#include "cli/Interactive.h"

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

class InteractiveSession {
public:
    InteractiveSession(const Options& options, Connection& connection, int inputFd)
        : options_(options), connection_(connection), inputFd_(inputFd) {}

    ExitStatus run() {
        printLine("Connected to " + console::escapeControls(options_.host) + " port " +
                  std::to_string(options_.port) + ". Type /help for commands, " +
                  "/quit to leave.");
        send(handshakeLine(options_));
        for (;;) {
            const auto ready = waitForEither(connection_.fd(), inputFd_, std::nullopt);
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
        printLine("Connection closed by the server.");
        return refused_ ? ExitStatus::kRefused : ExitStatus::kConnectionFailed;
    }

    void show(std::string_view line) {
        roster_.observe(line);
        printLine(describeLine(line));
        const auto received = parseReceived(line);
        if (received && isVersionNotice(*received)) {
            refused_ = true;
            printLine("! The server turned away client version " + options_.versionMajor + "." +
                      options_.versionMinor + "; try --client-version " +
                      protocol::minimumClientVersion() + ".");
        }
    }

    std::optional<ExitStatus> readTyped() {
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
        const auto command = parseCommand(typed);
        switch (command.kind) {
            case Command::Kind::kNothing:
                break;
            case Command::Kind::kHelp:
                printLine(commandHelp());
                break;
            case Command::Kind::kError:
                printLine("! " + command.line);
                break;
            case Command::Kind::kSend:
                if (!command.targetId.empty() && !roster_.contains(command.targetId)) {
                    printLine("! No client " + command.targetId +
                              " has been seen here, so the message would reach nobody. "
                              "To send it anyway, type the line: " +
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
    bool refused_ = false;
};

}  // namespace

ExitStatus runInteractive(const Options& options, Connection& connection, int inputFd) {
    return InteractiveSession(options, connection, inputFd).run();
}

}  // namespace hubrik::cli
