// File: handler/DeliveryBatch.h
// Lets a receive loop route every line it has already read before writing anything: the
// lines for one recipient are gathered here and handed to its writer at once (one lock, one
// send), and the loop's console lines go to the console in one piece. The loop flushes the
// batch before it waits for its client again, so every line is on its way before the sender
// reads more, and the batch flushes itself once it holds a bounded number of bytes or
// recipients. Without an open batch, sending writes at once.
//
// One batch per thread, on the stack of the receive loop; owner thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/Console.h"
#include "console/TrafficLog.h"
#include "handler/ClientWriter.h"
#include "handler/HandlerList.h"
#include "handler/SharedLine.h"

namespace hubrik {
class CommHandler;
}

namespace hubrik::handler {

class WideWriter;

/// Where the last DeliveryBatch that gathered lines for a recipient keeps them. Each
/// recipient carries one, but only a batch reads or writes it: it is a hint that the batch
/// checks, so any batch on any thread may overwrite it.
class BatchTag {
private:
    friend class DeliveryBatch;
    std::atomic<std::uint64_t> value_{0};
};

class DeliveryBatch {
public:
    DeliveryBatch() noexcept;
    ~DeliveryBatch();
    DeliveryBatch(const DeliveryBatch&) = delete;
    DeliveryBatch& operator=(const DeliveryBatch&) = delete;

    /// The calling thread's open batch, or none.
    [[nodiscard]] static DeliveryBatch* current() noexcept;

    /// Holds `line` (whole, with its LF) for `recipient` until the next flush.
    void add(CommHandler& recipient, std::string_view line);

    /// Builds the line `msgType`~`fromCID`~`buffer` right where it is held for `recipient`,
    /// and returns it (with its LF), valid until the batch is next used. Unlike add() it
    /// never flushes: the caller logs the line first, then calls flushIfFull(), so the
    /// console still has every line before its recipient does.
    std::string_view addLine(CommHandler& recipient, std::string_view msgType,
                             std::string_view fromCID, std::string_view buffer);

    /// Flushes once the batch holds its bound of bytes or recipients.
    void flushIfFull();

    /// Sends `line` to every one of `recipients` but `skip`, logging `logLine` as the console's
    /// traffic mode says (console::printReflected; empty: not at all), after everything the
    /// batch held. To a few recipients it is held like add()'s lines; to
    /// more than a batch holds, it is queued for all of them and left to the wide writer
    /// (WideWriter), which writes each recipient's queue in one send, so that broadcasts from
    /// many senders share their sends. Either way it is on its way to all when this returns.
    void addToAll(const std::shared_ptr<const HandlerList>& recipients, const CommHandler* skip,
                  std::string_view line, std::string_view logLine);
    /// addToAll for a list the caller does not share: the batch keeps a copy.
    void addToAll(const HandlerList& recipients, const CommHandler* skip, std::string_view line,
                  std::string_view logLine);

    /// Hands every recipient its lines and makes sure they are written, one send per
    /// recipient, then hands the console lines over. Buffers are kept for the next round.
    /// Broadcast lines of kSharedFromBytes or more are shared, not copied (SharedLine), and
    /// this first waits for their room in the delivery budget.
    void flush();

    /// Lets go of the buffers kept between rounds: for a thread whose client went quiet, so
    /// thousands of idle clients stay small. Call after flush().
    void releaseMemory() noexcept;

private:
    /// addToAll to few enough recipients for the batch to hold: kept once for the whole list
    /// (SharedLines) until the flush.
    void holdForAll(const std::shared_ptr<const HandlerList>& recipients,
                    const CommHandler* skip, std::string_view line, std::string_view logLine);
    /// addToAll to more: what the batch holds goes first, then the line goes out in slices,
    /// each logged, then handed to the wide writer, or written here when there is none.
    void broadcastWide(const HandlerList& recipients, const CommHandler* skip,
                       std::string_view line, std::string_view logLine);
    /// Logs a slice of `count` recipients: a line each under the full log, or the summary's
    /// one line for all (`summaryCount`, then zero) with the first slice.
    void logSlice(console::TrafficLog mode, std::string_view logLine, std::size_t count,
                  std::size_t& summaryCount);
    /// Queues `line` (or `sharedLine`) for recipients [begin, end) but `skip` and writes it.
    void writeSlice(HandlerList::const_iterator begin, HandlerList::const_iterator end,
                    const CommHandler* skip, std::string_view line,
                    const SharedLinePtr& sharedLine);
    /// Queues `line` for recipients [begin, end) but `skip` and hands those the wide writer
    /// does not hold yet to it: as `sharedLine` when there is one (it holds its own room),
    /// else a copy each, their bytes reserved in the budget already.
    void handToWriter(WideWriter& wideWriter, HandlerList::const_iterator begin,
                      HandlerList::const_iterator end, const CommHandler* skip,
                      std::string_view line, const SharedLinePtr& sharedLine);

    /// A line queued for a recipient, and its ticket there.
    struct Queued {
        ClientWriter* writer;
        std::uint64_t ticket;
    };
    /// Writes the queued lines: what each connection takes now, then one wait under one
    /// deadline for the rest.
    static void writeQueued(const std::vector<Queued>& queued);

    struct Pending {
        std::shared_ptr<CommHandler> recipient;
        std::string lines;
        std::uint64_t lineCount = 0;
    };
    /// The recipient's entry in this round, new if it has none yet.
    Pending& entryFor(CommHandler& recipient);

    /// Broadcasts to a few recipients, held once for all of them rather than once in each
    /// entry: a sender that broadcasts line after line (most do) builds one buffer, and each
    /// recipient's lines are copied to its writer in one piece. They come after the lines
    /// the recipients' entries hold, so the batch keeps them here only while every line it
    /// is given is a broadcast to the same list; any other line first spreads them into the
    /// entries.
    struct SharedLines {
        std::shared_ptr<const HandlerList> recipients;  ///< none: nothing held here
        const CommHandler* skip = nullptr;
        std::size_t recipientCount = 0;                 ///< in the list, but `skip`
        std::string lines;
        std::uint64_t lineCount = 0;
    };
    /// Empties the round's first `count` entries, keeping spares within bounds.
    void emptyEntries(std::size_t count);
    /// Moves the shared lines into the recipients' entries.
    void spreadShared();
    /// Queues the shared lines for every recipient: `line` when they were made one (then
    /// `lines` is empty), or a copy of `lines` each.
    void queueShared(const SharedLinePtr& line);
    SharedLines shared_;
    std::vector<Pending> pending_;  ///< [0, used_) belong to this round; the rest are spare
    std::size_t used_ = 0;
    /// Identifies this round in the recipients' batch tags; renewed at every flush.
    std::uint64_t round_;
    std::size_t heldBytes_ = 0;
    std::vector<Queued> queued_;    ///< addToAll's current slice, when it writes itself
    std::vector<std::shared_ptr<CommHandler>> handOver_;  ///< for the wide writer
    console::ThreadLineBatch consoleLines_;
    DeliveryBatch* outer_;
};

}  // namespace hubrik::handler
