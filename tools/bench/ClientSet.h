// File: bench/ClientSet.h
// The generator's clients: connecting them, handshaking them and learning each one's server
// id, which direct messages need.
//
// Ids are learned, not assumed. An observer connection opens first and watches the arrival
// broadcast of every bench client; a client counts as registered once the observer has seen
// its arrival and the client itself has received its client list. The observer then leaves,
// so it takes no part in the measured traffic. The server accepts and registers connections
// one after another in the order they completed, so the observer, connected before any bench
// client starts, is registered before any of them and misses no arrival. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/LineConnection.h"
#include "bench/EventLoop.h"
#include "common/Loopback.h"
#include "bench/Options.h"
#include "bench/Progress.h"

namespace hubrik::bench {

struct BenchClient {
    tools::LineConnection connection;
    std::string name;
    std::string id;            ///< server id, from the observer
    bool connected = false;    ///< TCP connect finished, handshake sent
    bool listed = false;       ///< its client list arrived
    bool counted = false;      ///< included in the registered count
    bool watchingWrites = false;

    [[nodiscard]] bool registered() const noexcept { return listed && !id.empty(); }
};

class ClientSet {
public:
    /// Client k is event-loop token k.
    ClientSet(const Options& options, const tools::SocketAddress& address,
              std::uint64_t deadlineNs);

    /// Opens and handshakes every client. The error text, empty on success.
    [[nodiscard]] std::string connectAll(ProgressLine& progress);

    [[nodiscard]] std::vector<BenchClient>& clients() noexcept { return clients_; }
    [[nodiscard]] EventLoop& loop() noexcept { return loop_; }
    [[nodiscard]] std::uint64_t deadlineNs() const noexcept { return deadlineNs_; }

    /// Writes what client k has queued and watches for room when the socket is full.
    /// False when the write failed.
    [[nodiscard]] bool flush(std::uint32_t k);

private:
    void onEvent(std::uint32_t token, bool readable, bool writable);
    void onObserverEvent(bool readable, bool writable);
    void onClientConnected(std::uint32_t k);
    void onClientInput(std::uint32_t k);
    void countIfRegistered(std::uint32_t k);
    void fail(std::string why);
    [[nodiscard]] std::string observerLeaves();

    const Options& options_;
    tools::SocketAddress address_;
    std::uint64_t deadlineNs_;
    std::string runTag_;
    EventLoop loop_;
    std::vector<BenchClient> clients_;
    tools::LineConnection observer_;
    bool observerConnected_ = false;
    bool observerGone_ = false;
    std::uint32_t opened_ = 0;
    std::uint32_t registered_ = 0;
    std::string error_;
};

}  // namespace hubrik::bench
