#include "ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace hubrik::e2e {

namespace {

int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

/// One captured stream: bytes come in arbitrary chunks, lines go out whole.
struct Capture {
    int fd = -1;
    std::vector<std::string>* lines = nullptr;
    std::string partial;
};

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> arguments) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec, so a server started later in the same test process does not inherit
    // these ends and keep them open after this child has gone.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed: errno " << errno;
        reaped_ = true;
        return;
    }
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    arguments.insert(arguments.begin(), HUBRIK_SERVER_BINARY);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        static constexpr char kExecFailed[] = "exec of the server binary failed\n";
        (void)!::write(STDERR_FILENO, kExecFailed, sizeof kExecFailed - 1);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (nothing >= 0) {
        ::close(nothing);
    }
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed: errno " << errno;
        ::close(out[0]);
        ::close(err[0]);
        reaped_ = true;
        return;
    }
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { pump(outFd, errFd); });
}

ServerProcess::~ServerProcess() {
    {
        const std::scoped_lock lock(mutex_);
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
        }
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

void ServerProcess::signal(int signal) {
    const std::scoped_lock lock(mutex_);
    if (!reaped_) {
        ::kill(pid_, signal);
    }
}

void ServerProcess::pump(int outFd, int errFd) {
    std::array<Capture, 2> captures{Capture{outFd, &out_, {}}, Capture{errFd, &err_, {}}};
    std::array<char, 64 * 1024> chunk{};
    for (;;) {
        std::array<pollfd, 2> watched{};
        nfds_t count = 0;
        for (const Capture& capture : captures) {
            if (capture.fd >= 0) {
                watched[count++] = pollfd{capture.fd, POLLIN, 0};
            }
        }
        if (count == 0) {
            break;
        }
        if (::poll(watched.data(), count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            Capture& capture = captures[watched[i].fd == captures[0].fd ? 0 : 1];
            const ssize_t got = ::read(capture.fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            const std::scoped_lock lock(mutex_);
            if (got > 0) {
                const std::size_t scanFrom = capture.partial.size();
                capture.partial.append(chunk.data(), static_cast<std::size_t>(got));
                std::size_t start = 0;
                for (std::size_t at = capture.partial.find('\n', scanFrom);
                     at != std::string::npos; at = capture.partial.find('\n', start)) {
                    capture.lines->emplace_back(capture.partial, start, at - start);
                    start = at + 1;
                }
                capture.partial.erase(0, start);
            } else {
                if (!capture.partial.empty()) {
                    capture.lines->push_back(std::move(capture.partial));
                    capture.partial.clear();
                }
                ::close(capture.fd);
                capture.fd = -1;
            }
            changed_.notify_all();
        }
    }
    // Both streams are at their end, so the child has ended or is about to. Wait without
    // reaping, then reap under the lock, so the destructor never signals a pid that the
    // system may already have given to another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    const std::scoped_lock lock(mutex_);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
        exitStatus_ = decodeStatus(status);
    }
    reaped_ = true;
    changed_.notify_all();
}

std::optional<ConsoleLine> ServerProcess::waitForLine(const LineMatcher& matches,
                                                      milliseconds timeout, std::size_t from) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    for (;;) {
        for (; next < out_.size(); ++next) {
            if (matches(out_[next])) {
                return ConsoleLine{next, out_[next]};
            }
        }
        if (reaped_) {
            return std::nullopt;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            next == out_.size()) {
            return std::nullopt;
        }
    }
}

std::optional<ConsoleLine> ServerProcess::waitForLine(std::string_view exact,
                                                      milliseconds timeout, std::size_t from) {
    return waitForLine([exact](std::string_view line) { return line == exact; }, timeout, from);
}

std::optional<std::uint16_t> ServerProcess::port(milliseconds timeout) {
    static constexpr std::string_view kPrefix = "Listening on port ";
    if (port_) {
        return port_;
    }
    const auto line = waitForLine(
        [](std::string_view text) { return text.starts_with(kPrefix); }, timeout);
    if (!line) {
        return std::nullopt;
    }
    const char* const first = line->text.data() + kPrefix.size();
    const char* const last = line->text.data() + line->text.size();
    std::uint16_t value = 0;
    const auto [stop, error] = std::from_chars(first, last, value);
    if (error != std::errc{} || stop == first) {
        return std::nullopt;
    }
    port_ = value;
    return port_;
}

std::vector<std::string> ServerProcess::lines() const {
    const std::scoped_lock lock(mutex_);
    return out_;
}

std::vector<std::string> ServerProcess::errorLines() const {
    const std::scoped_lock lock(mutex_);
    return err_;
}

std::size_t ServerProcess::lineCount() const {
    const std::scoped_lock lock(mutex_);
    return out_.size();
}

std::optional<int> ServerProcess::waitForExit(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return reaped_; })) {
        return std::nullopt;
    }
    return exitStatus_;
}

bool ServerProcess::hasExited() const {
    const std::scoped_lock lock(mutex_);
    return reaped_;
}

}  // namespace hubrik::e2e
