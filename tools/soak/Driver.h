// File: tools/soak/Driver.h
// The soak's clients and their event loop: one thread, one epoll set, every client a small
// state machine driven by the seeded random source. It acts (connects, sends, misbehaves,
// leaves), reads everything every client receives, and hands both sides to the ledger, which
// finds the losses. What it finds beyond the ledger's reach (wrong lists, refusals answered
// wrongly, departures of nobody, connections the server should have ended) it records itself.
//
// The observer is one client that joins first and stays to the end without misbehaving: it
// sees every arrival and every departure, so each departure is known to have been announced.
//
// Owner thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "soak/Client.h"
#include "soak/Ledger.h"
#include "soak/Mischief.h"
#include "soak/Options.h"
#include "soak/Random.h"
#include "soak/Violations.h"

namespace hubrik::soak {

/// Figures for the report.
struct Totals {
    std::uint64_t connections = 0;
    std::uint64_t joined = 0;           ///< handshakes accepted and announced
    std::uint64_t refused = 0;          ///< handshakes refused as they should be
    std::uint64_t linesSent = 0;        ///< stamped lines
    std::uint64_t broadcasts = 0;
    std::uint64_t directLines = 0;
    std::uint64_t selfLines = 0;
    std::uint64_t carriedOver = 0;      ///< lines without type or destination fields
    std::uint64_t statusLines = 0;      ///< QC, QD, PC
    std::uint64_t binaryLines = 0;
    std::uint64_t chaoticLinesSeen = 0; ///< lines garbage produced, not checked
    std::uint64_t anonymousFarewells = 0;
    std::uint64_t peakClients = 0;
    std::chrono::milliseconds longestStuckDrop{0};  ///< stuck until announced gone
    /// The soak's own slowest pass over its clients. A client reads at most its receive
    /// buffer per pass (4 KiB for the small-buffer ones), so a slow soak (a sanitizer build,
    /// a crowded machine) lags behind what the server sent and reports lines as late.
    std::chrono::milliseconds slowestStep{0};
    FaultCounts faults{};
};

class Driver {
public:
    Driver(const Options& options, std::uint16_t port, Random& random, Violations& violations,
           Totals& totals);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    /// Called once a second while the loop runs; false stops it (the server died, or the
    /// user interrupted).
    void onTick(std::function<bool()> tick) { tick_ = std::move(tick); }

    /// The observer joins, then every slot fills; clients act and misbehave for `seconds`.
    /// False when the loop was stopped.
    bool chaos(double seconds);
    /// Nothing new starts; waits until the clients in between have settled and everything
    /// owed has come.
    bool calm();
    /// Every client leaves, each in one of the ways a client ends, the observer last.
    bool everyoneLeaves();
    /// After everybody left, two newcomers must hear of nobody but each other.
    bool probeEmptyRegistry();

    [[nodiscard]] std::size_t clientsNow() const noexcept { return active_.size(); }
    [[nodiscard]] const Ledger& ledger() const noexcept { return ledger_; }
    /// One line for a progress report, with the soak's own pace since the last one.
    [[nodiscard]] std::string progress();

private:
    enum class Mode { kChaos, kCalm, kLeaving, kProbing };

    // The loop.
    bool runUntil(const std::function<bool()>& done, Clock::duration limit);
    void step();
    void poll(Clock::time_point now);
    void everySecond(Clock::time_point now);
    void watch(Client& client, Clock::time_point now);

    // Lifecycle.
    void startClients(Clock::time_point now);
    Client& connect(std::size_t slot, Plan plan, Clock::time_point now);
    void tick(Client& client, Clock::time_point now);
    void sendFirstLine(Client& client, Clock::time_point now);
    void becomeLive(Client& client, Clock::time_point now);
    void beginLeave(Client& client, Exit exit, Clock::time_point now);
    void finish(Client& client, Clock::time_point now);

    // Acting.
    void act(Client& client, Clock::time_point now);
    void sendLine(Client& client, std::string line, Clock::time_point now);
    void sendStamped(Client& client, const std::string& type, const std::string& dest,
                     Aim aim, Serial target, std::string_view payload, bool carried,
                     Clock::time_point now);
    std::string payload(std::size_t length, bool tildes);
    void leaveSomehow(Client& client, Clock::time_point now);
    void flood(Clock::time_point now);

    // Reading.
    void receive(Client& client, Clock::time_point now);
    void takeLine(Client& recipient, std::string_view line, Clock::time_point now);
    void takeArrival(Client& recipient, std::string_view id, std::string_view body);
    void takeFarewell(Client& recipient, std::string_view id, std::string_view body,
                      Clock::time_point now);
    void takeList(Client& recipient, std::string_view list);
    void takeStamped(Client& recipient, std::string_view type, std::string_view source,
                     std::string_view body, std::string_view line);
    void ended(Client& client, Clock::time_point now);
    void learnId(Client& client, std::string_view id);
    void checkList(Client& client);

    // Who is who.
    Client* find(Serial serial);
    /// The client that sent the farewell `recipient` got for `id`, or none for a client that
    /// left before its handshake.
    Client* farewellSender(const Client& recipient, std::string_view id);
    /// The latest client given `id`, if any.
    Client* latestHolder(std::string_view id);
    [[nodiscard]] bool isOrdinary(std::string_view type) const;
    std::string describe(const Client& client) const;
    std::string stateOf(const Client& client) const;

    const Options& options_;
    const std::uint16_t port_;
    Random& random_;
    Violations& violations_;
    Totals& totals_;
    Ledger ledger_;
    std::function<bool()> tick_;

    int epoll_ = -1;
    Mode mode_ = Mode::kCalm;
    Clock::duration patience_;
    double meanGapSeconds_;     ///< between one client's actions
    std::size_t backlogLimit_;  ///< owed lines beyond which clients hold back

    Serial lastSerial_ = 0;
    std::unordered_map<Serial, std::unique_ptr<Client>> clients_;  ///< every client, ended too
    std::vector<Client*> active_;  ///< not done
    std::deque<Serial> done_;      ///< done with, oldest first, to be let go after a while
    struct Slot {
        Client* client = nullptr;
        Clock::time_point reconnectAt{};
    };
    std::vector<Slot> slots_;
    Client* observer_ = nullptr;

    std::unordered_map<std::string, std::vector<Serial>> idHistory_;  ///< holders, in order
    std::deque<std::string> departedIds_;   ///< recently announced gone, for lines to them
    std::deque<Serial> certainlyGone_;      ///< deregistered for certain, most recent last
    std::deque<Clock::time_point> anonymousOwed_;  ///< farewells of clients that never joined
    long highestId_ = 0;
    Client* stuckNow_ = nullptr;
    Clock::time_point lastSecond_;
    // The loop's pace since the last progress line.
    std::uint64_t stepsSinceProgress_ = 0;
    Clock::duration slowestSinceProgress_{};
    Clock::time_point lastProgress_ = Clock::now();
    Clock::time_point lastFlood_;
};

/// Set from a signal handler: stop the soak early and report.
extern std::atomic<bool> stopRequested;

}  // namespace hubrik::soak
