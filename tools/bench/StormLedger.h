// File: bench/StormLedger.h
// The bookkeeping of a reconnect storm: which client has seen which, and how. Pure (no I/O),
// so every rule is unit-tested.
//
// A client a learns of another client b in one of two ways: b is in the client list a receives
// after its own handshake, or the arrival broadcast of b reaches a. Which way depends on the
// order in which the server handled the two handshakes, and since the server takes the list
// and the broadcast's recipients at different moments (without one lock over both), a client
// whose handshake overlaps another's may legitimately learn of it both ways. The rules that
// always hold, and that the ledger checks:
//   - every client learns of every other at least once (nothing lost);
//   - nothing twice the same way: one arrival of b per recipient, b at most once in a list,
//     at most one list per client;
//   - a client never hears of itself, and one client never shows up under two ids (or two
//     clients under one id);
//   - a list entry without the client's text ("id~~": connected, handshake not handled yet)
//     does not count; that client's arrival must then reach the list's owner.
// Learning of b both ways is counted (overlaps) but is no fault.
//
// Example:
//   StormLedger ledger(3, "hb42");
//   ledger.onLine(1, "CL~0~5~~~~~1~20~hb42-0");   // client 1's list names client 0
//   ...
//   if (ledger.complete()) { ledger.finish(); ... ledger.problems() ... }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hubrik::bench {

class StormLedger {
public:
    StormLedger(std::uint32_t clients, std::string runTag);

    /// A complete line (terminator removed) that client k received. Lines of other types
    /// and about clients of other runs are ignored.
    void onLine(std::uint32_t k, std::string_view line);

    /// Every client has learned of every other.
    [[nodiscard]] bool complete() const noexcept { return learned_ == expected(); }
    /// Client k's handshake is done as far as the generator can tell: its list arrived or
    /// another client has heard of it.
    [[nodiscard]] bool handshaken(std::uint32_t k) const noexcept;
    [[nodiscard]] std::uint32_t handshakenCount() const noexcept { return handshaken_; }

    /// The checks that need everything received: unnamed list entries against arrivals.
    /// Call once, after the last line.
    void finish();

    [[nodiscard]] std::uint64_t expected() const noexcept {
        return std::uint64_t{clients_} * (clients_ - 1);
    }
    /// Pairs (a, b) where a has learned of b.
    [[nodiscard]] std::uint64_t learned() const noexcept { return learned_; }
    /// Pairs learned both through the list and through the arrival.
    [[nodiscard]] std::uint64_t overlaps() const noexcept { return overlaps_; }
    /// Anything that broke a rule above (lost pairs are not counted here: see learned()).
    [[nodiscard]] std::uint64_t problems() const noexcept { return problems_; }
    /// The first problem in words; empty when there was none.
    [[nodiscard]] const std::string& firstProblem() const noexcept { return firstProblem_; }
    [[nodiscard]] std::uint64_t lists() const noexcept { return lists_; }
    [[nodiscard]] std::uint64_t arrivals() const noexcept { return arrivals_; }
    /// A pair not learned, for the report; {0, 0} when complete.
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> firstMissing() const noexcept;

private:
    static constexpr std::uint32_t kNoId = 0;

    void onList(std::uint32_t a, std::string_view list);
    void onArrival(std::uint32_t a, std::string_view id, std::string_view name);
    /// The index of a name of this run; false (and nothing recorded) for other names.
    [[nodiscard]] bool indexOf(std::string_view name, std::uint32_t& index) const noexcept;
    /// Ties client b to its id; false on a contradiction (reported).
    bool learnId(std::uint32_t b, std::uint32_t id);
    void learn(std::uint32_t a, std::uint32_t b, bool byList);
    void markKnown(std::uint32_t b);
    void problem(std::string what);

    [[nodiscard]] static bool test(const std::vector<std::uint64_t>& bits, std::uint64_t i) noexcept {
        return (bits[i / 64] >> (i % 64)) & 1u;
    }
    static void set(std::vector<std::uint64_t>& bits, std::uint64_t i) noexcept {
        bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }

    std::uint32_t clients_;
    std::string runTag_;
    // Bit a * clients_ + b: a learned of b that way.
    std::vector<std::uint64_t> byList_;
    std::vector<std::uint64_t> byArrival_;
    std::vector<std::uint32_t> idOf_;       ///< client -> server id, kNoId until learned
    std::vector<std::uint32_t> clientOf_;   ///< server id -> client + 1, 0: none of ours
    std::vector<std::uint32_t> listMark_;   ///< server id -> the list number it last appeared in
    std::vector<bool> listed_;              ///< client -> its list arrived
    std::vector<bool> known_;               ///< client -> somebody heard of it
    std::vector<std::pair<std::uint32_t, std::uint32_t>> unnamed_;  ///< (list owner, id)
    std::uint32_t handshaken_ = 0;
    std::uint64_t learned_ = 0;
    std::uint64_t overlaps_ = 0;
    std::uint64_t problems_ = 0;
    std::uint64_t lists_ = 0;
    std::uint64_t arrivals_ = 0;
    std::string firstProblem_;
};

}  // namespace hubrik::bench
