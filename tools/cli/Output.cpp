#include "cli/Output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/Options.h"

namespace hubrik::cli {

namespace {

void writeWhole(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno != EINTR) {
            return;
        }
    }
}

void writeLine(int fd, std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix).append(text).push_back('\n');
    writeWhole(fd, line);
}

}  // namespace

void printLine(std::string_view text) { writeLine(STDOUT_FILENO, {}, text); }

void printNote(std::string_view text) {
    writeLine(STDERR_FILENO, std::string(kProgramName) + ": ", text);
}

}  // namespace hubrik::cli
