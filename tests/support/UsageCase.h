// File: support/UsageCase.h
// A program's command line alone, run as the real binary before it connects anywhere: what a
// caller sees of a typo. Each tool's tests keep their own table of cases.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace hubrik::support {

struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;  ///< how standard output starts
    std::string err;  ///< all of standard error
};

inline void PrintTo(const UsageCase& testCase, std::ostream* out) { *out << testCase.name; }

/// Runs `program` with the case's arguments and checks its exit status, the start of its
/// standard output and the whole of its standard error.
inline void expectUsageOutcome(const std::string& program, const UsageCase& testCase) {
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), testCase.arguments.begin(), testCase.arguments.end());
    ChildProcess child(std::move(arguments));
    EXPECT_EQ(child.waitForExit(std::chrono::seconds(60)), testCase.status);
    EXPECT_TRUE(child.out().starts_with(testCase.out)) << child.out();
    EXPECT_EQ(child.err(), testCase.err);
}

}  // namespace hubrik::support
