// File: cli/Output.h
// What the client shows: lines to standard output or standard error, written at once and
// whole, so a script reading our output sees each line as soon as it arrived.
#pragma once

#include <string_view>

namespace hubrik::cli {

/// Writes `text` and a line feed to standard output. A standard output that is gone (a
/// pipeline whose reader has quit) ends the process through SIGPIPE, as pipelines expect.
void printLine(std::string_view text);

/// Writes `text` to standard output as it is, without a line feed.
void printText(std::string_view text);

/// Writes "hubrik-cli: ", `text` and a line feed to standard error.
void printNote(std::string_view text);

}  // namespace hubrik::cli
