#include "console/Console.h"
#include "platform/Memory.h"
#include "platform/StandardStreams.h"
#include "server/HubrikServ.h"

namespace {
constexpr int kExitNoStandardStreams = 71;  // EX_OSERR
}  // namespace

int main(int argc, char** argv) {
    // Before anything else runs: the allocator's start-up setting for a thread per client.
    hubrik::platform::restartWithoutThreadCache(argv);
    // Before anything opens a descriptor: a process started with standard output closed would
    // otherwise hand that number to a client socket, and the console log to that client.
    if (!hubrik::platform::openClosedStandardStreams()) {
        return kExitNoStandardStreams;
    }
    const int status = hubrik::HubrikServ::main(argc, argv);
    hubrik::console::flush();
    return status;
}
