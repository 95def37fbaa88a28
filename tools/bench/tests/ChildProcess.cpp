/*
 * Starts a program with its standard output on a pipe and collects that output in buffer_, which
 * readMore fills for both waiting calls. waitForLine takes lines out of the buffer, so waitForExit
 * later returns only what is left. discardOutput hands the pipe to a thread of its own; after it
 * the waiting calls would compete with that thread for the same bytes.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace hubrik::bench::testing {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of programs started later: a stray copy of the write end
    // would hold back the end of the output. The child's dup2 copy loses the flag and survives
    // execv.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return;
    }
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    // The pointers are ready before the fork, so the child makes nothing but system calls: another
    // thread may have held the heap's lock at that moment. If execv fails, the child exits with
    // 127.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (nothing >= 0) {
        ::close(nothing);
    }
    out_ = pipeFds[0];
    if (pid_ < 0) {
        reaped_ = true;
    }
}

ChildProcess::~ChildProcess() {
    // The test for a positive pid matters: after a failed pipe2 it is still -1, and kill(-1) would
    // signal every process it may.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The child is gone, so the pipe reaches its end and the drain ends.
    if (drain_.joinable()) {
        // Joined before the close, as the thread still reads from this descriptor number.
        drain_.join();
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

bool ChildProcess::readMore(Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || out_ < 0) {
            return false;
        }
        pollfd watched{out_, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        // A signal cut the wait short: go round again with the time left computed anew.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        std::array<char, 64 * 1024> chunk{};
        const ssize_t got = ::read(out_, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        buffer_.append(chunk.data(), static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> ChildProcess::waitForLine(std::string_view prefix,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Lines already buffered are looked at before reading. With "a\nport 5\nrest" and the
        // prefix "port", "a" is dropped, "port 5" returned and "rest" kept. A last line without a
        // line feed is not returned.
        for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (line.starts_with(prefix)) {
                return line;
            }
        }
        if (!readMore(deadline)) {
            return std::nullopt;
        }
    }
}

void ChildProcess::discardOutput() {
    // Call it at most once: assigning to a thread that is still joinable ends the program.
    drain_ = std::thread([fd = out_] {
        std::array<char, 64 * 1024> chunk{};
        for (;;) {
            const ssize_t got = ::read(fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return;
            }
        }
    });
}

std::optional<std::pair<int, std::string>> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (readMore(deadline)) {
    }
    // The output has ended, so the child has exited or is about to: wait on a descriptor
    // that becomes readable when it has, with what is left of the deadline.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exited < 0) {
        return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd watched{exited, POLLIN, 0};
    int ready = 0;
    do {
        // A negative timeout would make poll wait without limit; 0 still notices a child that has
        // already exited.
        ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(0, left.count())));
    } while (ready < 0 && errno == EINTR);
    ::close(exited);
    int status = 0;
    if (ready == 1 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        // From here on the pid may belong to another process, so the destructor must not signal
        // it.
        reaped_ = true;
        // A child killed by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, becomes
        // 137.
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return std::pair{code, buffer_};
    }
    return std::nullopt;
}

}  // namespace hubrik::bench::testing
