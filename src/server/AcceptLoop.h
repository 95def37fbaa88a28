// File: server/AcceptLoop.h
// The accept loop: every connection gets an id, a handler, a place in the registry and a
// thread. It never ends: a failure to accept or to admit one connection is logged and the
// loop goes on. A connection from a --trusted-proxy balancer is held (ProxyIntake) until its
// PROXY header has come, and only then admitted, by the client the header names. Main
// thread only.
#pragma once

#include "net/Listener.h"

namespace hubrik {

/// `firstId`: where a hand-over's accept loop stopped giving ids, else the first id.
[[noreturn]] void acceptForever(const net::Listener& listener, int firstId);

}  // namespace hubrik
