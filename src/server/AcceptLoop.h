// File: server/AcceptLoop.h
// The accept loop: every connection gets an id, a handler, a place in the registry and a
// thread. It never ends: a failure to accept or to admit one connection is logged and the
// loop goes on. Main thread only.
#pragma once

#include "net/Listener.h"

namespace hubrik {

[[noreturn]] void acceptForever(const net::Listener& listener);

}  // namespace hubrik
