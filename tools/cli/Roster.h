// File: cli/Roster.h
// The ids of the clients we have reason to believe are connected, learnt from the traffic.
// The server tells a sender nothing when a message is addressed to nobody (and may drop the
// sender for it), so the interactive client checks "/to" against this first. It can lag
// behind the server (a client that connects after us is unknown until it introduces itself,
// and our own id is never announced to us), so a raw line still goes anywhere.
// Not thread-safe: one owner.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace hubrik::cli {

class Roster {
public:
    /// Learns from one received line: the server's client list replaces what we knew, an
    /// arrival or any other message adds its sender, a departure removes it.
    void observe(std::string_view line);

    [[nodiscard]] bool contains(std::string_view id) const;

private:
    std::set<std::string, std::less<>> ids_;
};

}  // namespace hubrik::cli
