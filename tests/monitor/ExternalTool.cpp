/*
 * Helpers for tests that run outside programs: they locate a tool on the PATH, run it with given
 * input under a time limit, and supply a scratch directory and a free port. The functions share no
 * state, and failures come back as values (an empty optional, the error text as output, an empty
 * path_, port 0).
 */
#include "ExternalTool.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/ChildProcess.h"

namespace hubrik::monitor_test {

std::optional<std::string> findTool(const std::vector<std::string>& names) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::vector<std::string> entries;
    for (std::string dir; std::getline(dirs, dir, ':');) {
        entries.push_back(dir);
    }
    // The order of names outranks the order of directories: for {"a", "b"}, an "a" in the last
    // directory wins over a "b" in the first.
    for (const std::string& name : names) {
        for (const std::string& dir : entries) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

// When the tool cannot start or overruns, status keeps the value ToolResult starts with; output
// then holds the start error or what was captured before the kill.
ToolResult runTool(const std::vector<std::string>& argv, const std::string& input,
                   std::chrono::milliseconds timeout) {
    support::ChildProcess child = support::ChildProcess::withPipes(argv, input);
    ToolResult result;
    if (!child.started()) {
        result.output = child.error();
        return result;
    }
    if (const auto status = child.waitForExit(timeout)) {
        result.status = *status;
    } else {
        child.signal(SIGKILL);
        (void)child.waitForExit(std::chrono::seconds{10});
    }
    result.output = child.out() + child.err();
    return result;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/hubrik-monitor-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so path_ is taken afterwards and stays empty
    // on failure, which the destructor checks.
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        // Selects the overload that reports failure through a code, since an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace hubrik::monitor_test
