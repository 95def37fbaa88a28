#include "bench/StormLedger.h"

#include <charconv>
#include <utility>

#include "bench/Handshake.h"
#include "protocol/Line.h"
#include "protocol/Messages.h"

namespace hubrik::bench {

namespace p = hubrik::protocol;

namespace {

// Ids the server gives run from 1 to this.
constexpr std::uint32_t kHighestId = 32766;

/// The numeric value of a client id; kNoId-like 0 for anything that is not one.
std::uint32_t parseId(std::string_view text) noexcept {
    std::uint32_t value = 0;
    if (text.empty() || text.front() == '0') {
        return 0;
    }
    const auto [stop, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc{} || stop != text.data() + text.size() || value > kHighestId) {
        return 0;
    }
    return value;
}

std::size_t bitWords(std::uint32_t clients) {
    return static_cast<std::size_t>((std::uint64_t{clients} * clients + 63) / 64);
}

}  // namespace

StormLedger::StormLedger(std::uint32_t clients, std::string runTag)
    : clients_(clients),
      runTag_(std::move(runTag)),
      byList_(bitWords(clients)),
      byArrival_(bitWords(clients)),
      idOf_(clients, kNoId),
      clientOf_(kHighestId + 1, 0),
      listMark_(kHighestId + 1, 0),
      listed_(clients, false),
      known_(clients, false) {}

void StormLedger::problem(std::string what) {
    if (problems_++ == 0) {
        firstProblem_ = std::move(what);
    }
}

bool StormLedger::handshaken(std::uint32_t k) const noexcept {
    return listed_[k] || known_[k];
}

void StormLedger::markKnown(std::uint32_t b) {
    if (!known_[b]) {
        known_[b] = true;
        if (!listed_[b]) {
            ++handshaken_;
        }
    }
}

bool StormLedger::indexOf(std::string_view name, std::uint32_t& index) const noexcept {
    const auto found = clientIndexOf(name, runTag_);
    if (!found || *found >= clients_) {
        return false;
    }
    index = *found;
    return true;
}

bool StormLedger::learnId(std::uint32_t b, std::uint32_t id) {
    if (idOf_[b] == id) {
        return true;
    }
    if (idOf_[b] != kNoId) {
        problem("client " + std::to_string(b) + " has two ids, " + std::to_string(idOf_[b]) +
                " and " + std::to_string(id));
        return false;
    }
    if (clientOf_[id] != 0) {
        problem("id " + std::to_string(id) + " names two clients, " +
                std::to_string(clientOf_[id] - 1) + " and " + std::to_string(b));
        return false;
    }
    idOf_[b] = id;
    clientOf_[id] = b + 1;
    return true;
}

void StormLedger::learn(std::uint32_t a, std::uint32_t b, bool byList) {
    const std::uint64_t bit = std::uint64_t{a} * clients_ + b;
    std::vector<std::uint64_t>& way = byList ? byList_ : byArrival_;
    const std::vector<std::uint64_t>& other = byList ? byArrival_ : byList_;
    if (test(way, bit)) {
        problem("client " + std::to_string(a) + " heard of client " + std::to_string(b) +
                (byList ? " twice in its list" : " arriving twice"));
        return;
    }
    set(way, bit);
    if (test(other, bit)) {
        ++overlaps_;
    } else {
        ++learned_;
    }
    markKnown(b);
}

void StormLedger::onLine(std::uint32_t k, std::string_view line) {
    const p::SplitLine split = p::splitLine(line);
    if (split.msgType == p::kClientList) {
        onList(k, split.buffer);
    } else if (split.msgType == p::kClientConnect && split.toCID &&
               split.buffer.starts_with(p::kArrivalBodyPrefix)) {
        const auto lastSeparator = split.buffer.rfind(p::kFieldSeparator);
        onArrival(k, *split.toCID, split.buffer.substr(lastSeparator + 1));
    }
}

void StormLedger::onArrival(std::uint32_t a, std::string_view idText, std::string_view name) {
    std::uint32_t b = 0;
    if (!indexOf(name, b)) {
        return;
    }
    ++arrivals_;
    if (b == a) {
        problem("client " + std::to_string(a) + " received its own arrival");
        return;
    }
    const std::uint32_t id = parseId(idText);
    if (id == 0) {
        problem("client " + std::to_string(b) + " arrived with the id \"" + std::string(idText) + "\"");
        return;
    }
    if (learnId(b, id)) {
        learn(a, b, false);
    }
}

void StormLedger::onList(std::uint32_t a, std::string_view list) {
    if (listed_[a]) {
        problem("client " + std::to_string(a) + " received a second client list");
        return;
    }
    listed_[a] = true;
    if (!known_[a]) {
        ++handshaken_;
    }
    const auto mark = static_cast<std::uint32_t>(++lists_);
    while (!list.empty()) {
        const auto end = list.find(p::kClientListSeparator);
        const std::string_view entry = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);

        const auto firstSeparator = entry.find(p::kFieldSeparator);
        const std::uint32_t id = parseId(entry.substr(0, firstSeparator));
        if (firstSeparator == std::string_view::npos || id == 0) {
            problem("client " + std::to_string(a) + " received a list entry \"" +
                    std::string(entry) + "\"");
            continue;
        }
        if (listMark_[id] == mark) {
            problem("client " + std::to_string(a) + " received a list naming id " +
                    std::to_string(id) + " twice");
            continue;
        }
        listMark_[id] = mark;
        const std::string_view name = entry.substr(entry.rfind(p::kFieldSeparator) + 1);
        if (name.empty()) {
            unnamed_.emplace_back(a, id);
            continue;
        }
        std::uint32_t b = 0;
        if (!indexOf(name, b)) {
            continue;
        }
        if (b == a) {
            problem("client " + std::to_string(a) + " found itself in its list");
            continue;
        }
        if (learnId(b, id)) {
            learn(a, b, true);
        }
    }
}

void StormLedger::finish() {
    for (const auto& [a, id] : unnamed_) {
        const std::uint32_t b1 = clientOf_[id];
        if (b1 == 0) {
            continue;  // not one of this run's clients
        }
        const std::uint32_t b = b1 - 1;
        if (b == a) {
            problem("client " + std::to_string(a) + " found itself in its list");
        } else if (!test(byArrival_, std::uint64_t{a} * clients_ + b)) {
            problem("client " + std::to_string(a) + " listed client " + std::to_string(b) +
                    " before its handshake and never received its arrival");
        }
    }
    unnamed_.clear();
}

std::pair<std::uint32_t, std::uint32_t> StormLedger::firstMissing() const noexcept {
    for (std::uint32_t a = 0; a < clients_; ++a) {
        for (std::uint32_t b = 0; b < clients_; ++b) {
            const std::uint64_t bit = std::uint64_t{a} * clients_ + b;
            if (a != b && !test(byList_, bit) && !test(byArrival_, bit)) {
                return {a, b};
            }
        }
    }
    return {0, 0};
}

}  // namespace hubrik::bench
