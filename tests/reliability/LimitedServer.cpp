// hubrik_limited_server: starts hubrik-server with its descriptor limit lowered, the way an
// operator would with `prlimit --nofile=N:N`, so a test can run the server out of descriptors
// with a few dozen connections instead of the tens of thousands its usual limit allows.
//
//   hubrik_limited_server [--nofile=N] ARGS...
//
// With --nofile both the soft and the hard limit become N (the server raises its soft limit to
// the hard one at start, so lowering only the soft limit would change nothing). Without it the
// server starts with the limits it inherits. Either way the server replaces this process, so
// the pid a test started is the server's own.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    static constexpr std::string_view kOption = "--nofile=";
    std::vector<char*> serverArgs{const_cast<char*>(HUBRIK_REAL_SERVER_BINARY)};
    int first = 1;
    if (argc > 1 && std::string_view(argv[1]).starts_with(kOption)) {
        const std::string_view text = std::string_view(argv[1]).substr(kOption.size());
        rlim_t limit = 0;
        const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
        if (error != std::errc{} || stop != text.data() + text.size() || limit == 0) {
            std::fprintf(stderr, "hubrik_limited_server: bad descriptor limit: %s\n", argv[1]);
            return 64;
        }
        const rlimit both{limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &both) != 0) {
            std::fprintf(stderr, "hubrik_limited_server: setrlimit: %s\n", std::strerror(errno));
            return 1;
        }
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        serverArgs.push_back(argv[i]);
    }
    serverArgs.push_back(nullptr);
    ::execv(serverArgs[0], serverArgs.data());
    std::fprintf(stderr, "hubrik_limited_server: exec %s: %s\n", serverArgs[0],
                 std::strerror(errno));
    return 127;
}
