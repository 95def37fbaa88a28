// The program's entry point: arguments, banner, listener, then the accept loop for ever.

#include <fcntl.h>

#include <cctype>
#include <optional>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Version.h"
#include "console/Console.h"
#include "console/LogEscape.h"
#include "console/TrafficLog.h"
#include "eventlog/EventLog.h"
#include "net/Listener.h"
#include "monitor/Monitor.h"
#include "platform/DescriptorLimit.h"
#include "platform/ExitStatus.h"
#include "platform/Memory.h"
#include "protocol/VersionCheck.h"
#include "server/AcceptLoop.h"
#include "server/AdminCommands.h"
#include "server/Bans.h"
#include "server/Drain.h"
#include "server/HubrikServ.h"
#include "server/LiveLimits.h"
#include "server/ServerOptions.h"
#include "server/ServiceWatch.h"
#include "server/Signals.h"
#include "server/Upgrade.h"
#include "server/Usage.h"
#include "server/IdAllocator.h"
#include "platform/HandoverGate.h"

namespace hubrik {

namespace {

constexpr std::string_view kRule =
    "----------------------------------------------------------------";

using platform::kExitUsage;
/// The port cannot be listened on: perhaps held for a moment by someone else, so a service
/// manager may well try again.
constexpr int kExitListenFailed = 1;
/// Something the options name refuses the start (the ban file, the event log, the monitor's
/// address, the admin socket): trying again with the same options fails the same way, so the
/// units tell systemd not to (RestartPreventExitStatus=).
constexpr int kExitConfigRefused = 78;  // EX_CONFIG

void printBanner() {
    const std::string version = "Version " + std::string(build::kVersion) + ".";
    const std::string requirement = "This version of the sever requires client version " +
                                    protocol::minimumClientVersion() + " or later.";
    for (const std::string_view line : {
             std::string_view("Hubrik Server"),
             std::string_view(version),
             std::string_view("Made by the Hubrik project."),
             std::string_view("Written by the Hubrik Server developers."),
             kRule,
             std::string_view("Default connection port is 5500."),
             std::string_view("A different port can be specified on the command line."),
             kRule,
             std::string_view(requirement),
             kRule,
         }) {
        console::printLine(line);
    }
}

/// The server_start line: the options in force, as they were given.
eventlog::Event startEvent(std::uint16_t boundPort) {
    const ServerOptions& settings = options();
    eventlog::Event event(eventlog::EventKind::kServerStart);
    event.text("version", build::kVersion)
        .number("port", boundPort)
        .number("handshake_timeout", settings.handshakeTimeoutSeconds)
        .number("max_clients", settings.maxClients)
        .number("max_per_address", settings.maxPerAddress)
        .number("max_waiting", settings.maxWaiting)
        .number("max_waiting_per_address", settings.maxWaitingPerAddress)
        .number("line_rate", settings.lineRate)
        .number("log_field_limit", static_cast<std::int64_t>(settings.logFieldLimit))
        .number("ipv6_prefix", settings.ipv6PrefixBits);
    std::vector<std::string> proxies;
    for (const net::Cidr& cidr : settings.trustedProxies) {
        proxies.push_back(cidr.text());
    }
    event.texts("trusted_proxy", proxies);
    if (settings.monitor) {
        event.text("monitor", (settings.monitor->ipv6 ? "[" + settings.monitor->address + "]"
                                                      : settings.monitor->address) +
                                  ":" + std::to_string(settings.monitor->port));
    }
    return event;
}

}  // namespace

int HubrikServ::main(int argc, char** argv) {
    const CommandLine commandLine =
        parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (commandLine.action == CommandLine::Action::kHelp) {
        console::printLine(usageText());
        return 0;
    }
    if (commandLine.action == CommandLine::Action::kVersion) {
        console::printLine(versionLine());
        return 0;
    }
    // Before any other thread starts (the console's included), so every thread sees the
    // options as final; a command line in error leaves the defaults.
    installOptions(commandLine.options);
    upgrade::rememberCommandLine(argc, argv);
    // Started by an older server handing itself over: its state, read before anything else
    // is opened. A state this binary cannot use ends it here, and the old server goes on.
    std::optional<upgrade::Inherited> inherited;
    try {
        inherited = upgrade::takeInheritedState();
    } catch (const std::exception& error) {
        console::printError("ERROR: Cannot take over: " + console::escapeControls(error.what()) +
                            ".");
        return kExitListenFailed;
    }
    limits::install(options());
    console::setFieldLimit(options().logFieldLimit);
    console::setTrafficLog(options().logTraffic);
    HubrikServ::setQuietUntilHandshake(options().quietUntilHandshake);

    // A client that vanishes mid-write, or a console pipe that closes, must not end the
    // process: failed writes are handled where they happen.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked since the program started (main.cpp); blocked again for a caller that did not.
    // Whatever comes before the signal thread starts, at the end of start-up, waits for it:
    // a stop then prints its last lines after the listening line, and a listener or monitor
    // that cannot open ends the process with its own status, the signal unanswered.
    signals::blockServerSignals();
    platform::raiseDescriptorLimit();
    platform::configureAllocator();
    platform::handover::installWakeSignal();

    if (!inherited) {
        printBanner();
    }

    if (commandLine.action == CommandLine::Action::kBadUsage) {
        console::printError(commandLine.error);
        return kExitUsage;
    }
    if (!options().banFile.empty()) {
        try {
            bans::useFile(options().banFile);
        } catch (const std::exception& error) {
            console::printError(std::string("ERROR: Cannot use the ban file: ") +
                                console::escapeControls(error.what()) + ".");
            return kExitConfigRefused;
        }
    }
    const std::uint16_t port = options().port;

    if (!options().eventLog.empty()) {
        try {
            eventlog::openProcessLog(options().eventLog);
        } catch (const eventlog::EventLogError& error) {
            // The reason names the path.
            std::string what = error.what();
            if (!what.empty()) {
                what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
            }
            console::printError("ERROR: " + console::escapeControls(what) + ".");
            return kExitConfigRefused;
        }
    }

    net::Listener listener;
    if (inherited) {
        const upgrade::ServerState& state = inherited->state;
        listener.socket = net::Socket(static_cast<int>(state.listenerFd));
        listener.port = static_cast<std::uint16_t>(state.listenerPort);
        listener.dualStack = state.dualStack;
        (void)::fcntl(listener.socket.fd(), F_SETFD, FD_CLOEXEC);
        try {
            upgrade::resumeClients(*inherited);
        } catch (const std::exception& error) {
            console::printError("ERROR: Cannot take over: " +
                                console::escapeControls(error.what()) + ".");
            return kExitListenFailed;
        }
    } else {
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
    }
    // Lives as long as the process: the accept loop never returns, and a stop ends the process
    // without destructors once the monitor's port is closed.
    std::unique_ptr<monitor::Monitor> monitor;
    if (const auto& endpoint = options().monitor) {
        const auto where = [&endpoint](std::uint16_t boundPort) {
            const std::string address =
                endpoint->ipv6 ? "[" + endpoint->address + "]" : endpoint->address;
            return address + ":" + std::to_string(boundPort);
        };
        const auto healthy = [] { return !signals::stopping() && !drain::draining(); };
        try {
            if (inherited && inherited->state.monitorFd >= 0) {
                monitor = std::make_unique<monitor::Monitor>(
                    static_cast<int>(inherited->state.monitorFd), healthy);
            } else {
                monitor = std::make_unique<monitor::Monitor>(endpoint->address, endpoint->port,
                                                             healthy);
            }
        } catch (const std::exception& error) {
            console::printError("ERROR: Cannot serve the monitor on " + where(endpoint->port) +
                                ": " + error.what() + ".");
            if (!inherited) {
                return kExitConfigRefused;
            }
            // Taken over already: the clients are this process's, it serves them without.
        }
        if (!inherited) {
            console::printLine("Monitor listening on " + where(monitor->port()) + ".");
        }
        if (monitor) {
            signals::atStop([&monitor] { monitor->stop(); });
        }
    }
    // Lives as long as the process, as the monitor does; a stop closes it and removes its file.
    std::unique_ptr<admin::AdminServer> adminSocket;
    if (!options().adminSocket.empty()) {
        try {
            adminSocket = startAdminSocket(
                options().adminSocket,
                inherited ? static_cast<int>(inherited->state.adminFd) : -1);
        } catch (const std::exception& error) {
            console::printError(std::string("ERROR: Cannot open the admin socket: ") +
                                console::escapeControls(error.what()) + ".");
            if (!inherited) {
                return kExitConfigRefused;
            }
        }
        if (!inherited) {
            console::printLine("Admin socket listening on " +
                               console::escapeControls(options().adminSocket) + ".");
        }
        if (adminSocket) {
            signals::atStop([&adminSocket] { adminSocket->stop(); });
        }
    }
    // Once nothing can fail the start any more: a start event is always followed by a stop.
    upgrade::noteListeners(listener, monitor ? monitor->listenFd() : -1,
                           adminSocket ? adminSocket->listenerFd() : -1);
    if (eventlog::processLog().enabled()) {
        if (!inherited) {
            eventlog::processLog().write(startEvent(listener.port));
        }
        signals::atStop([](const char* signalName) {
            eventlog::processLog().write(
                eventlog::Event(eventlog::EventKind::kServerStop).text("signal", signalName));
        });
    }
    // Ready before the signal thread starts: a stop already pending then follows READY=1.
    try {
        servicewatch::start();
    } catch (const std::system_error& error) {
        console::printLine(std::string("ERROR: Cannot start the service watchdog: ") +
                           error.what() + ".");
    }
    signals::startSignalThread(listener.socket.fd());
    platform::startReleasingOnRequest();
    acceptForever(listener, inherited ? static_cast<int>(inherited->state.nextId) : kMinClientId);
}

}  // namespace hubrik
