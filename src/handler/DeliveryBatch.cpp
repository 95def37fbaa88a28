#include "handler/DeliveryBatch.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "console/TrafficLog.h"
#include "handler/CommHandler.h"
#include "handler/SharedLine.h"
#include "handler/WideWriter.h"
#include "handler/WritableWait.h"
#include "platform/Memory.h"
#include "protocol/Line.h"

namespace hubrik::handler {

namespace {
/// Bytes a batch may hold before it writes: bounds what one sender holds back, whatever the
/// fan-out and line length.
constexpr std::size_t kHeldBytesLimit = 256 * 1024;
/// Recipients a batch may hold before it writes: a broadcast to thousands is written in
/// slices, so thousands of threads broadcasting at once (a mass departure) hold about 25 KiB
/// each, while games of a few hundred players still share sends across a sender's lines.
constexpr std::size_t kHeldRecipientsLimit = 256;
/// Spare entries and buffers kept between rounds while the client is busy, so a steady
/// sender allocates nothing; a burst to more recipients than this leaves no lasting cost.
constexpr std::size_t kKeptEntries = 64;
constexpr std::size_t kKeptLineBytes = 2 * kHeldBytesLimit;  ///< in all entries together
/// Bytes of one broadcast line queued for recipients before any is written: the slice is
/// much wider than kHeldRecipientsLimit, as each recipient costs the sender only its line in
/// the recipient's queue and an entry here.
constexpr std::size_t kBroadcastBytesLimit = 256 * 1024;

/// How many recipients ahead a wide broadcast fetches the writers it is about to queue to:
/// enough to keep several fetches from memory under way at once. Without the fetches,
/// 10,000-client storms took 1.03x the time and the server 1.05x the CPU (medians of 14
/// interleaved pairs of rounds, 2027-01-02; docs/performance.md).
constexpr std::size_t kPrefetchDistance = 8;

/// A recipient's batch tag is its entry's round and index; a tag from another batch's round
/// (or a stale one) does not match, and the recipient simply gets a new entry.
constexpr unsigned kIndexBits = 24;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
static_assert(kHeldRecipientsLimit <= kIndexMask);

thread_local DeliveryBatch* currentBatch = nullptr;

std::uint64_t newRound() noexcept {
    static std::atomic<std::uint64_t> lastRound{0};
    return lastRound.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

DeliveryBatch::DeliveryBatch() noexcept : round_(newRound()), outer_(currentBatch) {
    currentBatch = this;
}

DeliveryBatch::~DeliveryBatch() {
    try {
        flush();
    } catch (...) {
        // Out of memory while handing lines over: they are lost like lines to a failed
        // client, and the thread ends its client instead of the process.
    }
    currentBatch = outer_;
}

DeliveryBatch* DeliveryBatch::current() noexcept { return currentBatch; }

void DeliveryBatch::add(CommHandler& recipient, std::string_view line) {
    if (shared_.recipients) {
        spreadShared();
    }
    Pending& entry = entryFor(recipient);
    entry.lines.append(line);
    ++entry.lineCount;
    heldBytes_ += line.size();
    flushIfFull();
}

std::string_view DeliveryBatch::addLine(CommHandler& recipient, std::string_view msgType,
                                        std::string_view fromCID, std::string_view buffer) {
    if (shared_.recipients) {
        spreadShared();
    }
    Pending& entry = entryFor(recipient);
    const std::size_t start = entry.lines.size();
    protocol::appendLine(entry.lines, msgType, fromCID, buffer);
    ++entry.lineCount;
    heldBytes_ += entry.lines.size() - start;
    return std::string_view(entry.lines).substr(start);
}

void DeliveryBatch::flushIfFull() {
    if (heldBytes_ >= kHeldBytesLimit || used_ >= kHeldRecipientsLimit) {
        flush();
    }
}

DeliveryBatch::Pending& DeliveryBatch::entryFor(CommHandler& recipient) {
    BatchTag& recipientTag = recipient.batchTag();
    const std::uint64_t tag = recipientTag.value_.load(std::memory_order_relaxed);
    std::size_t index = static_cast<std::size_t>(tag & kIndexMask);
    if ((tag >> kIndexBits) != round_ || index >= used_ ||
        pending_[index].recipient.get() != &recipient) {
        index = used_++;
        if (index == pending_.size()) {
            pending_.emplace_back();
        }
        pending_[index].recipient = recipient.shared_from_this();
        recipientTag.value_.store((round_ << kIndexBits) | index, std::memory_order_relaxed);
    }
    return pending_[index];
}

void DeliveryBatch::spreadShared() {
    for (const std::shared_ptr<CommHandler>& recipient : *shared_.recipients) {
        if (recipient.get() != shared_.skip) {
            Pending& entry = entryFor(*recipient);
            entry.lines.append(shared_.lines);
            entry.lineCount += shared_.lineCount;
        }
    }
    shared_.recipients.reset();
    shared_.lines.clear();
    shared_.lineCount = 0;
}

void DeliveryBatch::queueShared(const SharedLinePtr& line) {
    for (const std::shared_ptr<CommHandler>& recipient : *shared_.recipients) {
        if (recipient.get() == shared_.skip) {
            continue;
        }
        ClientWriter& writer = recipient->writer();
        if (const auto ticket = line ? writer.enqueueShared(line)
                                     : writer.enqueue(shared_.lines, shared_.lineCount)) {
            queued_.push_back({&writer, *ticket});
        }
    }
    shared_.recipients.reset();
    shared_.lines.clear();
    shared_.lineCount = 0;
    platform::keepUpTo(shared_.lines, kKeptLineBytes);
}

void DeliveryBatch::flush() {
    // Long shared lines go to their recipients as one SharedLine, not a copy each. Its room in
    // the delivery budget is taken first, while nothing of this round is queued anywhere and
    // the thread holds no writing turn: what fills the budget is other senders' lines, which
    // their writers write or drop within about a send timeout, so this wait ends.
    SharedLinePtr sharedLine;
    if (shared_.recipients && shared_.lines.size() >= kSharedFromBytes) {
        sharedLine =
            SharedLine::share(std::move(shared_.lines), shared_.lineCount, deliveryBudget());
    }
    const std::size_t count = used_;
    used_ = 0;
    round_ = newRound();
    heldBytes_ = 0;
    // The console gets its lines before any client does, so a line a client received is on
    // the console even when the process is stopped right after the write.
    consoleLines_.flush();
    // Everything is queued before anything is written, so a recipient that another sender is
    // writing to meanwhile gets these lines in that same send.
    queued_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        ClientWriter& writer = pending_[i].recipient->writer();
        if (const auto ticket = writer.enqueue(pending_[i].lines, pending_[i].lineCount)) {
            queued_.push_back({&writer, *ticket});
        }
    }
    // After the entries, which hold the older lines; a recipient that has both still gets
    // them in one send, as nothing is written before everything is queued.
    if (shared_.recipients) {
        queueShared(sharedLine);
        // The queues hold it now: whichever writes it last gives its room back.
        sharedLine.reset();
    }
    writeQueued(queued_);
    queued_.clear();
    emptyEntries(count);
    consoleLines_.flush();
}

void DeliveryBatch::emptyEntries(std::size_t count) {
    // Spare buffers for the next round, up to kKeptLineBytes in all: a steady sender
    // allocates nothing, a burst leaves no lasting cost.
    std::size_t keptBytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Pending& entry = pending_[i];
        entry.recipient.reset();
        entry.lines.clear();
        entry.lineCount = 0;
        keptBytes += entry.lines.capacity();
        if (keptBytes > kKeptLineBytes) {
            keptBytes -= entry.lines.capacity();
            platform::letGo(entry.lines);
        }
    }
    platform::keepFirst(pending_, kKeptEntries);
}

void DeliveryBatch::releaseMemory() noexcept {
    platform::letGo(pending_);
    platform::letGo(queued_);
    // Up to kKeptEntries * 4 recipients of the last wide broadcast: kept by every client
    // that arrived during a rush, which is all of them after a restart.
    platform::letGo(handOver_);
    platform::letGo(shared_.lines);
    consoleLines_.releaseMemory();
}

void DeliveryBatch::addToAll(const HandlerList& recipients, const CommHandler* skip,
                             std::string_view line, std::string_view logLine) {
    addToAll(std::make_shared<const HandlerList>(recipients), skip, line, logLine);
}

void DeliveryBatch::addToAll(const std::shared_ptr<const HandlerList>& recipientList,
                             const CommHandler* skip, std::string_view line,
                             std::string_view logLine) {
    if (recipientList->size() <= kHeldRecipientsLimit) {
        holdForAll(recipientList, skip, line, logLine);
    } else {
        broadcastWide(*recipientList, skip, line, logLine);
    }
}

namespace {
/// Recipients in [begin, end) but `skip`.
std::size_t countBut(HandlerList::const_iterator begin, HandlerList::const_iterator end,
                     const CommHandler* skip) {
    return static_cast<std::size_t>(
        std::count_if(begin, end, [skip](const auto& recipient) { return recipient.get() != skip; }));
}
}  // namespace

void DeliveryBatch::holdForAll(const std::shared_ptr<const HandlerList>& recipientList,
                               const CommHandler* skip, std::string_view line,
                               std::string_view logLine) {
    // Few enough to hold: the sender's next lines join these in the same sends.
    if (shared_.recipients && (shared_.recipients != recipientList || shared_.skip != skip)) {
        spreadShared();
    }
    if (!shared_.recipients) {
        shared_.recipients = recipientList;
        shared_.skip = skip;
        shared_.recipientCount = countBut(recipientList->begin(), recipientList->end(), skip);
    }
    // The console's lines for all of them at once, before any of them is written.
    if (!logLine.empty()) {
        console::printReflected(logLine, shared_.recipientCount);
    }
    shared_.lines.append(line);
    ++shared_.lineCount;
    heldBytes_ += line.size() * shared_.recipientCount;
    flushIfFull();
}

void DeliveryBatch::broadcastWide(const HandlerList& recipients, const CommHandler* skip,
                                  std::string_view line, std::string_view logLine) {
    if (used_ > 0 || shared_.recipients) {
        flush();  // what the batch holds goes first
    }
    WideWriter* const wideWriter = WideWriter::instance();
    // A long line is held once for all its recipients, its room in the budget taken once,
    // now, while the thread holds no room and no writing turn; from here on it waits for no
    // more room. Its slices are as wide as a batch, since a recipient costs only a reference.
    SharedLinePtr sharedLine;
    if (line.size() >= kSharedFromBytes) {
        sharedLine = SharedLine::share(std::string(line), 1, deliveryBudget());
    }
    const std::size_t slice = sharedLine != nullptr
                                  ? kHeldRecipientsLimit
                                  : std::max<std::size_t>(1, kBroadcastBytesLimit / line.size());
    // A summary's one line names all the recipients, and comes with the first slice.
    const console::TrafficLog mode =
        logLine.empty() ? console::TrafficLog::kNone : console::trafficLog();
    std::size_t summaryCount = mode != console::TrafficLog::kSummary
                                   ? 0
                                   : countBut(recipients.begin(), recipients.end(), skip);
    for (auto begin = recipients.begin(); begin != recipients.end();) {
        auto end = begin;
        std::size_t count = 0;
        for (std::size_t taken = 0; taken < slice && end != recipients.end(); ++taken, ++end) {
            count += end->get() != skip ? 1 : 0;
        }
        if (wideWriter != nullptr && sharedLine == nullptr) {
            // Before anything is queued or logged: a sender that would overfill the writer
            // waits here, with nothing of this slice on its way yet.
            wideWriter->reserve(std::uint64_t{count} * line.size());
        }
        logSlice(mode, logLine, count, summaryCount);
        if (wideWriter != nullptr) {
            handToWriter(*wideWriter, begin, end, skip, line, sharedLine);
        } else {
            writeSlice(begin, end, skip, line, sharedLine);
        }
        begin = end;
    }
    platform::keepUpTo(queued_, kKeptEntries * 4);
    platform::keepUpTo(handOver_, kKeptEntries * 4);
}

void DeliveryBatch::logSlice(console::TrafficLog mode, std::string_view logLine,
                             std::size_t count, std::size_t& summaryCount) {
    // The console gets the slice's lines before any client can.
    if (mode == console::TrafficLog::kAll) {
        for (std::size_t i = 0; i < count; ++i) {
            console::printLine(logLine);
        }
    } else if (summaryCount > 0) {
        console::printReflected(logLine, summaryCount);
        summaryCount = 0;
    }
    consoleLines_.flush();
}

void DeliveryBatch::writeSlice(HandlerList::const_iterator begin, HandlerList::const_iterator end,
                               const CommHandler* skip, std::string_view line,
                               const SharedLinePtr& sharedLine) {
    queued_.clear();
    for (; begin != end; ++begin) {
        if (begin->get() == skip) {
            continue;
        }
        ClientWriter& writer = (*begin)->writer();
        if (const auto ticket = sharedLine != nullptr ? writer.enqueueShared(sharedLine)
                                                      : writer.enqueue(line, 1)) {
            queued_.push_back({&writer, *ticket});
        }
    }
    writeQueued(queued_);
    queued_.clear();
}

void DeliveryBatch::handToWriter(WideWriter& wideWriter, HandlerList::const_iterator begin,
                                 HandlerList::const_iterator end, const CommHandler* skip,
                                 std::string_view line, const SharedLinePtr& sharedLine) {
    std::uint64_t notQueued = 0;
    // The writers a few places ahead are fetched while this one is queued to.
    auto ahead = begin;
    for (std::size_t i = 0; i < kPrefetchDistance && ahead != end; ++i, ++ahead) {
        (*ahead)->writer().prefetchForQueueing();
    }
    for (; begin != end; ++begin) {
        if (ahead != end) {
            (*ahead)->writer().prefetchForQueueing();
            ++ahead;
        }
        if (begin->get() == skip) {
            continue;
        }
        const ClientWriter::Handed handed =
            sharedLine != nullptr ? (*begin)->writer().enqueueHandedShared(sharedLine)
                                  : (*begin)->writer().enqueueHanded(line, 1);
        if (!handed.queued) {
            // A failed client: its line is dropped (a shared line's room is its own).
            notQueued += sharedLine != nullptr ? 0 : line.size();
        } else if (handed.handOver) {
            handOver_.push_back(*begin);
        }
    }
    wideWriter.unreserve(notQueued);
    if (!handOver_.empty()) {
        wideWriter.handOver(handOver_);
    }
}

void DeliveryBatch::writeQueued(const std::vector<Queued>& queued) {
    if (queued.empty()) {
        return;
    }
    // Senders woken together (clients acting on the same event) let each other queue first,
    // so whoever writes to a shared recipient first takes everybody's lines in one send.
    // Giving up the processor is not waiting for input: nothing is held back. Without it
    // fan-out fell to 0.61x (three interleaved rounds, 2027-01-02; docs/performance.md).
    (void)::sched_yield();
    // Most recipients take their lines at once, or another sender's send took them already
    // (and then what others queued since is left to them, to be written in fewer sends).
    // Those that cannot, and those another sender is writing to, are waited for under one
    // deadline, so several slow recipients hold the sender for one send timeout, not one
    // each.
    const ClientWriter::Deadline deadline = ClientWriter::sendDeadline();
    std::vector<ClientWriter*> blocked;
    std::vector<Queued> busy;
    for (const Queued& entry : queued) {
        switch (entry.writer->startWrite(entry.ticket)) {
        case ClientWriter::Progress::kBlocked:
            blocked.push_back(entry.writer);
            break;
        case ClientWriter::Progress::kBusy:
            busy.push_back(entry);
            break;
        case ClientWriter::Progress::kDone:
        case ClientWriter::Progress::kFailed:
            break;
        }
    }
    (void)writeWhenWritable(blocked, deadline);
    // Another sender is writing to these. Waiting for them one after the other is still one
    // wait: a recipient that has not taken our lines by the common deadline has failed.
    for (const Queued& entry : busy) {
        (void)entry.writer->flushUpTo(entry.ticket, deadline);
    }
}

}  // namespace hubrik::handler
