// File: bench/Progress.h
// A single self-overwriting status line for an operator watching a run. Only on a terminal:
// a pipe or a file gets the summary alone, so scripts never see carriage returns.
#pragma once

#include <cstdint>
#include <string>

namespace hubrik::bench {

class ProgressLine {
public:
    /// Shown only when `wanted` and standard output is a terminal.
    explicit ProgressLine(bool wanted);

    [[nodiscard]] bool enabled() const noexcept { return enabled_; }

    /// Redraws at most a few times a second; `describe` runs only when the line is redrawn.
    template <typename Describe>
    void update(std::uint64_t nowNs, Describe&& describe) {
        if (enabled_ && nowNs - lastNs_ >= kIntervalNs) {
            lastNs_ = nowNs;
            show(describe());
        }
    }

    /// Erases the line, so the summary starts on a clean one.
    void clear();

private:
    static constexpr std::uint64_t kIntervalNs = 250'000'000;

    void show(const std::string& text);

    bool enabled_;
    bool shown_ = false;
    std::uint64_t lastNs_ = 0;
};

}  // namespace hubrik::bench
