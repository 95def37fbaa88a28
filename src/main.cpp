#include <csignal>

#include "console/Console.h"
#include "platform/StandardStreams.h"
#include "server/HubrikServ.h"
#include "server/Signals.h"

namespace {

constexpr int kExitNoStandardStreams = 71;  // EX_OSERR

/// Blocks the signals the server handles before anything of the program runs: the static
/// initialisers of every library, main and every thread started later. A supervisor that stops
/// what it has just started, or asks for the counters at once, must not find the default
/// actions still in place (SIGUSR1's ends the process): a signal that comes during start-up
/// stays pending until the signal thread takes it. Entries of the executable's pre-init array
/// run before any library's initialisers; only a signal that comes while the loader maps the
/// program can still take its default action.
void blockHandledSignalsAtStart(int, char**, char**) {
    sigset_t set = hubrik::signals::handledSignals();
    (void)::sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Not const: the loader reads the array as data it may write (relocations).
[[gnu::used, gnu::section(".preinit_array")]] void (*blockAtStart)(int, char**, char**) =
    blockHandledSignalsAtStart;

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a process started with standard output closed would
    // otherwise hand that number to a client socket, and the console log to that client.
    if (!hubrik::platform::openClosedStandardStreams()) {
        return kExitNoStandardStreams;
    }
    const int status = hubrik::HubrikServ::main(argc, argv);
    hubrik::console::flush();
    return status;
}
