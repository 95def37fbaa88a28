// File: support/Waiting.h
// Waiting for a condition with a deadline, and cutting waits short once they can no longer help.
//
// Every wait of the end-to-end harness (console lines, client lines, sends, exits) takes its
// deadline from here, and so can a test's own. Once the running test has failed, a wait that
// runs out its full patience only delays the verdict: the first fault has been reported, and
// one missing line usually makes every later one go missing too, so a failing case used to
// take half a minute or more. From the first failure on, each wait is cut to a moment
// (kWaitAfterFailure), enough for a reply to a line just sent, so the failures that follow
// are real ones; and all of the test's waits together end a little later (kAfterFailure),
// after which every wait looks once at what has happened and does not wait for more.
//
// Test thread only: the running test's result is gtest's, read without its lock, and the
// time a failed test may still wait is kept for one test at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace hubrik::support {

using Clock = std::chrono::steady_clock;

/// How long one wait may take once the running test has failed.
inline constexpr std::chrono::milliseconds kWaitAfterFailure{200};
/// How long after its first failure was seen a test may still wait at all.
inline constexpr std::chrono::milliseconds kAfterFailure{2000};

/// Whether the running test has a failure already (fatal or not).
[[nodiscard]] inline bool testHasFailed() { return ::testing::Test::HasFailure(); }

/// The deadline `timeout` from now; once the running test has failed, cut as said above.
[[nodiscard]] inline Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    if (!testHasFailed()) {
        return now + timeout;
    }
    // The test whose grace is running, and when it ends. A test run again (--gtest_repeat)
    // finds its old grace spent: it only waits less.
    static const ::testing::TestInfo* graced = nullptr;
    static Clock::time_point graceEnd;
    const ::testing::TestInfo* running = ::testing::UnitTest::GetInstance()->current_test_info();
    if (running != graced) {
        graced = running;
        graceEnd = now + kAfterFailure;
    }
    return std::min({now + timeout, now + kWaitAfterFailure, std::max(now, graceEnd)});
}

/// How long a wait of `timeout` may take now: all of it unless the test has failed.
[[nodiscard]] inline std::chrono::milliseconds patience(std::chrono::milliseconds timeout) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadlineAfter(timeout) -
                                                                 Clock::now());
}

/// What a wait given up for an earlier failure says, for a failure message.
inline constexpr const char* kGaveUpAfterFailure = "waited briefly: the test had failed already";

/// Checks `condition` every `interval` until it holds or `timeout` has passed (cut short once
/// the test has failed); whether it held. For state that nothing signals, such as
/// a file the server writes or a figure in /proc.
template <class Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds{10}) {
    const auto deadline = deadlineAfter(timeout);
    for (;;) {
        if (condition()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
    }
}

}  // namespace hubrik::support
