/*
 * Starts a server as a child process and lets a test watch its console. The child's reader thread
 * appends lines to out_ and err_ under the child's lock, so the waits and snapshots here go
 * through child_ to look at them. The public constructors all end in the private one, which puts
 * the environment together and starts the child. Once followSuccessor has named another process,
 * signals go to that one, while the exit status still belongs to the child started here.
 */
#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/Memory.h"
#include "support/Waiting.h"

namespace hubrik::e2e {

namespace {

std::vector<std::string> commandLineOf(std::vector<std::string> arguments,
                                       const Launch& launch) {
    arguments.insert(arguments.begin(),
                     launch.binary.empty() ? std::string(HUBRIK_SERVER_BINARY) : launch.binary);
    // Inserted second so that it ends up ahead of the binary: through {"tool"} and arguments {"0"}
    // give "tool", the binary, "0".
    arguments.insert(arguments.begin(), launch.through.begin(), launch.through.end());
    return arguments;
}

std::string serverTunables() {
    return platform::tunablesForServer(std::getenv("GLIBC_TUNABLES"));
}

/// The port of a TCP socket that process `pid` listens on, as the system lists it; none while
/// it has none. For a server whose console says nothing.
std::optional<std::uint16_t> listeningPortOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // The network tables list sockets of other processes too, so the inodes behind this process's
    // own descriptors are gathered first and decide which row counts.
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (target.starts_with("socket:[") && target.ends_with("]")) {
            // Cuts off the 8 characters of "socket:[" and the closing bracket: "socket:[4711]" has
            // 13 characters, so 13 - 9 = 4 are kept, "4711".
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    for (const char* table : {"/net/tcp6", "/net/tcp"}) {
        std::ifstream in(proc + table);
        std::string row;
        std::getline(in, row);  // the heading
        while (std::getline(in, row)) {
            std::istringstream fields(row);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout,
                inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            constexpr std::string_view kListening = "0A";
            if (state == kListening && inodes.contains(inode)) {
                // Address and port are hexadecimal: "00000000:1F90" gives 8080.
                return static_cast<std::uint16_t>(
                    std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
            }
        }
    }
    return std::nullopt;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> arguments)
    : ServerProcess(std::move(arguments), support::ChildProcess::Output::kRead) {}

ServerProcess::ServerProcess(std::vector<std::string> arguments,
                             support::ChildProcess::Output output)
    : ServerProcess(CommandLine{commandLineOf(std::move(arguments), {})}, output,
                    serverTunables()) {}

ServerProcess::ServerProcess(std::vector<std::string> arguments, const Launch& launch)
    : ServerProcess(CommandLine{commandLineOf(std::move(arguments), launch)}, launch.output,
                    launch.tunables.value_or(serverTunables()), launch.environment) {}

// The callback runs on the child's reader thread and writes to out_ and err_, so both must be
// constructed before child_ starts it. A failed start is reported as a test failure, not thrown.
ServerProcess::ServerProcess(CommandLine commandLine, support::ChildProcess::Output output,
                             const std::string& tunables, std::vector<std::string> environment)
    : consoleRead_(output == support::ChildProcess::Output::kRead),
      child_(support::ChildProcess::Options{
          std::move(commandLine.words), support::ChildProcess::Input::kNothing, false,
          [this](support::Stream stream, std::string_view line) {
              (stream == support::Stream::kOut ? out_ : err_).emplace_back(line);
          },
          output, [&] {
              environment.insert(environment.begin(), "GLIBC_TUNABLES=" + tunables);
              return std::move(environment);
          }()}) {
    if (!child_.started()) {
        ADD_FAILURE() << "cannot start the server: " << child_.error();
    }
}

ServerProcess::~ServerProcess() {
    if (successor_ > 0) {
        // It holds the console's pipe: the reader ends only once it is gone.
        (void)::kill(successor_, SIGKILL);
    }
}

void ServerProcess::signal(int signal) {
    // kill() with -1, the value before any upgrade, would signal every process the caller may
    // signal, hence the check.
    if (successor_ > 0) {
        (void)::kill(successor_, signal);
    } else {
        child_.signal(signal);
    }
}

bool ServerProcess::servingProcessEnded() const {
    if (successor_ <= 0) {
        return hasExited();
    }
    // The successor is not this process's child, so it cannot be waited for; its /proc entry tells
    // instead, and a missing one means it is gone.
    std::ifstream stat("/proc/" + std::to_string(successor_) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return true;
    }
    // The name in parentheses may itself hold spaces or brackets, so the last bracket is sought.
    // In "4711 (a) b) Z 1" the state stands two characters after it; text too short to have one
    // counts as ended.
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

std::optional<ConsoleLine> ServerProcess::waitForLine(const LineMatcher& matches,
                                                      milliseconds timeout, std::size_t from) {
    std::optional<ConsoleLine> found;
    // Kept outside the predicate, so a line that did not match is not tested again when the
    // predicate next runs.
    std::size_t next = from;
    (void)child_.waitUntil(
        [&] {
            for (; next < out_.size(); ++next) {
                if (matches(out_[next])) {
                    found = ConsoleLine{next, out_[next]};
                    return true;
                }
            }
            return false;
        },
        support::deadlineAfter(timeout));
    return found;
}

std::optional<ConsoleLine> ServerProcess::waitForLine(std::string_view exact,
                                                      milliseconds timeout, std::size_t from) {
    return waitForLine([exact](std::string_view line) { return line == exact; }, timeout, from);
}

// The port found is kept in port_, so later calls return it at once. While polling, a server that
// has ended stops the wait early.
std::optional<std::uint16_t> ServerProcess::port(milliseconds timeout) {
    if (!port_ && !consoleRead_) {
        // Nothing signals a new listening socket: polled.
        (void)support::waitUntil(
            [this] { return (port_ = listeningPortOf(child_.pid())) || hasExited(); }, timeout,
            milliseconds{20});
    }
    if (!port_) {
        if (const auto line = waitForLine(
                [](std::string_view text) { return support::listeningPort(text).has_value(); },
                timeout)) {
            port_ = support::listeningPort(line->text);
        }
    }
    return port_;
}

std::vector<std::string> ServerProcess::lines() const {
    std::vector<std::string> copy;
    child_.inspect([&] { copy = out_; });
    return copy;
}

std::vector<std::string> ServerProcess::errorLines() const {
    std::vector<std::string> copy;
    child_.inspect([&] { copy = err_; });
    return copy;
}

std::size_t ServerProcess::lineCount() const {
    std::size_t count = 0;
    child_.inspect([&] { count = out_.size(); });
    return count;
}

std::optional<int> ServerProcess::waitForExit(milliseconds timeout) {
    return child_.waitForExit(support::patience(timeout));
}

// Speaks of the child started here even after followSuccessor; servingProcessEnded() answers for
// the successor.
bool ServerProcess::hasExited() const { return child_.hasExited(); }

}  // namespace hubrik::e2e
