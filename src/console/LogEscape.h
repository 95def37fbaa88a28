// File: console/LogEscape.h
// Makes client-supplied text safe to show on an operator's terminal. Control bytes (below
// 0x20) and DEL (0x7F) become \xNN with two lower-case hex digits; every other byte, UTF-8
// included, passes unchanged. Only the console sees escaped text; the wire never does.
#pragma once

#include <string>
#include <string_view>

namespace hubrik::console {

void appendEscaped(std::string& out, std::string_view text);

[[nodiscard]] std::string escapeForLog(std::string_view text);

}  // namespace hubrik::console
