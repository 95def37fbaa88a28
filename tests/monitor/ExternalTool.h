// File: tests/monitor/ExternalTool.h
// The ecosystem's own programs (promtool, prometheus, chromium) in tests: found on PATH or
// not at all, and run through the suites' one child-process harness, each run bounded in
// time and ended by its pid.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hubrik::monitor_test {

/// The first of `names` found on PATH, as a full path.
[[nodiscard]] std::optional<std::string> findTool(const std::vector<std::string>& names);

struct ToolResult {
    int status = -1;       ///< exit status, 128 + signal, or -1 when killed at the deadline
    std::string output;    ///< standard output and standard error, interleaved
};

/// Runs `argv` with `input` on standard input and waits for it up to `timeout`; killed
/// (SIGKILL, by pid) when it runs longer.
[[nodiscard]] ToolResult runTool(const std::vector<std::string>& argv, const std::string& input,
                                 std::chrono::milliseconds timeout);

/// A fresh directory under TMPDIR, removed with everything in it when destroyed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

/// A free TCP port on 127.0.0.1 as of now (bound and released).
[[nodiscard]] int freeLoopbackPort();

}  // namespace hubrik::monitor_test
