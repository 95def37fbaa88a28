/*
 * Keeps the table of known clients current from received lines and renders it in id order.
 * observe() does all the changing: the server's list replaces the table, a departure removes its
 * sender, and any other client's message adds or updates one. Members own copies of their texts,
 * so a line may go once observe() returns.
 */
#include "cli/Roster.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "cli/ClientList.h"
#include "cli/Received.h"
#include "protocol/Messages.h"

namespace hubrik::cli {

namespace p = hubrik::protocol;

namespace {

constexpr int kHighestId = 32766;  // the server's id counter starts again at 1 after it

// Gives 0 for text that is not entirely a number fitting an int, such as "" or "12x", so such an
// id cannot raise the highest one.
int idNumber(std::string_view id) noexcept {
    int value = 0;
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    return error == std::errc{} && end == id.data() + id.size() ? value : 0;
}

}  // namespace

void Roster::observe(std::string_view line) {
    const auto received = parseReceived(line);
    if (!received) {
        return;
    }
    if (isServerClientList(*received)) {
        members_.clear();
        int highest = 0;
        for (const auto& entry : parseClientList(received->body)) {
            members_[std::string(entry.id)] = Member{std::string(entry.info),
                                                     std::string(entry.status)};
            highest = std::max(highest, idNumber(entry.id));
        }
        // Set once, because a later list may include clients newer than us. A highest id of 7
        // gives 8, and 32766 gives 1; a list without a positive id leaves the guess open.
        if (!likelyOwnId_ && highest > 0) {
            likelyOwnId_ = std::to_string(highest >= kHighestId ? 1 : highest + 1);
        }
        return;
    }
    if (isFromServer(*received)) {
        return;
    }
    const auto& type = received->type;
    if (type == p::kClientDisconnect) {
        if (const auto found = members_.find(received->from); found != members_.end()) {
            members_.erase(found);
        }
        return;
    }
    // operator[] adds an unknown sender, so even a chat line makes it known, with empty info and
    // status.
    auto& member = members_[std::string(received->from)];
    if (type == p::kClientConnect) {
        auto info = received->body;
        if (info.starts_with(p::kArrivalBodyPrefix)) {
            info.remove_prefix(p::kArrivalBodyPrefix.size());
        }
        // Replaces the whole member, so a status left from an earlier client with this id goes
        // too.
        member = Member{std::string(info), std::string(p::kStatusPlaceholder)};
    } else if (type == p::kClientInfo) {
        member = Member{std::string(received->body), std::string(p::kStatusPlaceholder)};
    } else if (type == p::kClientStatus) {
        member.status = received->body;
    } else if (type == p::kClearStatus) {
        member.status = p::kStatusPlaceholder;
    }
}

bool Roster::contains(std::string_view id) const { return members_.find(id) != members_.end(); }

std::optional<std::string> Roster::nameOf(std::string_view id) const {
    const auto found = members_.find(id);
    if (found == members_.end()) {
        return std::nullopt;
    }
    const auto info = parseClientInfo(found->second.info);
    if (!info || info->name.empty()) {
        return std::nullopt;
    }
    return std::string(info->name);
}

std::string Roster::table() const {
    std::vector<std::pair<int, ClientEntry>> byNumber;
    byNumber.reserve(members_.size());
    for (const auto& [id, member] : members_) {
        byNumber.emplace_back(idNumber(id), ClientEntry{id, member.status, member.info});
    }
    // The map orders ids as text, with "10" before "9"; sorting by number puts 9 first.
    std::stable_sort(byNumber.begin(), byNumber.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ClientEntry> entries;
    entries.reserve(byNumber.size());
    for (const auto& [number, entry] : byNumber) {
        entries.push_back(entry);
    }
    return formatClientTable(entries);
}

}  // namespace hubrik::cli
