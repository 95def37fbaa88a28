// hubrik-soak's command line, run as the real binary: what a caller sees of a typo. None of
// these cases gets as far as starting a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/UsageCase.h"

namespace hubrik::soak {
namespace {

using support::UsageCase;

/// The command line alone, before any connection.
class SoakUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(SoakUsageTest, OneLineNamingTheFaultAndItsStatus) {
    support::expectUsageOutcome(HUBRIK_SOAK_PATH, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, SoakUsageTest,
    ::testing::Values(
        UsageCase{"Help", {"--duration", "0", "--help"}, 0, "Usage: hubrik-soak [OPTIONS]\n", ""},
        UsageCase{"ShortHelp", {"-h"}, 0, "Usage: hubrik-soak [OPTIONS]\n", ""},
        UsageCase{"UnknownOption",
                  {"--fast=1"},
                  64,
                  "",
                  "hubrik-soak: unknown option '--fast' (see --help)\n"},
        UsageCase{"ValueMissing",
                  {"--duration", "5", "--seed"},
                  64,
                  "",
                  "hubrik-soak: option --seed needs a value (see --help)\n"},
        UsageCase{"ClientsAboveRange",
                  {"--clients", "30001"},
                  64,
                  "",
                  "hubrik-soak: clients must be 2 to 30000: --clients 30001 (see --help)\n"},
        UsageCase{"NotLoopback",
                  {"--host", "10.0.0.1"},
                  64,
                  "",
                  "hubrik-soak: only loopback is allowed (127.0.0.1 or ::1): --host 10.0.0.1 "
                  "(see --help)\n"},
        UsageCase{"ControlBytesStayOnOneLine",
                  {"--seed", "7\n8"},
                  64,
                  "",
                  "hubrik-soak: bad seed: --seed 7\\x0a8 (see --help)\n"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace hubrik::soak
