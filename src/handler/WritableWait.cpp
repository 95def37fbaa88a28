/*
 * Each round drops the writers whose limit has passed, polls the rest until the nearest limit,
 * then lets those that woke go on writing. A limit is kept beside each writer and renewed when it
 * passes or after a write that blocks again, so the list of limits must stay in step with the list
 * of writers.
 */
#include "handler/WritableWait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace hubrik::handler {

Deadline giveUpAt(ClientWriter& writer, Deadline deadline) {
    return std::min(deadline, writer.takenBy());
}

bool overdue(ClientWriter& writer, Deadline& limit, Deadline deadline, Deadline now) {
    // With a limit and now both at 100, a deadline of 120 and takenBy moved on to 130, the limit
    // becomes 120 and the writer stays.
    if (limit <= now) {
        limit = giveUpAt(writer, deadline);
    }
    return limit <= now;
}

std::size_t writeWhenWritable(std::vector<ClientWriter*>& blocked, Deadline deadline) {
    std::size_t failed = 0;
    std::vector<Deadline> limits;
    limits.reserve(blocked.size());
    for (ClientWriter* writer : blocked) {
        limits.push_back(giveUpAt(*writer, deadline));
    }
    // Keeps the entries `keep` says yes to, in place, in order.
    const auto keepIf = [&](auto keep) {
        // `kept` never passes `i`, so no entry is overwritten before it is read. waitFor is not
        // compacted, which is why `keep` is given the old position.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < blocked.size(); ++i) {
            if (keep(i)) {
                blocked[kept] = blocked[i];
                limits[kept++] = limits[i];
            }
        }
        blocked.resize(kept);
        limits.resize(kept);
    };
    std::vector<pollfd> waitFor;
    while (!blocked.empty()) {
        const Deadline now = std::chrono::steady_clock::now();
        keepIf([&](std::size_t i) {
            if (!overdue(*blocked[i], limits[i], deadline, now)) {
                return true;
            }
            blocked[i]->abandonWrite();
            ++failed;
            return false;
        });
        // min_element below must not be given an empty range.
        if (blocked.empty()) {
            break;
        }
        // Rounded up: 0.4 ms cut to 0 would make poll return at once and the loop spin until the
        // limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *std::min_element(limits.begin(), limits.end()) - now);
        waitFor.clear();
        for (ClientWriter* writer : blocked) {
            waitFor.push_back({writer->fd(), POLLOUT, 0});
        }
        // After EINTR every revents is still 0, so unless the writers are held the round just
        // starts again with a fresh time.
        if (::poll(waitFor.data(), waitFor.size(), static_cast<int>(left.count())) < 0 &&
            errno != EINTR) {
            for (ClientWriter* writer : blocked) {
                writer->abandonWrite();  // cannot wait for them: they fail, as they would in time
            }
            failed += blocked.size();
            break;
        }
        // A hand-over holding the writers woke us: each puts its lines back in its queue.
        const bool held = ClientWriter::held();
        keepIf([&](std::size_t i) {
            // Any event counts, not only POLLOUT: poll reports errors and hang-ups unasked, and
            // continueWrite deals with those too.
            if (waitFor[i].revents == 0 && !held) {
                return true;
            }
            switch (blocked[i]->continueWrite()) {
            case ClientWriter::Progress::kBlocked:
                limits[i] = giveUpAt(*blocked[i], deadline);
                return true;
            case ClientWriter::Progress::kFailed:
                ++failed;
                return false;
            case ClientWriter::Progress::kDone:
            case ClientWriter::Progress::kBusy:
                return false;
            }
            return false;
        });
    }
    blocked.clear();
    return failed;
}

}  // namespace hubrik::handler
