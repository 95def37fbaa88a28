#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/Mutex.h"
#include "platform/WriteAll.h"

namespace hubrik::support {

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

void closeFd(int& fd) noexcept {
    if (fd >= 0) {
        (void)::close(fd);
        fd = -1;
    }
}

/// Both ends close-on-exec, so a child started later does not inherit them and keep a pipe
/// open after its own child has gone.
bool makePipe(int& readEnd, int& writeEnd) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd = fds[0];
    writeEnd = fds[1];
    return true;
}

}  // namespace

struct ChildProcess::State {
    std::vector<std::string> argv;
    std::function<void(Stream, std::string_view)> onLine;
    pid_t pid = -1;
    std::string error;
    int inFd = -1;  ///< the input pipe or the terminal's master side: owner thread only
    int stalledFd = -1;  ///< the unread end of a stalled standard output: owner thread only

    mutable platform::Mutex mutex;
    platform::ConditionVariable changed;
    bool keepText GUARDED_BY(mutex) = true;
    std::string out GUARDED_BY(mutex);
    std::string err GUARDED_BY(mutex);
    bool reaped GUARDED_BY(mutex) = false;  // after it, pid may name another process
    int exitStatus GUARDED_BY(mutex) = -1;
    std::thread reader;

    void pump(int outFd, int errFd);
};

ChildProcess::ChildProcess(Options options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.argv = std::move(options.argv);
    s.onLine = std::move(options.onLine);
    s.keepText = options.keepText;

    // The child's ends, and the parent's reading ends.
    int childIn = -1;
    int childOut = -1;
    int childErr = -1;
    int outFd = -1;
    int errFd = -1;
    // Runs before the reader thread starts, while nothing else sees `s`: no lock, as in the
    // constructor around it (which the analysis leaves out).
    const auto fail = [&](const char* what) NO_THREAD_SAFETY_ANALYSIS {
        s.error = std::string(what) + ": " + std::strerror(errno);
        s.reaped = true;
        // On a terminal the child's three ends are one descriptor: closed once.
        if (childOut == childIn) {
            childOut = -1;
        }
        if (childErr == childIn) {
            childErr = -1;
        }
        for (int* fd : {&childIn, &childOut, &childErr, &outFd, &errFd, &s.inFd}) {
            closeFd(*fd);
        }
    };
    switch (options.input) {
    case Input::kNothing:
        childIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (childIn < 0) {
            fail("open /dev/null");
            return;
        }
        break;
    case Input::kPipe:
        if (!makePipe(childIn, s.inFd)) {
            fail("pipe2");
            return;
        }
        break;
    case Input::kTerminal: {
        s.inFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (s.inFd < 0 || ::grantpt(s.inFd) < 0 || ::unlockpt(s.inFd) < 0) {
            fail("posix_openpt");
            return;
        }
        const char* name = ::ptsname(s.inFd);
        childIn = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The reader reads a descriptor of its own, so type() never writes to one it closed.
        outFd = ::fcntl(s.inFd, F_DUPFD_CLOEXEC, 0);
        if (childIn < 0 || outFd < 0) {
            fail("open terminal");
            return;
        }
        childOut = childIn;
        childErr = childIn;
        break;
    }
    }
    const Output output = options.input == Input::kTerminal ? Output::kRead : options.output;
    if (options.input != Input::kTerminal && output != Output::kClosed &&
        (!makePipe(outFd, childOut) || !makePipe(errFd, childErr))) {
        fail("pipe2");
        return;
    }
    if (output == Output::kStalled) {
        // Held open and never read: the child's writes fill the pipe and then wait.
        s.stalledFd = outFd;
        outFd = -1;
    }

    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<char*> argv;
    for (std::string& argument : s.argv) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = std::move(options.environment);
    const auto replaced = [&environment](std::string_view inherited) {
        return std::any_of(environment.begin(), environment.end(), [inherited](const auto& e) {
            const std::string_view name = std::string_view(e).substr(0, e.find('='));
            return inherited.starts_with(name) && inherited.substr(name.size()).starts_with('=');
        });
    };
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry)) {
            envp.push_back(*entry);
        }
    }
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const bool terminal = options.input == Input::kTerminal;

    s.pid = ::fork();
    if (s.pid == 0) {
        if (terminal) {
            (void)::setsid();
        }
        if (output == Output::kClosed) {
            // The harness's own descriptors are close-on-exec: the program finds these three
            // numbers free, as when started with them closed.
            (void)::close(STDIN_FILENO);
            (void)::close(STDOUT_FILENO);
            (void)::close(STDERR_FILENO);
        } else if (::dup2(childIn, STDIN_FILENO) < 0 || ::dup2(childOut, STDOUT_FILENO) < 0 ||
                   ::dup2(childErr, STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        static constexpr char kExecFailed[] = "cannot run the program: exec failed\n";
        (void)!::write(STDERR_FILENO, kExecFailed, sizeof kExecFailed - 1);
        ::_exit(127);
    }
    if (s.pid < 0) {
        fail("fork");
        return;
    }
    closeFd(childIn);
    if (!terminal) {
        closeFd(childOut);
        closeFd(childErr);
    }
    s.reader = std::thread([&s, outFd, errFd] { s.pump(outFd, errFd); });
}

ChildProcess ChildProcess::withPipes(std::vector<std::string> argv, std::string_view input) {
    ChildProcess child(Options{std::move(argv), Input::kPipe, true, {}});
    if (child.started()) {
        // Small inputs fit the pipe, so this does not wait for the child.
        child.type(input);
        child.closeInput();
    }
    return child;
}

ChildProcess ChildProcess::onTerminal(std::vector<std::string> argv) {
    return ChildProcess(Options{std::move(argv), Input::kTerminal, true, {}});
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
    if (!state_) {
        return;
    }
    State& s = *state_;
    {
        const platform::MutexLock lock(s.mutex);
        if (!s.reaped && s.pid > 0) {
            (void)::kill(s.pid, SIGKILL);
        }
    }
    // The child is gone, so its output ends and the reader reaps it and ends.
    if (s.reader.joinable()) {
        s.reader.join();
    }
    closeFd(s.inFd);
    closeFd(s.stalledFd);
}

bool ChildProcess::started() const noexcept { return state_->pid > 0; }
const std::string& ChildProcess::error() const noexcept { return state_->error; }
pid_t ChildProcess::pid() const noexcept { return state_->pid; }

void ChildProcess::type(std::string_view bytes) {
    if (const std::error_code failure = platform::writeAll(state_->inFd, bytes)) {
        throw std::system_error(failure, "writing to the child");
    }
}

void ChildProcess::closeInput() noexcept { closeFd(state_->inFd); }

void ChildProcess::signal(int signal) {
    const platform::MutexLock lock(state_->mutex);
    if (!state_->reaped && state_->pid > 0) {
        (void)::kill(state_->pid, signal);
    }
}

bool ChildProcess::waitUntil(const std::function<bool()>& condition, Clock::time_point deadline) {
    platform::MutexLock lock(state_->mutex);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (state_->reaped) {
            return false;
        }
        if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            return condition();
        }
    }
}

void ChildProcess::inspect(const std::function<void()>& look) const {
    const platform::MutexLock lock(state_->mutex);
    look();
}

bool ChildProcess::waitForOutput(std::string_view text, Clock::time_point deadline) {
    return waitUntil(
        [&]() REQUIRES(state_->mutex) { return state_->out.find(text) != std::string::npos; },
        deadline);
}

std::string ChildProcess::out() const {
    const platform::MutexLock lock(state_->mutex);
    return state_->out;
}

std::string ChildProcess::err() const {
    const platform::MutexLock lock(state_->mutex);
    return state_->err;
}

void ChildProcess::dropText() {
    const platform::MutexLock lock(state_->mutex);
    state_->keepText = false;
    std::string().swap(state_->out);
    std::string().swap(state_->err);
}

std::optional<int> ChildProcess::waitForExit(Clock::time_point deadline) {
    platform::MutexLock lock(state_->mutex);
    const auto reaped = [this]() REQUIRES(state_->mutex) { return state_->reaped; };
    if (state_->pid <= 0 || !state_->changed.wait_until(lock, deadline, reaped)) {
        return std::nullopt;
    }
    return state_->exitStatus;
}

bool ChildProcess::hasExited() const {
    const platform::MutexLock lock(state_->mutex);
    return state_->reaped;
}

void ChildProcess::State::pump(int outFd, int errFd) {
    struct Capture {
        int fd;
        Stream stream;
        std::string partial;  ///< the unfinished line
    };
    std::array<Capture, 2> captures{Capture{outFd, Stream::kOut, {}},
                                     Capture{errFd, Stream::kErr, {}}};
    std::vector<char> chunk(64 * 1024);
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
            const platform::MutexLock lock(mutex);
            if (got > 0) {
                const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
                if (keepText) {
                    (capture.stream == Stream::kOut ? out : err).append(bytes);
                }
                if (onLine) {
                    const std::size_t scanFrom = capture.partial.size();
                    capture.partial.append(bytes);
                    std::size_t start = 0;
                    for (std::size_t at = capture.partial.find('\n', scanFrom);
                         at != std::string::npos; at = capture.partial.find('\n', start)) {
                        onLine(capture.stream,
                               std::string_view(capture.partial).substr(start, at - start));
                        start = at + 1;
                    }
                    capture.partial.erase(0, start);
                }
            } else {
                // The end of the stream; a terminal whose program has gone reads as EIO.
                if (onLine && !capture.partial.empty()) {
                    onLine(capture.stream, capture.partial);
                }
                closeFd(capture.fd);
            }
            changed.notify_all();
        }
    }
    for (Capture& capture : captures) {
        closeFd(capture.fd);
    }
    // Both streams are at their end, so the child has ended or is about to. Wait without
    // reaping, then reap under the lock, so nobody signals a pid that the system may already
    // have given to another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    const platform::MutexLock lock(mutex);
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) {
        exitStatus = decodeStatus(status);
    }
    reaped = true;
    changed.notify_all();
}

std::optional<std::uint16_t> listeningPort(std::string_view line) {
    static constexpr std::string_view kPrefix = "Listening on port ";
    if (!line.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(kPrefix.size());
    std::uint16_t value = 0;
    const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc{} || stop == rest.data()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace hubrik::support
