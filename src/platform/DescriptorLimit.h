// File: platform/DescriptorLimit.h
// Every client of the server, and every connection of the tools that load it, needs a
// descriptor: the soft limit is raised to what the operator's hard limit allows.
#pragma once

namespace hubrik::platform {

/// Raises RLIMIT_NOFILE's soft limit to its hard limit; a failure leaves it as it was (the
/// process then runs short of descriptors sooner, and says so where it runs out).
void raiseDescriptorLimit() noexcept;

}  // namespace hubrik::platform
