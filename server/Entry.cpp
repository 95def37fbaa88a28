// The program's entry point: banner, port, listener and the accept loop.

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

#include "console/Console.h"
#include "console/LogEscape.h"
#include "net/Listener.h"
#include "net/SocketOptions.h"
#include "server/HubrikServ.h"
#include "server/IdAllocator.h"
#include "server/PortArgument.h"

namespace hubrik {

namespace {

constexpr std::string_view kRule =
    "----------------------------------------------------------------";

constexpr int kExitUsage = 64;  // EX_USAGE
constexpr int kExitListenFailed = 1;

/// How long the accept loop rests when the process is out of descriptors or memory, so it
/// does not spin while nothing can be accepted.
constexpr std::chrono::milliseconds kAcceptPauseOnShortage{100};

void printBanner() {
    for (const std::string_view line : {
             std::string_view("Hubrik Server"),
             std::string_view("Version 1.10.0."),
             std::string_view("Made by the Hubrik project."),
             std::string_view("Written by the Hubrik Server developers."),
             kRule,
             std::string_view("Default connection port is 5500."),
             std::string_view("A different port can be specified on the command line."),
             kRule,
             std::string_view("This version of the sever requires client version 1.20 or later."),
             kRule,
         }) {
        console::printLine(line);
    }
}

bool isResourceShortage(const std::error_code& code) {
    const int e = code.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

/// Builds, registers and starts the handler for an accepted connection. Any failure leaves
/// the registry as it was and closes the connection; the accept loop goes on.
void admit(net::Socket connection, IdAllocator& ids) {
    const auto id = ids.take([](int candidate) { return HubrikServ::isIdHeld(candidate); });
    if (!id) {
        console::printLine("Connection refused: no free client id.");
        return;
    }
    const std::string cid = std::to_string(*id);
    CommHandlerPtr handler;
    try {
        net::configureClientSocket(connection.fd());
        handler = CommHandler::create(cid, std::move(connection));
    } catch (const std::exception& error) {
        console::printLine("(CID=" + cid + ") ERROR: Connection setup failed: " + error.what() +
                           ".");
        return;
    }
    HubrikServ::addClient(handler);
    try {
        handler->start();
    } catch (const std::exception& error) {
        HubrikServ::removeHandler(*handler);
        handler->closeConnection();
        console::printLine("(CID=" + cid + ") ERROR: Could not start client thread: " +
                           error.what() + ".");
    }
}

[[noreturn]] void acceptForever(const net::Listener& listener) {
    IdAllocator ids;  // main thread only
    for (;;) {
        net::Socket connection;
        try {
            connection = net::acceptConnection(listener);
        } catch (const std::system_error& error) {
            console::printLine("ERROR: Accept failed: " + error.code().message() + ".");
            if (isResourceShortage(error.code())) {
                std::this_thread::sleep_for(kAcceptPauseOnShortage);
            }
            continue;
        }
        console::printLine("Socket connect...");
        admit(std::move(connection), ids);
    }
}

}  // namespace

int HubrikServ::main(int argc, char** argv) {
    // A client that vanishes mid-write, or a console pipe that closes, must not end the
    // process: failed writes are handled where they happen.
    std::signal(SIGPIPE, SIG_IGN);

    printBanner();

    std::uint16_t port = kDefaultPort;
    if (argc > 1) {
        const auto parsed = parsePortArgument(argv[1]);
        if (!parsed) {
            console::printError("ERROR: Invalid port '" + console::escapeForLog(argv[1]) +
                                "': expected a number from 0 to 65535.");
            return kExitUsage;
        }
        port = *parsed;
    }

    net::Listener listener;
    try {
        listener = net::openListener(port);
    } catch (const std::system_error& error) {
        console::printError("ERROR: Cannot listen on port " + std::to_string(port) + ": " +
                            error.code().message() + ".");
        return kExitListenFailed;
    }
    console::printLine("Listening on port " + std::to_string(listener.port) +
                       (listener.dualStack ? " (all IPv6 and IPv4 addresses)."
                                           : " (all IPv4 addresses)."));
    acceptForever(listener);
}

}  // namespace hubrik
