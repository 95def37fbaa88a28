// File: server/Usage.h
// What `hubrik-server --help` and `--version` print.
#pragma once

#include <string>

namespace hubrik {

[[nodiscard]] std::string usageText();
[[nodiscard]] std::string versionLine();

}  // namespace hubrik
