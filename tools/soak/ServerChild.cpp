#include "soak/ServerChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace hubrik::soak {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kKeptErrorLines = 50;
constexpr std::size_t kKeptNotableLines = 10;

int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

/// The text after "(CID=n) ", or empty for lines about no handler.
std::string_view handlerText(std::string_view line) {
    if (!line.starts_with("(CID=")) {
        return {};
    }
    const auto end = line.find(") ");
    return end == std::string_view::npos ? std::string_view{} : line.substr(end + 2);
}

}  // namespace

ServerChild::ServerChild(const std::string& binary, const std::string& consoleCopy) {
    if (!consoleCopy.empty()) {
        copy_ = std::fopen(consoleCopy.c_str(), "w");
        if (copy_ == nullptr) {
            error_ = "cannot write " + consoleCopy + ": " + std::strerror(errno);
            return;
        }
    }
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Built before fork: after it, the child makes only async-signal-safe calls.
    std::string path = binary;
    std::string port = "0";
    std::array<char*, 3> argv{path.data(), port.data(), nullptr};

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        static constexpr char kFailed[] = "hubrik-soak: cannot run the server binary\n";
        (void)!::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (nothing >= 0) {
        ::close(nothing);
    }
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { pump(outFd, errFd); });
}

ServerChild::~ServerChild() {
    if (pid_ > 0 && !exitStatus_) {
        (void)stop(milliseconds(5000));
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (copy_ != nullptr) {
        std::fclose(copy_);
    }
}

void ServerChild::pump(int outFd, int errFd) {
    struct Stream {
        int fd;
        bool isError;
        std::string partial;
    };
    std::array<Stream, 2> streams{Stream{outFd, false, {}}, Stream{errFd, true, {}}};
    std::vector<char> chunk(256 * 1024);
    for (;;) {
        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        for (const Stream& stream : streams) {
            if (stream.fd >= 0) {
                watched[count++] = pollfd{stream.fd, POLLIN, 0};
            }
        }
        if (count == 0) {
            return;
        }
        if (::poll(watched.data(), count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            Stream& stream = streams[watched[i].fd == streams[0].fd ? 0 : 1];
            const ssize_t got = ::read(stream.fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                ::close(stream.fd);
                stream.fd = -1;
                continue;
            }
            const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
            if (copy_ != nullptr && !stream.isError) {
                (void)std::fwrite(bytes.data(), 1, bytes.size(), copy_);
            }
            const std::scoped_lock lock(mutex_);
            std::size_t start = 0;
            for (auto end = bytes.find('\n'); end != std::string_view::npos;
                 start = end + 1, end = bytes.find('\n', start)) {
                std::string_view line = bytes.substr(start, end - start);
                if (!stream.partial.empty()) {
                    stream.partial.append(line);
                    line = stream.partial;
                }
                if (stream.isError) {
                    if (errors_.size() < kKeptErrorLines) {
                        errors_.emplace_back(line);
                    }
                    ++errorCount_;
                } else {
                    takeLine(line);
                }
                stream.partial.clear();
            }
            stream.partial.append(bytes.substr(start));
            changed_.notify_all();
        }
    }
}

void ServerChild::takeLine(std::string_view line) {
    ++counts_.lines;
    if (line.starts_with("(")) {
        const std::string_view text = handlerText(line);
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
    } else if (line.starts_with("Listening on port ") && !port_) {
        const std::string_view number = line.substr(18);
        std::uint16_t value = 0;
        const auto [stop, failure] =
            std::from_chars(number.data(), number.data() + number.size(), value);
        if (failure == std::errc{} && stop != number.data()) {
            port_ = value;
        }
    } else if (line.starts_with("Server stopped on ")) {
        lastLines_.emplace_back(line);
    }
}

std::optional<std::uint16_t> ServerChild::waitForPort(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!port_) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    return port_;
}

bool ServerChild::reap(bool wait) {
    if (exitStatus_) {
        return true;
    }
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        exitStatus_ = decodeStatus(status);
        return true;
    }
    return false;
}

bool ServerChild::hasExited() { return reap(false); }

std::optional<std::string> ServerChild::requestStats(milliseconds timeout) {
    if (hasExited()) {
        return std::nullopt;
    }
    std::unique_lock lock(mutex_);
    const std::size_t before = stats_.size();
    (void)::kill(pid_, SIGUSR1);
    if (!changed_.wait_for(lock, timeout, [this, before] { return stats_.size() > before; })) {
        return std::nullopt;
    }
    return stats_.back();
}

int ServerChild::stop(milliseconds timeout) {
    if (!hasExited() && pid_ > 0) {
        (void)::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!hasExited() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(10));
        }
        if (!exitStatus_) {
            (void)::kill(pid_, SIGKILL);
            (void)reap(true);
        }
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    return exitStatus_.value_or(-1);
}

ConsoleCounts ServerChild::counts() const {
    const std::scoped_lock lock(mutex_);
    return counts_;
}

std::vector<std::string> ServerChild::errorLines() const {
    const std::scoped_lock lock(mutex_);
    std::vector<std::string> lines = errors_;
    if (errorCount_ > errors_.size()) {
        lines.push_back("... and " + std::to_string(errorCount_ - errors_.size()) + " more");
    }
    return lines;
}

bool ServerChild::printed(const std::string& exact) const {
    const std::scoped_lock lock(mutex_);
    for (const std::string& line : lastLines_) {
        if (line == exact) {
            return true;
        }
    }
    return false;
}

}  // namespace hubrik::soak
