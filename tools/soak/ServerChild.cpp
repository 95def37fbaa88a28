/*
 * Starts the server, sorts its console into counters and a few kept lines, and signals, questions
 * and stops it. The child's reader thread feeds takeLine, while the soak's thread gets at the
 * results through inspect() or waitUntil(), which share the child's lock with it. Once
 * followSuccessor has named a new process, signals and liveness checks go to that pid, but the
 * console and the exit status still come through the first child. If the constructor fails,
 * error() tells why and started() stays false.
 */
#include "soak/ServerChild.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "platform/Memory.h"

namespace hubrik::soak {

namespace {

using std::chrono::milliseconds;
using support::Clock;

// Caps on what is kept in memory, so a server that floods its console cannot swell the soak; the
// counters go on beyond them.
constexpr std::size_t kKeptErrorLines = 50;
constexpr std::size_t kKeptNotableLines = 10;
/// How long a killed server may take to be reaped.
constexpr milliseconds kKillPatience{60000};

/// The text after "(CID=n) ", or empty for lines about no handler.
std::string_view handlerText(std::string_view line) {
    // "(CID=7) ERROR: Line too long." gives "ERROR: Line too long."; without the prefix, or
    // without ") " after it, the answer is empty.
    if (!line.starts_with("(CID=")) {
        return {};
    }
    const auto end = line.find(") ");
    return end == std::string_view::npos ? std::string_view{} : line.substr(end + 2);
}

}  // namespace

ServerChild::ServerChild(const std::string& binary, const std::string& consoleCopy,
                         std::vector<std::string> extraArguments) {
    if (!consoleCopy.empty()) {
        // Opened before the child starts, because its reader thread may call takeLine at once. On
        // failure the return leaves child_ empty, so no server is started.
        copy_ = std::fopen(consoleCopy.c_str(), "w");
        if (copy_ == nullptr) {
            error_ = "cannot write " + consoleCopy + ": " + std::strerror(errno);
            return;
        }
    }
    // As the systemd units start it: no per-thread cache in the allocator, so the memory it
    // is held to is what a server in service holds; a count of the caller's own wins.
    std::string tunables =
        "GLIBC_TUNABLES=" + platform::tunablesForServer(std::getenv("GLIBC_TUNABLES"));
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    // The port argument comes last, after the extra ones; with 0 the system picks a free port,
    // which waitForPort learns from the console.
    argv.emplace_back("0");
    child_.emplace(support::ChildProcess::Options{
        std::move(argv), support::ChildProcess::Input::kNothing, false,
        [this](support::Stream stream, std::string_view line) { takeLine(stream, line); },
        support::ChildProcess::Output::kRead, {std::move(tunables)}});
    if (!child_->started()) {
        error_ = child_->error();
    }
}

// Stops whichever process still serves, allowing it five seconds after SIGTERM. The child goes
// before the file is closed.
ServerChild::~ServerChild() {
    if (successor_ > 0 && !servingProcessEnded()) {
        (void)stop(milliseconds(5000));
    } else if (child_ && !child_->hasExited()) {
        (void)stop(milliseconds(5000));
    }
    child_.reset();  // its reader is the copy's only writer
    if (copy_ != nullptr) {
        std::fclose(copy_);
    }
}

// Standard error is only kept and counted; standard output is copied to the file and sorted by its
// beginning. Handler lines are matched by their text, with the client id cut off.
void ServerChild::takeLine(support::Stream stream, std::string_view line) {
    if (stream == support::Stream::kErr) {
        if (errors_.size() < kKeptErrorLines) {
            errors_.emplace_back(line);
        }
        ++errorCount_;
        return;
    }
    if (copy_ != nullptr) {
        (void)std::fwrite(line.data(), 1, line.size(), copy_);
        (void)std::fputc('\n', copy_);
    }
    ++counts_.lines;
    if (line.starts_with("(")) {
        const std::string_view text = handlerText(line);
        // Lines beginning with "(" that have no handler prefix stop here, so they cost no further
        // comparisons.
        if (text.empty()) {
            return;  // the traffic lines, most of the console
        }
        if (text == "ERROR: Send failed. Client disconnected.") {
            ++counts_.sendFailures;
        } else if (text == "ERROR: Line too long.") {
            ++counts_.longLines;
        } else if (text.starts_with("ERROR: No client with id ")) {
            ++counts_.unknownDestinations;
        } else if (text == "CommHandler Exception. Client disconnected.") {
            ++counts_.handlerFailures;
        } else if (text == "ERROR: IOException.") {
            ++counts_.farewellFailures;
        }
        return;
    }
    if (line.starts_with("ERROR: Accept failed")) {
        ++counts_.acceptFailures;
        if (counts_.notable.size() < kKeptNotableLines) {
            counts_.notable.emplace_back(line);
        }
    } else if (line == "Connection refused: no free client id.") {
        ++counts_.refusedNoId;
    } else if (line.starts_with("Stats: ")) {
        stats_.emplace_back(line);
    } else if (const auto port = support::listeningPort(line); port && !port_) {
        // The first listening line fixes the port; a later one does not change it.
        port_ = port;
    } else if (line.starts_with("Server stopped on ")) {
        lastLines_.emplace_back(line);
    }
}

std::optional<std::uint16_t> ServerChild::waitForPort(milliseconds timeout) {
    if (!started()) {
        return std::nullopt;
    }
    std::optional<std::uint16_t> port;
    (void)child_->waitUntil(
        [&] {
            port = port_;
            return port.has_value();
        },
        Clock::now() + timeout);
    return port;
}

bool ServerChild::hasExited() const {
    return successor_ > 0 ? servingProcessEnded() : !child_ || child_->hasExited();
}

// A successor cannot be waited for as a child, so its state is read from /proc: no readable stat
// file means it is gone.
bool ServerChild::servingProcessEnded() const {
    if (successor_ <= 0) {
        return !child_ || child_->hasExited();
    }
    std::ifstream stat("/proc/" + std::to_string(successor_) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    // The process name stands in parentheses and may itself contain ")", so the last one is taken.
    // In "4711 (server) Z 1" the state is two places on: Z, a zombie, which has ended but is not
    // yet reaped.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

void ServerChild::signalServing(int signal) {
    if (successor_ > 0) {
        (void)::kill(successor_, signal);
    } else if (child_) {
        child_->signal(signal);
    }
}

std::optional<int> ServerChild::exitStatus() {
    // The deadline is now, so this asks without waiting. After an upgrade it is the first server's
    // status, not the successor's.
    return child_ ? child_->waitForExit(Clock::now()) : std::nullopt;
}

std::optional<std::string> ServerChild::requestStats(milliseconds timeout) {
    if (hasExited()) {
        return std::nullopt;
    }
    std::size_t before = 0;
    // Counted before the signal goes out: with 3 lines kept already, only a fourth is taken as the
    // answer, never an old one.
    child_->inspect([&] { before = stats_.size(); });
    signalServing(SIGUSR1);
    std::optional<std::string> line;
    (void)child_->waitUntil(
        [&] {
            if (stats_.size() > before) {
                line = stats_.back();
            }
            return line.has_value();
        },
        Clock::now() + timeout);
    return line;
}

// Returns -1 when there is no child or no status could be had; a server that has already ended is
// not signalled, only its status collected.
int ServerChild::stop(milliseconds timeout) {
    if (!child_) {
        return -1;
    }
    if (successor_ > 0) {
        // Not this tool's child: its end shows as the end of the console, after which the
        // first server, which ended on handing over, is reaped with its status.
        if (!servingProcessEnded()) {
            signalServing(SIGTERM);
            if (!child_->waitForExit(timeout)) {
                signalServing(SIGKILL);
                (void)child_->waitForExit(kKillPatience);
            }
        }
        return child_->waitForExit(kKillPatience).value_or(-1);
    }
    if (!child_->hasExited()) {
        child_->signal(SIGTERM);
        if (!child_->waitForExit(timeout)) {
            child_->signal(SIGKILL);
            (void)child_->waitForExit(kKillPatience);
        }
    }
    return child_->waitForExit(Clock::now()).value_or(-1);
}

ConsoleCounts ServerChild::counts() const {
    ConsoleCounts copy;
    if (child_) {
        // Copied under the lock, so the figures all belong to the same moment.
        child_->inspect([&] { copy = counts_; });
    }
    return copy;
}

std::vector<std::string> ServerChild::errorLines() const {
    std::vector<std::string> lines;
    if (!child_) {
        return lines;
    }
    child_->inspect([&] {
        lines = errors_;
        // With 53 error lines the first 50 are returned, followed by "... and 3 more".
        if (errorCount_ > errors_.size()) {
            lines.push_back("... and " + std::to_string(errorCount_ - errors_.size()) + " more");
        }
    });
    return lines;
}

// Looks only among the kept "Server stopped on " lines and wants the whole line equal; any other
// text gives false even if it was printed.
bool ServerChild::printed(const std::string& exact) const {
    bool found = false;
    if (child_) {
        child_->inspect([&] {
            for (const std::string& line : lastLines_) {
                found = found || line == exact;
            }
        });
    }
    return found;
}

}  // namespace hubrik::soak
