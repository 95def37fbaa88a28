// File: console/Console.h
// The console log: plain lines on standard output. Lines are handed to one writer thread
// that writes them in large blocks, so a busy server pays for a memcpy per line rather than a
// system call, and a slow terminal or pipe costs the server nothing until the buffer is full.
//
// Guarantees: every line is written whole, never mixed with another; the lines of one thread
// keep their order; a line reaches standard output within moments of being printed (the writer
// wakes as soon as there is work); memory is bounded (a full buffer makes printing threads
// wait, it never drops lines); finishAndExit() writes everything printed before it.
//
// Lock order: the console lock is a leaf. A full buffer waits for standard output, which may
// never drain: a caller holding a lock that other threads wait for prints with printLineNow,
// which never waits for room, and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace hubrik::console {

/// Prints `line` followed by a line feed. Any thread. `line` must already be escaped where it
/// carries client text. A console that cannot be written (closed pipe, full disk) loses the
/// line; the server goes on. While the calling thread has a ThreadLineBatch open, the line
/// goes into the batch.
void printLine(std::string_view line);

/// Prints `line` `count` times, like printLine: the one console line of each recipient of a
/// broadcast, all alike.
void printLineTimes(std::string_view line, std::size_t count);

/// "(CID=n)": the tag that names the client a console line is about.
[[nodiscard]] std::string clientTag(std::string_view cid);
/// "(CID=n) text": a console line about client `cid`, tagged as every such line is.
[[nodiscard]] std::string clientLine(std::string_view cid, std::string_view text);

/// A piece of a console line: client text to be escaped and cut to the field limit
/// (appendClientPiece), or the server's own text.
struct LinePart {
    std::string_view text;
    bool fromClient = false;
};

/// Prints the parts as one line, client text escaped, like printLine; with a batch open the
/// line is built right in the batch.
void printLine(std::initializer_list<LinePart> parts);

/// Prints `line` at once even when the calling thread has a batch open, after the batch's own
/// lines; for a line that must come before what another thread logs next. Never waits for
/// room: with the buffer full, the line (and the batch's lines before it) goes in beyond the
/// bound, so a caller may hold a lock that other threads wait for. Callers bound what they
/// print this way: a client's failed write prints one line, once. Any thread.
void printLineNow(std::string_view line);

/// Prints `line` like printLine (outside any batch), unless the console has had no room for it
/// by `deadline`: then the line is dropped and the result is false. For a thread that must not
/// be held by a console nobody reads. Any thread.
bool printLineBy(std::chrono::steady_clock::time_point deadline, std::string_view line);

/// Waits until every line printed so far (outside open batches) is written. Any thread.
void flush();

/// Bytes printed and not yet written to standard output: how far the console lags. Takes no
/// lock. Any thread.
[[nodiscard]] std::size_t backlogBytes() noexcept;

/// The most bytes the console holds before printing threads wait: the bound of backlogBytes()
/// (one line longer than it is let in alone, so the backlog may pass it by that line). Any
/// thread.
[[nodiscard]] std::size_t backlogLimitBytes() noexcept;

/// Prints to standard error at once, after flushing the console; for start-up errors.
void printError(std::string_view line);

/// Writes `lines` as the very last console lines, after everything printed before, and ends
/// the process with `status` without running destructors (client threads are still running
/// and may hold anything). No other line can follow. When standard output has not taken
/// everything by `deadline` (a stalled pipe or terminal), the process ends then all the same,
/// after one line on standard error saying that console lines were left unwritten; that line
/// waits for standard error only briefly. Any thread.
[[noreturn]] void finishAndExit(std::initializer_list<std::string_view> lines, int status,
                                std::chrono::steady_clock::time_point deadline);

/// Collects the lines the current thread prints, to hand them to the console in one piece.
/// A receive loop keeps one open and flushes it before it waits for its client, so its lines
/// still appear as they happen. A batch hands itself over by itself once it grows large.
/// One per thread at a time; owner thread only.
class ThreadLineBatch {
public:
    ThreadLineBatch() noexcept;
    ~ThreadLineBatch();
    ThreadLineBatch(const ThreadLineBatch&) = delete;
    ThreadLineBatch& operator=(const ThreadLineBatch&) = delete;

    void flush();
    /// Lets go of the buffer kept between flushes.
    void releaseMemory() noexcept;

private:
    friend void printLine(std::string_view line);
    friend void printLine(std::initializer_list<LinePart> parts);
    friend void printLineTimes(std::string_view line, std::size_t count);
    void add(std::string_view line);
    void addTimes(std::string_view line, std::size_t count);
    void add(std::initializer_list<LinePart> parts);
    /// Adds the line when no client part needs escaping or cutting; false, adding nothing,
    /// when one does.
    bool addPlain(std::initializer_list<LinePart> parts);
    void flushIfFull();
    void reserveFirst();
    friend void printLineNow(std::string_view line);
    /// Hands the batch's lines and `last` over as one piece, never waiting for room.
    void flushNow(std::string_view last);

    std::string lines_;
    ThreadLineBatch* outer_;
};

}  // namespace hubrik::console
