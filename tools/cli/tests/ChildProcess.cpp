/*
 * Starts a program with fork and exec, on three pipes or on one pseudo-terminal, and collects what
 * it writes until a deadline. Both waiting calls read through pump(), which appends to the stored
 * output and closes a descriptor once its output has ended. The program is reaped after that,
 * either by waitForExit() or, if it is still running, by the destructor. A pid or descriptor of -1
 * means there is nothing left to reap or close.
 */
#include "cli/tests/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace hubrik::cli::test {

namespace {

// Reads errno, so it has to be called before anything else can overwrite it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
    int read = -1;
    int write = -1;
};

// Close-on-exec matters here: a child that inherited the write end of its own input pipe would
// never see end of input. The copies dup2() makes lack the flag and survive exec.
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        fail("pipe2");
    }
    return {fds[0], fds[1]};
}

// The pointers borrow from `argv`, which must outlive them. Callers build the list before fork(),
// since allocating is not async-signal-safe in the child.
std::vector<char*> argvFor(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const auto& arg : argv) {
        pointers.push_back(const_cast<char*>(arg.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

/// In the child: only async-signal-safe calls from here to exec.
[[noreturn]] void execWith(const std::vector<char*>& argv, int in, int out, int err) {
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write");
        }
        // write() may take only part: if 4 of 10 bytes went out, the loop goes on with the other
        // 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

ChildProcess ChildProcess::withPipes(const std::vector<std::string>& argv, std::string_view input) {
    const auto args = argvFor(argv);
    const Pipe in = makePipe();
    const Pipe out = makePipe();
    const Pipe err = makePipe();
    ChildProcess child;
    child.pid_ = ::fork();
    if (child.pid_ < 0) {
        fail("fork");
    }
    if (child.pid_ == 0) {
        execWith(args, in.read, out.write, err.write);
    }
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    // The write ends now belong to the child alone, so read() reports the end of output once they
    // are closed there.
    child.outFd_ = out.read;
    child.errFd_ = err.read;
    // Small inputs fit the pipe, so this never waits for the child.
    writeAll(in.write, input);
    ::close(in.write);
    return child;
}

ChildProcess ChildProcess::onTerminal(const std::vector<std::string>& argv) {
    const auto args = argvFor(argv);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) < 0 || ::unlockpt(master) < 0) {
        fail("posix_openpt");
    }
    const char* name = ::ptsname(master);
    if (name == nullptr) {
        fail("ptsname");
    }
    // O_NOCTTY keeps this terminal from becoming the controlling terminal of the test itself.
    const int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        fail("open terminal");
    }
    ChildProcess child;
    child.pid_ = ::fork();
    if (child.pid_ < 0) {
        fail("fork");
    }
    if (child.pid_ == 0) {
        ::setsid();
        execWith(args, terminal, terminal, terminal);
    }
    ::close(terminal);
    child.inFd_ = master;
    child.outFd_ = master;
    return child;
}

// The source is left with -1 everywhere, so its destructor neither kills the program nor closes
// its descriptors.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      inFd_(std::exchange(other.inFd_, -1)),
      outFd_(std::exchange(other.outFd_, -1)),
      errFd_(std::exchange(other.errFd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // On a terminal both members hold the same number, which must be closed only once.
    if (inFd_ != outFd_) {
        closeFd(inFd_);
    }
    closeFd(outFd_);
    closeFd(errFd_);
}

void ChildProcess::closeFd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void ChildProcess::type(std::string_view text) { writeAll(inFd_, text); }

bool ChildProcess::pump(Clock::time_point deadline) {
    pollfd watched[2];
    nfds_t count = 0;
    if (outFd_ >= 0) {
        watched[count++] = {outFd_, POLLIN, 0};
    }
    if (errFd_ >= 0) {
        watched[count++] = {errFd_, POLLIN, 0};
    }
    if (count == 0) {
        return false;
    }
    // Rounds up, so 0.4 ms left becomes a wait of 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(watched, count, static_cast<int>(left)) <= 0) {
        return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (watched[i].revents == 0) {
            continue;
        }
        // A reference to the member, so that closeFd() below resets it and the next pump() no
        // longer watches it.
        int& fd = watched[i].fd == outFd_ ? outFd_ : errFd_;
        std::string& into = watched[i].fd == outFd_ ? out_ : err_;
        char chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            into.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // End of output; a terminal whose program has gone reads as EIO.
            if (fd == inFd_) {
                // Must come before closeFd(), which sets `fd` to -1; the comparison would then
                // fail and leave a stale number for the destructor to close.
                inFd_ = -1;
            }
            closeFd(fd);
        }
    }
    return true;
}

bool ChildProcess::waitForOutput(std::string_view text, Clock::time_point deadline) {
    // Searches everything collected so far, so text split across two reads is found, and text from
    // before this call matches at once.
    while (out_.find(text) == std::string::npos) {
        if (!pump(deadline)) {
            return false;
        }
    }
    return true;
}

std::optional<int> ChildProcess::waitForExit(Clock::time_point deadline) {
    while (pump(deadline)) {
    }
    // pump() returns false for an expired deadline as well as for ended output; a descriptor still
    // open means the output had not ended.
    if (outFd_ >= 0 || errFd_ >= 0) {
        return std::nullopt;
    }
    // The output has ended, so the program is ending: a pidfd becomes readable when it has.
    // Through syscall(): this glibc declares pidfd_open without C linkage for C++.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exited < 0) {
        fail("pidfd_open");
    }
    pollfd waitFor{exited, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped to 0 because a negative timeout would make poll() wait without limit.
    const int ready = ::poll(&waitFor, 1, static_cast<int>(std::max<long long>(left, 0)));
    ::close(exited);
    int status = 0;
    if (ready <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) {
        return std::nullopt;
    }
    // Once reaped, the pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    // A program ended by SIGKILL, signal 9, yields 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hubrik::cli::test
