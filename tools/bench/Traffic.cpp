#include "bench/Traffic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/AckWindow.h"
#include "bench/Clock.h"
#include "bench/Handshake.h"
#include "bench/Histogram.h"
#include "bench/Payload.h"
#include "protocol/Line.h"
#include "protocol/Messages.h"

namespace hubrik::bench {

namespace {

// What one publisher writes per pass, so one busy publisher cannot starve the reads and a
// batch of large payloads stays a modest buffer.
constexpr std::uint64_t kMaxBatch = 1024;
constexpr std::uint64_t kMaxBatchBytes = 256 * 1024;
// A publisher whose socket holds this much unsent output waits for it to drain.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
constexpr std::uint64_t kStallNs = 10'000'000'000;
constexpr std::int64_t kHousekeepingNs = 50'000'000;
// With a receive low-water mark, data below it raises no event: every receiver is read at
// least this often, and whenever a wait comes back empty.
constexpr std::uint64_t kSweepNs = 5'000'000;
constexpr std::int64_t kLowWaterWaitNs = 1'000'000;

struct Publisher {
    std::uint32_t client = 0;
    std::string line;               ///< the whole line, stamped afresh for every message
    std::size_t payloadOffset = 0;
    std::uint64_t sent = 0;
    AckWindow window;
};

class TrafficRun {
public:
    TrafficRun(ClientSet& set, const Options& options, ProgressLine& progress, Results& results)
        : set_(set),
          clients_(set.clients()),
          options_(options),
          progress_(progress),
          results_(results),
          pairs_(options.mode == Mode::Pairs),
          slotsPerClient_(pairs_ ? 1 : options.publisherCount()),
          lastSeen_(static_cast<std::size_t>(clients_.size()) * slotsPerClient_, 0) {
        const std::uint32_t count = options.publisherCount();
        publishers_.reserve(count);
        for (std::uint32_t p = 0; p < count; ++p) {
            publishers_.push_back(makePublisher(p));
        }
        results_.expected = static_cast<std::uint64_t>(count) * options.messages *
                            options.recipientsPerMessage();
        ratePerPublisherPerNs_ = options.rate > 0 ? options.rate / count / 1e9 : 0;
    }

    void run() {
        const double cpuBefore = processCpuSeconds();
        startNs_ = monotonicNs();
        lastDeliveryNs_ = startNs_;
        progressNs_ = startNs_;
        if (options_.lowWaterBytes > 0) {
            for (BenchClient& client : clients_) {
                client.connection.setReceiveLowWater(static_cast<int>(options_.lowWaterBytes));
            }
        }
        std::uint64_t lastSweepNs = startNs_;
        std::uint64_t now = startNs_;
        pumpAll(now);
        const auto onEvent = [this](std::uint32_t k, bool readable, bool writable) {
            if (writable && !set_.flush(k)) {
                fail("write to client " + std::to_string(k) + " failed: " +
                     std::strerror(clients_[k].connection.error()));
            }
            if (readable) {
                receive(k);
            }
        };
        while (delivered_ < results_.expected && results_.error.empty()) {
            if (now >= set_.deadlineNs()) {
                fail("timed out");
                break;
            }
            // A receive may have read the clock after `now` did.
            if (now > lastDeliveryNs_ && now - lastDeliveryNs_ >= kStallNs) {
                fail("no delivery for 10 s");
                break;
            }
            std::int64_t timeout = std::min(nextSendDueNs(now),
                                            static_cast<std::int64_t>(set_.deadlineNs() - now));
            if (options_.lowWaterBytes > 0) {
                timeout = std::min(timeout, kLowWaterWaitNs);
            }
            const int events = set_.loop().wait(timeout, onEvent);
            now = monotonicNs();
            if (options_.lowWaterBytes > 0 && (events == 0 || now - lastSweepNs >= kSweepNs)) {
                for (std::uint32_t k = 0; k < clients_.size() && results_.error.empty(); ++k) {
                    receive(k);
                }
                lastSweepNs = now;
            }
            pumpAll(now);
            progress_.update(now, [&] { return describeProgress(now); });
        }
        const std::uint64_t endNs = delivered_ == results_.expected ? lastDeliveryNs_ : now;
        finish(endNs, processCpuSeconds() - cpuBefore);
    }

private:
    Publisher makePublisher(std::uint32_t p) {
        Publisher publisher{p, {}, 0, 0,
                            AckWindow(options_.window, options_.recipientsPerMessage())};
        const std::string destination =
            pairs_ ? clients_[p ^ 1u].id : std::string(protocol::kEveryoneId);
        std::string payload(options_.payloadBytes, '\0');
        encodePayload(payload, Stamp{p, 0, 0});
        protocol::appendLine(publisher.line, kBenchType, destination, payload);
        publisher.payloadOffset = publisher.line.size() - 1 - payload.size();
        return publisher;
    }

    void fail(std::string why) {
        if (results_.error.empty()) {
            results_.error = std::move(why);
        }
    }

    [[nodiscard]] std::int64_t nextSendDueNs(std::uint64_t now) const {
        std::int64_t soonest = kHousekeepingNs;
        if (ratePerPublisherPerNs_ <= 0) {
            return soonest;
        }
        for (const Publisher& publisher : publishers_) {
            if (publisher.sent >= options_.messages || publisher.window.room(publisher.sent) == 0) {
                continue;
            }
            const auto dueNs = startNs_ + static_cast<std::uint64_t>(
                                              static_cast<double>(publisher.sent) / ratePerPublisherPerNs_);
            soonest = std::min(soonest, dueNs > now ? static_cast<std::int64_t>(dueNs - now) : 0);
        }
        return soonest;
    }

    void pumpAll(std::uint64_t now) {
        for (Publisher& publisher : publishers_) {
            if (results_.error.empty()) {
                pump(publisher, now);
            }
        }
    }

    void pump(Publisher& publisher, std::uint64_t now) {
        tools::LineConnection& connection = clients_[publisher.client].connection;
        if (publisher.sent >= options_.messages || connection.pendingOutput() > kMaxQueuedBytes) {
            return;
        }
        const std::size_t length = publisher.line.size();
        std::uint64_t allowed = std::min({options_.messages - publisher.sent,
                                          publisher.window.room(publisher.sent), kMaxBatch,
                                          std::max<std::uint64_t>(1, kMaxBatchBytes / length)});
        if (ratePerPublisherPerNs_ > 0) {
            const auto due = static_cast<std::uint64_t>(
                                 static_cast<double>(now - startNs_) * ratePerPublisherPerNs_) + 1;
            allowed = std::min(allowed, due > publisher.sent ? due - publisher.sent : 0);
        }
        if (allowed == 0) {
            return;
        }
        char* out = connection.outputSpace(length * allowed);
        // The time of writing, not the scheduled time: a late send is not hidden.
        const std::uint64_t stampNs = monotonicNs();
        for (std::uint64_t i = 0; i < allowed; ++i) {
            std::memcpy(out, publisher.line.data(), length);
            restamp(out + publisher.payloadOffset, static_cast<std::uint32_t>(publisher.sent), stampNs);
            out += length;
            ++publisher.sent;
        }
        connection.commitOutput(length * allowed);
        sent_ += allowed;
        if (!set_.flush(publisher.client)) {
            fail("write to client " + std::to_string(publisher.client) + " failed: " +
                 std::strerror(connection.error()));
        }
    }

    void receive(std::uint32_t k) {
        tools::LineConnection& connection = clients_[k].connection;
        if (!connection.isOpen()) {
            return;
        }
        const tools::LineConnection::ReadStatus status = connection.readSome();
        if (status == tools::LineConnection::ReadStatus::Closed) {
            const int error = connection.error();
            fail("the server closed the connection of client " + std::to_string(k) +
                 (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
            set_.loop().remove(connection.fd());
            connection.close();
            return;
        }
        if (status == tools::LineConnection::ReadStatus::Nothing) {
            return;
        }
        // One clock reading per read: every line in it arrived no later than this.
        const std::uint64_t now = monotonicNs();
        while (const auto line = connection.nextLine()) {
            if (const auto payload = benchPayload(*line)) {
                account(k, *payload, now);
            }
        }
    }

    void account(std::uint32_t k, std::string_view payload, std::uint64_t now) {
        const auto stamp = decodePayload(payload);
        if (!stamp || stamp->publisher >= publishers_.size() ||
            (pairs_ ? stamp->publisher != (k ^ 1u) : publishers_[stamp->publisher].client == k)) {
            ++results_.malformed;
            return;
        }
        // Sequence + 1, so 0 means nothing seen yet.
        std::uint32_t& last = lastSeen_[static_cast<std::size_t>(k) * slotsPerClient_ +
                                        (pairs_ ? 0 : stamp->publisher)];
        const std::uint64_t position = std::uint64_t{stamp->sequence} + 1;
        if (position <= last) {
            ++results_.outOfOrder;
            return;
        }
        last = static_cast<std::uint32_t>(position);
        ++delivered_;
        lastDeliveryNs_ = now;
        histogram_.record(now > stamp->sentNs ? now - stamp->sentNs : 0);
        publishers_[stamp->publisher].window.delivered(stamp->sequence);
    }

    [[nodiscard]] std::string describeProgress(std::uint64_t now) {
        const double seconds = static_cast<double>(now - startNs_) / 1e9;
        const double interval = static_cast<double>(now - progressNs_) / 1e9;
        const double recent = interval > 0 ? static_cast<double>(delivered_ - progressDelivered_) / interval : 0;
        progressNs_ = now;
        progressDelivered_ = delivered_;
        char text[160];
        std::snprintf(text, sizeof text, "%s  %.1f s  delivered %llu/%llu (%.2f M/s)  sent %llu",
                      std::string(modeName(options_.mode)).c_str(), seconds,
                      static_cast<unsigned long long>(delivered_),
                      static_cast<unsigned long long>(results_.expected), recent / 1e6,
                      static_cast<unsigned long long>(sent_));
        return text;
    }

    void finish(std::uint64_t endNs, double cpuSeconds) {
        results_.delivered = delivered_;
        results_.sent = sent_;
        results_.runSeconds = static_cast<double>(endNs - startNs_) / 1e9;
        results_.generatorCpuSeconds = cpuSeconds;
        LatencySummary& latency = results_.latency;
        latency.samples = histogram_.count();
        latency.p50Ns = histogram_.percentile(0.50);
        latency.p90Ns = histogram_.percentile(0.90);
        latency.p99Ns = histogram_.percentile(0.99);
        latency.p999Ns = histogram_.percentile(0.999);
        latency.maxNs = histogram_.max();
        latency.meanNs = histogram_.mean();
    }

    ClientSet& set_;
    std::vector<BenchClient>& clients_;
    const Options& options_;
    ProgressLine& progress_;
    Results& results_;
    const bool pairs_;
    const std::uint32_t slotsPerClient_;
    std::vector<Publisher> publishers_;
    std::vector<std::uint32_t> lastSeen_;  ///< per client and publisher slot: last sequence + 1
    LatencyHistogram histogram_;
    double ratePerPublisherPerNs_ = 0;
    std::uint64_t startNs_ = 0;
    std::uint64_t lastDeliveryNs_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t progressNs_ = 0;
    std::uint64_t progressDelivered_ = 0;
};

}  // namespace

void runTraffic(ClientSet& set, const Options& options, ProgressLine& progress, Results& results) {
    TrafficRun(set, options, progress, results).run();
}

}  // namespace hubrik::bench
