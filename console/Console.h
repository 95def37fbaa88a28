// File: console/Console.h
// The console log: plain lines on standard output, each written whole with one call under one
// lock, so lines of different threads never mix, and written at once, so an operator piping
// the console into another program sees every line as it happens.
//
// Lock order: the console lock is a leaf. A caller may hold its own locks when it prints;
// the console never calls out while holding its lock.
#pragma once

#include <initializer_list>
#include <string_view>

namespace hubrik::console {

/// Prints `line` followed by a line feed. Any thread. `line` must already be escaped where it
/// carries client text. A console that cannot be written (closed pipe, full disk) loses the
/// line; the server goes on.
void printLine(std::string_view line);

/// Prints to standard error, for start-up errors only. Any thread.
void printError(std::string_view line);

/// Writes `lines` as the very last console lines, after everything printed before, and ends
/// the process with `status` without running destructors (client threads are still running
/// and may hold anything). No other line can follow. Any thread.
[[noreturn]] void finishAndExit(std::initializer_list<std::string_view> lines, int status);

}  // namespace hubrik::console
