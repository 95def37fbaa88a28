#include "cli/Script.h"

#include <optional>
#include <string>

#include "cli/Commands.h"
#include "cli/Io.h"
#include "cli/Output.h"
#include "cli/Received.h"

namespace hubrik::cli {

namespace {

class ScriptSession {
public:
    ScriptSession(const Options& options, Connection& connection, int inputFd)
        : options_(options), connection_(connection), inputFd_(inputFd) {}

    ExitStatus run() {
        if (options_.wait) {
            deadline_ = Clock::now() + *options_.wait;
        } else if (options_.expect) {
            deadline_ = Clock::now() + kDefaultDeadline;
        }
        send(handshakeLine(options_));
        if (!options_.sends.empty()) {
            for (const auto& line : options_.sends) {
                send(line);
            }
            finishInput();
        }
        for (;;) {
            const auto ready =
                waitForEither(connection_.fd(), inputDone_ ? -1 : inputFd_, deadline_);
            if (ready.timedOut) {
                return timedOut();
            }
            // The server first: a refusal must be seen before more input is pushed at it.
            if (ready.server) {
                if (const auto status = receiveFromServer()) {
                    return *status;
                }
            }
            if (ready.input) {
                readMoreInput();
            }
        }
    }

private:
    void send(std::string_view line) {
        if (sendBroken_) {
            return;
        }
        leaving_ = leaving_ || isLeavingLine(line);
        // A failed send means the connection is going; what is still to be read says why
        // (the version notice, most likely), so keep reading instead of giving up here.
        sendBroken_ = static_cast<bool>(connection_.sendLine(line));
    }

    /// Says goodbye unless one of the caller's lines already left.
    void leave() {
        if (!leaving_) {
            send(kGoodbyeLine);
        }
    }

    void finishInput() {
        inputDone_ = true;
        if (!options_.expect && !options_.wait) {
            // Nothing left to wait for but the server's reaction to what we sent: leaving
            // makes it close the connection once it has handled every line before.
            leave();
            deadline_ = Clock::now() + kDefaultDeadline;
        }
    }

    void readMoreInput() {
        const bool more = readInput(inputFd_, input_);
        while (const auto line = input_.next()) {
            send(*line);
        }
        if (!more) {
            if (const auto rest = input_.takeRest()) {
                send(*rest);
            }
            finishInput();
        }
    }

    std::optional<ExitStatus> receiveFromServer() {
        const bool open = connection_.receive();
        while (const auto line = connection_.nextLine()) {
            if (const auto status = handleReceived(*line)) {
                return status;
            }
        }
        if (open) {
            return std::nullopt;
        }
        if (const auto rest = connection_.takeRest()) {
            if (const auto status = handleReceived(*rest)) {
                return status;
            }
        }
        return closedByServer();
    }

    std::optional<ExitStatus> handleReceived(std::string_view line) {
        printLine(line);
        const auto received = parseReceived(line);
        if (received && isVersionNotice(*received)) {
            printNote("the server refused client version " + options_.versionMajor + "." +
                      options_.versionMinor);
            return ExitStatus::kRefused;
        }
        if (received && isServerClientList(*received) && !sawHandshakeList_) {
            sawHandshakeList_ = true;
            return std::nullopt;
        }
        ++counted_;
        if (options_.expect && counted_ >= *options_.expect) {
            leave();
            return ExitStatus::kOk;
        }
        return std::nullopt;
    }

    ExitStatus closedByServer() {
        if (options_.expect && counted_ < *options_.expect) {
            printNote("the server closed the connection after " + std::to_string(counted_) +
                      " of " + std::to_string(*options_.expect) + " expected lines");
            return ExitStatus::kConnectionFailed;
        }
        if (leaving_) {
            return ExitStatus::kOk;
        }
        printNote("the server closed the connection");
        return ExitStatus::kConnectionFailed;
    }

    ExitStatus timedOut() {
        leave();
        if (options_.expect && counted_ < *options_.expect) {
            printNote("timed out after " + std::to_string(counted_) + " of " +
                      std::to_string(*options_.expect) + " expected lines");
            return ExitStatus::kTimeout;
        }
        if (!options_.wait) {
            printNote("timed out waiting for the server to close the connection");
            return ExitStatus::kTimeout;
        }
        return ExitStatus::kOk;
    }

    const Options& options_;
    Connection& connection_;
    const int inputFd_;
    protocol::LineSplitter input_{kMaxReceivedLineBytes};
    std::optional<Clock::time_point> deadline_;
    unsigned counted_ = 0;  ///< received lines that count towards --expect
    bool inputDone_ = false;
    bool leaving_ = false;  ///< a line we sent makes the server end the connection
    bool sendBroken_ = false;
    bool sawHandshakeList_ = false;
};

}  // namespace

ExitStatus runScript(const Options& options, Connection& connection, int inputFd) {
    return ScriptSession(options, connection, inputFd).run();
}

}  // namespace hubrik::cli
