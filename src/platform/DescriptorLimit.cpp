/*
 * Reads both limits first, so that setrlimit changes only the soft one, which needs no privilege.
 */
#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

namespace hubrik::platform {

void raiseDescriptorLimit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace hubrik::platform
