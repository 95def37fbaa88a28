#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>

#include "common/Loopback.h"

namespace hubrik::tools {
namespace {

struct HostCase {
    std::string host;
    int family;  // 0: refused
};

class LoopbackAddressTest : public testing::TestWithParam<HostCase> {};

TEST_P(LoopbackAddressTest, AcceptsOnlyThisHostsLoopback) {
    const auto& c = GetParam();
    const auto address = loopbackAddress(c.host, 5500);
    if (c.family == 0) {
        EXPECT_FALSE(address) << c.host;
        return;
    }
    ASSERT_TRUE(address) << c.host;
    EXPECT_EQ(address->storage.ss_family, c.family);
    const auto port = c.family == AF_INET
                          ? reinterpret_cast<const sockaddr_in*>(&address->storage)->sin_port
                          : reinterpret_cast<const sockaddr_in6*>(&address->storage)->sin6_port;
    EXPECT_EQ(ntohs(port), 5500);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackAddressTest,
    testing::Values(HostCase{"127.0.0.1", AF_INET}, HostCase{"::1", AF_INET6},
                    HostCase{"0:0:0:0:0:0:0:1", AF_INET6}, HostCase{"127.0.0.2", 0},
                    HostCase{"10.0.0.1", 0}, HostCase{"0.0.0.0", 0}, HostCase{"::", 0},
                    HostCase{"::ffff:127.0.0.1", 0}, HostCase{"localhost", 0},
                    HostCase{"example.org", 0}, HostCase{"", 0},
                    HostCase{std::string(100, '1'), 0}));

}  // namespace
}  // namespace hubrik::tools
