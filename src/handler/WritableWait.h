// File: handler/WritableWait.h
// Waiting for clients that take no more for now: the one rule for how long a blocked write
// may wait, and the wait itself for a thread that has nothing else to do meanwhile.
//
// A blocked write is given up at the caller's deadline, or sooner when the client has left a
// byte unacknowledged for the send timeout already (ClientWriter::takenBy). A limit that has
// passed is asked again before the client is given up: a client that has taken bytes since
// has a later one.
//
// Every function here is for the thread holding each writer's writing turn.
#pragma once

#include <vector>

#include "handler/ClientWriter.h"

namespace hubrik::handler {

using Deadline = ClientWriter::Deadline;

/// When a blocked write to `writer` is given up: `deadline`, or sooner (see above).
[[nodiscard]] Deadline giveUpAt(ClientWriter& writer, Deadline deadline = Deadline::max());

/// Whether a blocked write whose limit was `limit` is overdue at `now`. A passed limit is
/// renewed first with giveUpAt(writer, deadline); `limit` keeps the renewed one.
[[nodiscard]] bool overdue(ClientWriter& writer, Deadline& limit, Deadline deadline,
                           Deadline now);

/// Goes on writing to each of `blocked` (each holds a turn whose write reported kBlocked) as
/// its connection takes more, until each is done, failed or given up (abandonWrite). Waits
/// for all of them at once, so several slow clients hold the caller for one deadline, not one
/// each. Empties `blocked`; returns how many failed or were given up.
std::size_t writeWhenWritable(std::vector<ClientWriter*>& blocked, Deadline deadline);

}  // namespace hubrik::handler
