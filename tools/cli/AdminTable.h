// File: cli/AdminTable.h
// An admin answer for people. The answers' shapes belong to the server and may grow, so
// nothing here knows a command: an array of objects becomes a table whose columns are the
// objects' keys (well-known ones such as id and network first, the rest in the server's
// order), and every other field a name/value row, nested objects flattened as "outer.inner".
// Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

namespace hubrik::cli {

/// The answer's fields as text, each line ending in a line feed; "ok" alone when the answer
/// has nothing else. Every byte from the server is escaped for the terminal. A line that is
/// not a JSON object is shown escaped as it is.
[[nodiscard]] std::string formatAnswer(std::string_view answerLine);

}  // namespace hubrik::cli
