// File: console/LogEscape.h
// Makes client-supplied text safe to show on an operator's terminal and unambiguous to read
// back. Every byte outside printable ASCII (0x20-0x7E) becomes \xNN with two lower-case hex
// digits, UTF-8 included, and a backslash becomes \\; the rest passes unchanged. So what a
// client sent can be told from what it only spelled out (the byte 0x01 from the four
// characters \x01), no client can end or forge a console line, and no terminal control or
// bidirectional override reaches the screen. Only the console sees escaped text; the wire
// never does.
//
// A piece of client text is also cut to a bounded length on the console, so a client cannot
// make the log grow faster than its own traffic: one line of 65,536 control bytes would
// otherwise print 262,144 bytes, once more for every line that carries its type over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hubrik::console {

void appendEscaped(std::string& out, std::string_view text);

[[nodiscard]] std::string escapeForLog(std::string_view text);

/// The lighter form for the tools' own output: control bytes (below 0x20) and DEL become
/// \xNN, every other byte, UTF-8 and backslash included, passes unchanged, so a person's
/// name still reads as written.
[[nodiscard]] std::string escapeControls(std::string_view text);

/// Bytes of one piece of client text shown on the console unless the operator says otherwise.
inline constexpr std::size_t kDefaultFieldLimit = 256;

/// Appends the first `limit` bytes of `text` escaped (counted before escaping, so a cut may
/// fall inside a multi-byte character), then "... (N more bytes)" with the bytes left out.
/// A piece of at most `limit` bytes, or any piece when `limit` is 0, is appended escaped and
/// otherwise unchanged.
void appendEscapedCut(std::string& out, std::string_view text, std::size_t limit);

/// appendEscapedCut with the process's field limit. Any thread.
void appendClientPiece(std::string& out, std::string_view text);

/// Sets the process's field limit (0: whole pieces). Main thread, before client threads start.
void setFieldLimit(std::size_t bytes) noexcept;
[[nodiscard]] std::size_t fieldLimit() noexcept;

}  // namespace hubrik::console
