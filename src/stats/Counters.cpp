/*
 * Keeps the process-wide totals as relaxed atomics, so counting takes no lock. An add goes to the
 * calling thread's shard, and a total is the sum over the shards, read one after another. Figures
 * read while other threads count are therefore close, not one consistent snapshot. The client
 * count and its peak stand apart from the shards, because they are set from an absolute number.
 */
#include "stats/Counters.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <new>
#include <utility>

namespace hubrik::counters {

namespace {

constexpr unsigned kShards = 16;
constexpr auto kCounterKinds = static_cast<std::size_t>(Counter::kCount);

// One cache line per shard, so threads counting at the same time do not share a line.
struct alignas(64) Shard {
    // 24 counters of 8 bytes fill 192 bytes, and the alignment starts each shard on a new 64-byte
    // boundary.
    std::array<std::atomic<std::uint64_t>, kCounterKinds> values{};
};

std::array<Shard, kShards> shards;
std::atomic<unsigned> nextShard{0};
std::atomic<std::uint64_t> connectedClients{0};
std::atomic<std::uint64_t> clientsPeak{0};

Shard& myShard() noexcept {
    // The shard is picked once per thread, on its first count, in turn. The 17th thread gets shard
    // 0 again, so shards can be shared and the adds must stay atomic.
    thread_local Shard& shard = shards[nextShard.fetch_add(1, std::memory_order_relaxed) % kShards];
    return shard;
}

}  // namespace

void add(Counter counter, std::uint64_t amount) noexcept {
    myShard().values[static_cast<std::size_t>(counter)].fetch_add(amount,
                                                                  std::memory_order_relaxed);
}

std::uint64_t total(Counter counter) noexcept {
    std::uint64_t sum = 0;
    for (const Shard& shard : shards) {
        sum += shard.values[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
    }
    return sum;
}

void clientsChanged(std::size_t now) noexcept {
    connectedClients.store(now, std::memory_order_relaxed);
    std::uint64_t peak = clientsPeak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once another thread has stored an equal or
    // higher one. With now 5 and peak 3, a rival's 7 makes the exchange fail and the loop stop at
    // 7.
    while (now > peak && !clientsPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

std::uint64_t clientsNow() noexcept { return connectedClients.load(std::memory_order_relaxed); }

std::uint64_t peakClients() noexcept { return clientsPeak.load(std::memory_order_relaxed); }

void refused(Counter reason) noexcept {
    add(Counter::kRefused);
    add(reason);
}

Counter sendFailureReason(std::error_code why) noexcept {
    // This compares by meaning, so ETIMEDOUT from the system category matches as well as the
    // generic one.
    if (why == std::errc::timed_out) {
        return Counter::kSendFailedTimeout;
    }
    // Only these two categories hold errno values; in another one the same number could mean
    // something else.
    if (why.category() != std::generic_category() && why.category() != std::system_category()) {
        return Counter::kSendFailedOther;
    }
    switch (why.value()) {
    case EPIPE:         // the peer closed, and our end learnt it from its reset
    case ECONNRESET:    // the peer reset the connection (it closed with unread input, or died)
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
    case EHOSTUNREACH:  // the network says the peer's host is no longer there
    case EHOSTDOWN:
    case ENETUNREACH:
        return Counter::kSendFailedPeerGone;
    default:
        return Counter::kSendFailedOther;
    }
}

void sendFailed(std::error_code why) noexcept {
    add(Counter::kSendFailures);
    add(sendFailureReason(why));
}

std::string summaryLine() {
    std::string line = "Stats: clients=" + std::to_string(connectedClients.load()) +
                       " peak=" + std::to_string(clientsPeak.load());
    // The array size must match the entries: a missing one would leave a null name for append to
    // read.
    constexpr std::array<std::pair<Counter, const char*>, 10> kShown = {{
        {Counter::kAccepted, "accepted"},
        {Counter::kRefused, "refused"},
        {Counter::kLinesIn, "lines_in"},
        {Counter::kLinesOut, "lines_out"},
        {Counter::kBytesIn, "bytes_in"},
        {Counter::kBytesOut, "bytes_out"},
        {Counter::kSendFailures, "send_failures"},
        {Counter::kLongLines, "long_lines"},
        {Counter::kUnknownDestinations, "unknown_destinations"},
        {Counter::kThrottled, "throttled"},
    }};
    for (const auto& [counter, name] : kShown) {
        line.append(" ").append(name).append("=").append(std::to_string(total(counter)));
    }
    return line;
}

}  // namespace hubrik::counters
