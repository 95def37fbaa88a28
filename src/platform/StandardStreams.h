// File: platform/StandardStreams.h
// Standard input, output and error that the process was started without.
#pragma once

namespace hubrik::platform {

/// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so the next socket the
/// process opens cannot take one of those numbers and receive what is meant for the console.
/// Call first in main, before anything opens a descriptor. False when /dev/null cannot be
/// opened; the descriptors that could be filled are filled.
[[nodiscard]] bool openClosedStandardStreams() noexcept;

}  // namespace hubrik::platform
