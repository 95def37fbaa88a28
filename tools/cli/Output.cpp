#include "cli/Output.h"

#include <unistd.h>

#include <string>

#include "cli/Options.h"
#include "platform/WriteAll.h"

namespace hubrik::cli {

namespace {

void writeLine(int fd, std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix).append(text).push_back('\n');
    // Nowhere left to report a failed write of the client's own output.
    (void)platform::writeAll(fd, line);
}

}  // namespace

void printLine(std::string_view text) { writeLine(STDOUT_FILENO, {}, text); }

void printText(std::string_view text) { (void)platform::writeAll(STDOUT_FILENO, text); }

void printNote(std::string_view text) {
    writeLine(STDERR_FILENO, std::string(kProgramName) + ": ", text);
}

}  // namespace hubrik::cli
