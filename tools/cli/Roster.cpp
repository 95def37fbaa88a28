/*
 * Keeps a set of client ids in step with the received lines, which must be fed in arrival order
 * because a later line can undo an earlier one.
 */
#include "cli/Roster.h"

#include "cli/ClientList.h"
#include "cli/Received.h"
#include "protocol/Messages.h"

namespace hubrik::cli {

void Roster::observe(std::string_view line) {
    const auto received = parseReceived(line);
    if (!received) {
        return;
    }
    if (isServerClientList(*received)) {
        ids_.clear();
        for (const auto& entry : parseClientList(received->body)) {
            ids_.emplace(entry.id);
        }
    } else if (isFromServer(*received)) {
        // Source "0" is not a client, so its other lines leave the set unchanged.
        return;
    } else if (received->type == protocol::kClientDisconnect) {
        if (const auto found = ids_.find(received->from); found != ids_.end()) {
            ids_.erase(found);
        }
    } else {
        ids_.emplace(received->from);
    }
}

bool Roster::contains(std::string_view id) const { return ids_.find(id) != ids_.end(); }

}  // namespace hubrik::cli
