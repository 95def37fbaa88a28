#include "ServerProcess.h"

#include <gtest/gtest.h>

#include <utility>

namespace hubrik::e2e {

namespace {

std::vector<std::string> withProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), HUBRIK_SERVER_BINARY);
    return arguments;
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> arguments)
    : child_(support::ChildProcess::Options{
          withProgram(std::move(arguments)), support::ChildProcess::Input::kNothing, false,
          [this](support::Stream stream, std::string_view line) {
              (stream == support::Stream::kOut ? out_ : err_).emplace_back(line);
          }}) {
    if (!child_.started()) {
        ADD_FAILURE() << "cannot start the server: " << child_.error();
    }
}

ServerProcess::~ServerProcess() = default;

void ServerProcess::signal(int signal) { child_.signal(signal); }

std::optional<ConsoleLine> ServerProcess::waitForLine(const LineMatcher& matches,
                                                      milliseconds timeout, std::size_t from) {
    std::optional<ConsoleLine> found;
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
        Clock::now() + timeout);
    return found;
}

std::optional<ConsoleLine> ServerProcess::waitForLine(std::string_view exact,
                                                      milliseconds timeout, std::size_t from) {
    return waitForLine([exact](std::string_view line) { return line == exact; }, timeout, from);
}

std::optional<std::uint16_t> ServerProcess::port(milliseconds timeout) {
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
    return child_.waitForExit(timeout);
}

bool ServerProcess::hasExited() const { return child_.hasExited(); }

}  // namespace hubrik::e2e
