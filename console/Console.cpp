#include "console/Console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace hubrik::console {

namespace {

// Guards the order of bytes on standard output and standard error; nothing else.
std::mutex& consoleMutex() {
    static std::mutex mutex;
    return mutex;
}

void writeWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone made our standard output non-blocking: wait instead of dropping.
            pollfd waitFor{fd, POLLOUT, 0};
            (void)::poll(&waitFor, 1, -1);
        } else if (errno != EINTR) {
            return;
        }
    }
}

void printTo(int fd, std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    const std::scoped_lock lock(consoleMutex());
    writeWhole(fd, whole);
}

}  // namespace

void printLine(std::string_view line) { printTo(STDOUT_FILENO, line); }

void printError(std::string_view line) { printTo(STDERR_FILENO, line); }

void finishAndExit(std::initializer_list<std::string_view> lines, int status) {
    std::string whole;
    for (const auto line : lines) {
        whole.append(line).push_back('\n');
    }
    // Held until the process is gone: whatever another thread prints from now on never starts.
    consoleMutex().lock();
    writeWhole(STDOUT_FILENO, whole);
    ::_exit(status);
}

}  // namespace hubrik::console
