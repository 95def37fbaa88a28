#include "bench/Storm.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "bench/Clock.h"
#include "common/LineConnection.h"
#include "bench/EventLoop.h"
#include "bench/Handshake.h"
#include "common/ProcessStatus.h"
#include "bench/StormLedger.h"

namespace hubrik::bench {

namespace {

// Caps a single wait, so the deadline and the progress line get their turn even when no socket has
// anything to report.
constexpr std::int64_t kLongestWaitNs = 100'000'000;
// Once everybody has joined, input that is still on its way would be a duplicate: wait this
// long without any before calling the run clean.
constexpr std::uint64_t kQuietNs = 200'000'000;

// Zero means there was no system error: the peer simply ended the stream.
std::string describeErrno(int error) {
    return error == 0 ? std::string("end of stream") : std::string(std::strerror(error));
}

struct StormClient {
    tools::LineConnection connection;
    bool connected = false;
    bool watchingWrites = false;
};

class Storm {
public:
    Storm(const Options& options, const tools::SocketAddress& address, std::uint64_t deadlineNs)
        : options_(options),
          address_(address),
          deadlineNs_(deadlineNs),
          runTag_("hs" + std::to_string(::getpid())),
          ledger_(options.clients, runTag_),
          clients_(options.clients) {}

    void run(ProgressLine& progress, Results& results) {
        const std::uint64_t beginNs = monotonicNs();
        const double cpuBefore = processCpuSeconds();
        const auto total = static_cast<std::uint32_t>(clients_.size());
        while (!ledger_.complete() && error_.empty()) {
            const std::uint64_t now = monotonicNs();
            if (now >= deadlineNs_) {
                fail("timed out: " + std::to_string(ledger_.handshakenCount()) + " of " +
                     std::to_string(total) + " clients handshaken");
                break;
            }
            openMore();
            wait(std::min<std::int64_t>(kLongestWaitNs, static_cast<std::int64_t>(deadlineNs_ - now)));
            progress.update(monotonicNs(), [&] {
                return "storm  " + std::to_string(ledger_.handshakenCount()) + "/" +
                       std::to_string(total) + " handshaken, " +
                       std::to_string(ledger_.learned() * 100 / std::max<std::uint64_t>(1, ledger_.expected())) +
                       " % of arrivals seen";
            });
        }
        const std::uint64_t joinedNs = monotonicNs();
        results.connectSeconds = static_cast<double>(joinedNs - beginNs) / 1e9;
        results.runSeconds = results.connectSeconds;
        results.generatorCpuSeconds = processCpuSeconds() - cpuBefore;
        if (error_.empty()) {
            drain();
        }
        ledger_.finish();
        if (options_.serverPid > 0) {
            results.serverRssAfterKiB = tools::residentKiB(options_.serverPid);
        }
        results.expected = ledger_.expected();
        results.delivered = ledger_.learned();
        results.malformed = ledger_.problems();
        results.storm = StormFigures{ledger_.overlaps(), ledger_.lists(), ledger_.arrivals(),
                                     lines_, bytes_};
        if (error_.empty() && ledger_.problems() > 0) {
            error_ = ledger_.firstProblem();
        }
        if (error_.empty() && !ledger_.complete()) {
            const auto [a, b] = ledger_.firstMissing();
            error_ = "client " + std::to_string(a) + " never heard of client " + std::to_string(b);
        }
        results.error = error_;
    }

private:
    // Keeps the first reason, as later ones are often its consequences. A non-empty error_ is also
    // what stops the loops in run() and drain().
    void fail(std::string why) {
        if (error_.empty()) {
            error_ = std::move(why);
        }
    }

    void openMore() {
        while (opened_ < clients_.size() &&
               (opened_ - ledger_.handshakenCount() < options_.inFlight || firstIsAlone())) {
            StormClient& client = clients_[opened_];
            try {
                client.connection = tools::LineConnection::start(address_);
                loop_.add(client.connection.fd(), opened_, true);
                client.watchingWrites = true;
            } catch (const std::system_error& failure) {
                fail("client " + std::to_string(opened_) + ": " + failure.what());
                return;
            }
            ++opened_;
        }
    }

    /// The first client, alone on the server, gets no list back: only the next one to arrive
    /// can show that its handshake is done, so the first never holds the window shut alone.
    [[nodiscard]] bool firstIsAlone() const noexcept {
        return opened_ == 1 && ledger_.handshakenCount() == 0;
    }

    void wait(std::int64_t timeoutNs) {
        loop_.wait(timeoutNs, [this](std::uint32_t k, bool readable, bool writable) {
            onEvent(k, readable, writable);
        });
    }

    void onEvent(std::uint32_t k, bool readable, bool writable) {
        StormClient& client = clients_[k];
        // An event can still turn up for a connection that onInput has closed; it is dropped.
        if (!client.connection.isOpen()) {
            return;
        }
        if (writable) {
            // The first writable event says only that the connect has ended; finishConnect tells
            // whether it worked. The hello is queued here and sent by the flush just below.
            if (!client.connected) {
                if (const int failure = client.connection.finishConnect(); failure != 0) {
                    fail("client " + std::to_string(k) + ": connect: " + std::strerror(failure));
                    return;
                }
                client.connected = true;
                client.connection.queue(helloLine(clientName(runTag_, k)));
            }
            if (!client.connection.flush()) {
                fail("client " + std::to_string(k) + ": write failed: " +
                     describeErrno(client.connection.error()));
                return;
            }
            // Writes stay watched only while output is waiting. A hello sent whole turns the watch
            // off; one sent in part keeps it on for the rest.
            const bool pending = client.connection.pendingOutput() > 0;
            if (pending != client.watchingWrites) {
                client.watchingWrites = pending;
                loop_.watchWrites(client.connection.fd(), k, pending);
            }
        }
        // Comes after the write half, so an event that both completes the connect and brings input
        // is handled in one go.
        if (readable && client.connected) {
            onInput(k);
        }
    }

    void onInput(std::uint32_t k) {
        tools::LineConnection& connection = clients_[k].connection;
        if (connection.readSome() == tools::LineConnection::ReadStatus::Closed) {
            fail("the server closed the connection of client " + std::to_string(k) + ": " +
                 describeErrno(connection.error()));
            loop_.remove(connection.fd());
            connection.close();
            return;
        }
        lastInputNs_ = monotonicNs();
        while (const auto line = connection.nextLine()) {
            ++lines_;
            bytes_ += line->size() + 1;
            if (isServerNotice(*line)) {
                fail("the server refused client " + std::to_string(k) + ": " + std::string(*line));
            }
            ledger_.onLine(k, *line);
        }
    }

    /// Reads until nothing has come for a while, so a duplicate still on its way is seen.
    void drain() {
        // The quiet period starts now, not at the last input, so it is waited out in full.
        lastInputNs_ = monotonicNs();
        for (std::uint64_t now = lastInputNs_; error_.empty() && now - lastInputNs_ < kQuietNs;
             now = monotonicNs()) {
            // The deadline only cuts the quiet period short here. Everybody has joined by then, so
            // it is not recorded as an error.
            if (now >= deadlineNs_) {
                break;
            }
            wait(std::min<std::int64_t>(static_cast<std::int64_t>(kQuietNs),
                                        static_cast<std::int64_t>(deadlineNs_ - now)));
        }
    }

    const Options& options_;
    tools::SocketAddress address_;
    std::uint64_t deadlineNs_;
    std::string runTag_;
    StormLedger ledger_;
    EventLoop loop_;
    std::vector<StormClient> clients_;
    // Clients started so far, and so also the index of the next one to start.
    std::uint32_t opened_ = 0;
    std::uint64_t lines_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t lastInputNs_ = 0;
    std::string error_;
};

}  // namespace

void runStorm(const Options& options, const tools::SocketAddress& address, std::uint64_t deadlineNs,
              ProgressLine& progress, Results& results) {
    Storm storm(options, address, deadlineNs);
    storm.run(progress, results);
}

}  // namespace hubrik::bench
