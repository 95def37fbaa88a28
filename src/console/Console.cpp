#include "console/Console.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "console/BlockWriter.h"
#include "console/LogEscape.h"
#include "platform/Memory.h"
#include "platform/WriteAll.h"
#include "protocol/ByteScan.h"

namespace hubrik::console {

namespace {

/// A thread's batch is handed over once it holds this much: enough to take the console lock
/// rarely, little enough that thousands of threads logging at once (a mass departure, each
/// waiting for a console that cannot keep up) hold little memory each.
constexpr std::size_t kBatchLimit = 16 * 1024;

constexpr BlockWriter::Limits kConsoleLimits{};

// Never destroyed: client threads are not joined at exit and may still print.
BlockWriter& writer() {
    static BlockWriter* const instance = new BlockWriter(STDOUT_FILENO, kConsoleLimits);
    return *instance;
}

/// A batch's buffer starts above the sizes the allocator keeps in each thread's cache of freed
/// small blocks (about 1 KiB at most): grown from a few bytes, it would leave one block of
/// every size on its way there in that cache, resident for as long as the thread then waits
/// for its client.
constexpr std::size_t kFirstBatchBytes = 2 * 1024;

thread_local ThreadLineBatch* currentBatch = nullptr;

/// How long the note about unwritten lines waits for standard error to take it: the stop must
/// end even when standard error is as stalled as standard output (often the same pipe).
constexpr std::chrono::milliseconds kNoteWait{500};

}  // namespace

std::string clientTag(std::string_view cid) {
    std::string tag;
    tag.reserve(cid.size() + 6);
    tag.append("(CID=").append(cid).append(")");
    return tag;
}

std::string clientLine(std::string_view cid, std::string_view text) {
    std::string line = clientTag(cid);
    line.reserve(line.size() + 1 + text.size());
    line.append(" ").append(text);
    return line;
}

void printLine(std::string_view line) {
    if (currentBatch != nullptr) {
        currentBatch->add(line);
        return;
    }
    writer().append(line, "\n");
}

void printLineTimes(std::string_view line, std::size_t count) {
    if (currentBatch != nullptr) {
        currentBatch->addTimes(line, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        writer().append(line, "\n");
    }
}

namespace {
void appendParts(std::string& out, std::initializer_list<LinePart> parts) {
    for (const LinePart& part : parts) {
        if (part.fromClient) {
            appendClientPiece(out, part.text);
        } else {
            out.append(part.text);
        }
    }
}
}  // namespace

void printLine(std::initializer_list<LinePart> parts) {
    if (currentBatch != nullptr) {
        currentBatch->add(parts);
        return;
    }
    std::string line;
    appendParts(line, parts);
    writer().append(line, "\n");
}

void printLineNow(std::string_view line) {
    if (currentBatch != nullptr) {
        currentBatch->flushNow(line);
        return;
    }
    (void)writer().appendNow(line, "\n");
}

bool printLineBy(std::chrono::steady_clock::time_point deadline, std::string_view line) {
    return writer().appendBy(deadline, line, "\n");
}

void flush() { writer().flush(); }

std::size_t backlogBytes() noexcept { return writer().heldBytesNow(); }

std::size_t backlogLimitBytes() noexcept { return kConsoleLimits.bufferBytes; }

void printError(std::string_view line) {
    flush();
    std::string whole(line);
    whole.push_back('\n');
    (void)platform::writeAll(STDERR_FILENO, whole);
}

void finishAndExit(std::initializer_list<std::string_view> lines, int status,
                   std::chrono::steady_clock::time_point deadline) {
    std::string whole;
    for (const auto line : lines) {
        whole.append(line).push_back('\n');
    }
    if (!writer().close(whole, deadline)) {
        (void)platform::writeWithin(
            STDERR_FILENO,
            "ERROR: Stopped with console lines left unwritten: standard output did not take "
            "them in time.\n",
            kNoteWait);
    }
    ::_exit(status);
}

ThreadLineBatch::ThreadLineBatch() noexcept : outer_(currentBatch) { currentBatch = this; }

ThreadLineBatch::~ThreadLineBatch() {
    try {
        flush();
    } catch (...) {
        // Out of memory for the console's next block: these lines are lost, the thread goes on.
    }
    currentBatch = outer_;
}

void ThreadLineBatch::reserveFirst() {
    if (lines_.capacity() < kFirstBatchBytes) {
        lines_.reserve(kFirstBatchBytes);
    }
}

void ThreadLineBatch::add(std::string_view line) {
    reserveFirst();
    lines_.append(line).push_back('\n');
    flushIfFull();
}

void ThreadLineBatch::addTimes(std::string_view line, std::size_t count) {
    reserveFirst();
    const std::size_t each = line.size() + 1;
    while (count > 0) {
        // As many as fit before the batch is due to go, one at least.
        const std::size_t room = kBatchLimit > lines_.size() ? kBatchLimit - lines_.size() : 0;
        const std::size_t now = std::min(count, std::max<std::size_t>(room / each, 1));
        // One copy, then the copies so far doubled: a broadcast's line logged for each of
        // its recipients costs a few large copies, not one small copy each. With a copy per
        // recipient instead, fan-out fell to 0.81x (median of seven interleaved rounds,
        // 2027-01-02; docs/performance.md).
        const std::size_t start = lines_.size();
        lines_.reserve(start + now * each);
        lines_.append(line).push_back('\n');
        for (std::size_t done = 1; done < now;) {
            const std::size_t more = std::min(done, now - done);
            lines_.append(lines_, start, more * each);
            done += more;
        }
        count -= now;
        flushIfFull();
    }
}

void ThreadLineBatch::add(std::initializer_list<LinePart> parts) {
    reserveFirst();
    if (!addPlain(parts)) {
        appendParts(lines_, parts);
        lines_.push_back('\n');
    }
    flushIfFull();
}

bool ThreadLineBatch::addPlain(std::initializer_list<LinePart> parts) {
    // Nearly every line of a busy server is client text with nothing to escape or cut: it is
    // checked where it lies, then copied in one pass rather than appended piece by piece. The
    // check reads the client's bytes before the copy, not after it: bytes read back just
    // after a copy wrote them stall the processor until the copy's stores are done.
    const std::size_t limit = fieldLimit();
    std::size_t size = 1;
    for (const LinePart& part : parts) {
        if (part.fromClient) {
            const char* const end = part.text.data() + part.text.size();
            if ((limit != 0 && part.text.size() > limit) ||
                protocol::findLogEscapeByte(part.text.data(), end) != end) {
                return false;
            }
        }
        size += part.text.size();
    }
    const std::size_t start = lines_.size();
    lines_.resize(start + size);
    char* at = lines_.data() + start;
    for (const LinePart& part : parts) {
        if (!part.text.empty()) {
            std::memcpy(at, part.text.data(), part.text.size());
            at += part.text.size();
        }
    }
    *at = '\n';
    return true;
}

void ThreadLineBatch::flushIfFull() {
    if (lines_.size() >= kBatchLimit) {
        flush();
    }
}

void ThreadLineBatch::flush() {
    if (lines_.empty()) {
        return;
    }
    writer().append(lines_);
    lines_.clear();
}

void ThreadLineBatch::flushNow(std::string_view last) {
    // The batch's lines and the last one as one piece: this thread's order holds, and nothing
    // waits for room while the caller holds its lock.
    lines_.append(last).push_back('\n');
    (void)writer().appendNow(lines_);
    lines_.clear();
}

void ThreadLineBatch::releaseMemory() noexcept {
    if (lines_.empty()) {
        platform::letGo(lines_);
    }
}

}  // namespace hubrik::console
