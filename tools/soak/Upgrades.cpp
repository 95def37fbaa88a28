#include "soak/Upgrades.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <utility>

namespace hubrik::soak {

namespace {
/// Longer than the server's own limits for a hand-over (2 s to stop, 5 s to take over).
constexpr std::chrono::milliseconds kAnswerWait{15000};
}  // namespace

Upgrades::Upgrades(std::string socketPath, Clock::duration interval)
    : socketPath_(std::move(socketPath)), interval_(interval), next_(Clock::now() + interval) {}

void Upgrades::tick(ServerChild& server, Violations& violations) {
    if (Clock::now() < next_) {
        return;
    }
    const auto answer = askAdminSocket(socketPath_, "upgrade", kAnswerWait);
    next_ = Clock::now() + interval_;
    const auto pid = answer ? numberField(*answer, "pid") : std::nullopt;
    if (!answer || answer->find("\"ok\":true") == std::string::npos || !pid) {
        violations.add(Violation::kServer,
                       "upgrade " + std::to_string(done_ + 1) + " failed: " +
                           (answer ? *answer : std::string("no answer on the admin socket")));
        return;
    }
    server.followSuccessor(static_cast<pid_t>(*pid));
    ++done_;
    if (const auto took = numberField(*answer, "handover_ms"); took && *took > longestMs_) {
        longestMs_ = *took;
    }
}

std::optional<std::string> askAdminSocket(const std::string& path, const std::string& request,
                                          std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    std::optional<std::string> line;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string text = request + "\n";
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(text.size())) {
            std::string in;
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (in.find('\n') == std::string::npos) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd wanted{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) {
                    break;
                }
                char buffer[4096];
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                in.append(buffer, static_cast<std::size_t>(got));
            }
            if (const std::size_t feed = in.find('\n'); feed != std::string::npos) {
                line = in.substr(0, feed);
            }
        }
    }
    ::close(fd);
    return line;
}

std::optional<std::int64_t> numberField(const std::string& answer, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = answer.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const char* begin = answer.data() + at + key.size();
    const auto [end, error] = std::from_chars(begin, answer.data() + answer.size(), value);
    if (error != std::errc() || end == begin) {
        return std::nullopt;
    }
    return value;
}

}  // namespace hubrik::soak
