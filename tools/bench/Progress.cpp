/*
 * Draws in place: the carriage return goes back to the first column and the escape erases to the
 * line's end, so a shorter text leaves no remains.
 */
#include "bench/Progress.h"

#include <unistd.h>

#include <cstdio>

namespace hubrik::bench {

ProgressLine::ProgressLine(bool wanted) : enabled_(wanted && ::isatty(STDOUT_FILENO) == 1) {}

void ProgressLine::show(const std::string& text) {
    std::fputs(("\r" + text + "\x1b[K").c_str(), stdout);
    std::fflush(stdout);
    shown_ = true;
}

void ProgressLine::clear() {
    if (shown_) {
        std::fputs("\r\x1b[K", stdout);
        std::fflush(stdout);
        shown_ = false;
    }
}

}  // namespace hubrik::bench
