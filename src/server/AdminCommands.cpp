/*
 * Carries out the operator's commands that arrive over the admin socket, and decides which new
 * connections draining or a ban turns away. adminCommands() maps each command word to a handler,
 * which checks its arguments, acts through the bans, limits, drain, upgrade or registry code,
 * reports to console and event log where it changes something, and returns a JSON answer or an
 * error code. The bans and the drain state that the handlers change are what operatorRefusal()
 * later consults. startAdminSocket() hands the table to the server that calls the handlers.
 */
#include "server/AdminCommands.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/BanFile.h"
#include "admin/Duration.h"
#include "admin/Timestamp.h"
#include "console/Console.h"
#include "console/LogEscape.h"
#include "eventlog/EventLog.h"
#include "monitor/Lobby.h"
#include "net/Cidr.h"
#include "net/IpAddress.h"
#include "net/PeerAddress.h"
#include "protocol/Decimal.h"
#include "protocol/Messages.h"
#include "server/Bans.h"
#include "server/Drain.h"
#include "server/HubrikServ.h"
#include "server/Upgrade.h"
#include "server/LiveLimits.h"
#include "stats/Counters.h"

namespace hubrik {

namespace {

using admin::Answer;
using admin::Command;
using admin::ErrorCode;
using admin::Request;
using nlohmann::json;

/// The widest networks a ban takes without --force: wider ones are most often a slip.
constexpr unsigned kWidestIpv4Ban = 16;
constexpr unsigned kWidestIpv6Ban = 32;
/// The longest drain deadline: a day.
constexpr std::uint64_t kMaxDrainSeconds = 86400;

/// "Admin (uid 0): kick 7: done." on the console, and the same as an event. `what` and
/// `effect` are the server's own text or escaped.
void say(const Request& request, const std::string& what, const std::string& effect) {
    // The text goes out as given, so callers pass anything from a client, an operator or an
    // exception through shown() first.
    console::printLine("Admin (uid " + std::to_string(request.uid) + "): " + what + ": " +
                       effect + ".");
    if (eventlog::EventLog& events = eventlog::processLog(); events.enabled()) {
        try {
            events.write(eventlog::Event(eventlog::EventKind::kAdmin)
                             .number("uid", static_cast<std::int64_t>(request.uid))
                             .text("command", what)
                             .text("effect", effect));
        } catch (...) {
            // Out of memory for the event: lost, as one the file would not take.
        }
    }
}

/// Client or operator text for a console line: escaped, cut to the field limit.
std::string shown(std::string_view text) {
    std::string out;
    console::appendEscapedCut(out, text, console::fieldLimit());
    return out;
}

// Cuts the clock to whole seconds: 12:00:00.9 becomes 12:00:00.
admin::WallTime wallNow() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Both the answer to a new ban and the list of bans use this form, so a reader can parse them
// alike. A ban without an end has "never" in place of a timestamp.
json banJson(const admin::Ban& ban) {
    return json{{"network", ban.network},
                {"reason", ban.reason},
                {"set_by", ban.setBy},
                {"set_at", admin::formatTimestamp(ban.setAt)},
                {"expires", ban.expires ? admin::formatTimestamp(*ban.expires) : "never"}};
}

/// Ends one client's connection: the reason first, if any, then the end. The handler's own
/// thread announces the departure as for any lost client. The shared pointer keeps the
/// handler alive even when its thread ends at this moment; a connection closed meanwhile
/// makes the send and the shutdown do nothing.
void kickClient(const CommHandlerPtr& client, const std::string& reason,
                eventlog::Departure why = eventlog::Departure::kKicked) {
    // Recorded before the connection is shut down, because the handler's own thread announces the
    // departure once the connection ends and needs the cause by then.
    client->noteRemovedByOperator(why);
    if (!reason.empty()) {
        // Returns once the line is written or the send timeout has passed.
        client->sendMessage(protocol::kEveryoneId, protocol::kServerMessage, reason);
    }
    console::printLine(console::clientLine(
        client->getCid(), reason.empty() ? std::string("Kicked.") : "Kicked: " + shown(reason) + "."));
    // Clients removed by a ban come through here too, so the kick count includes them.
    counters::add(counters::Counter::kKicks);
    client->writer().shutDown();
}

// Gives nothing when the peer's address is not a numeric one; ban() then passes over that client.
std::optional<net::IpAddress> addressOf(const CommHandler& client) {
    return net::IpAddress::parse(client.peer().address);
}

Answer clients(const Request& /*request*/) {
    // The monitor's rendering, so both show the same fields with the same mapping.
    const std::string list =
        monitor::renderClients(HubrikServ::snapshotClients(), std::chrono::system_clock::now());
    // The rendering is text, so it is parsed back to be nested in the answer as JSON and not as
    // one quoted string.
    return Answer::success(json{{"clients", json::parse(list)}});
}

Answer kick(const Request& request) {
    const std::string& id = request.args.at(0);
    const std::string reason = request.option("reason").value_or("");
    const CommHandlerPtr client = HubrikServ::findClient(id);
    if (!client) {
        // The id here is still the operator's own text and is escaped for the console. Once a
        // client is found, its handler's id is used instead.
        say(request, "kick " + shown(id), "no such client");
        return Answer::failure(ErrorCode::notFound, "no client " + id);
    }
    say(request, "kick " + client->getCid(), "done");
    kickClient(client, reason);
    return Answer::success(json{{"kicked", client->getCid()}});
}

Answer ban(const Request& request) {
    const std::string& text = request.args.at(0);
    auto network = bans::networkOf(text);
    if (auto* error = std::get_if<std::string>(&network)) {
        return Answer::failure(ErrorCode::invalid, *error);
    }
    const net::Cidr cidr = std::get<net::Cidr>(network);
    const unsigned widest =
        cidr.family() == net::IpAddress::Family::kIpv4 ? kWidestIpv4Ban : kWidestIpv6Ban;
    if (cidr.prefixLength() < widest && !request.hasSwitch("force")) {
        return Answer::failure(ErrorCode::refused,
                               "network " + bans::textOf(cidr) + " is wider than /" +
                                   std::to_string(widest) + "; add --force to ban it");
    }
    // Read once, so that the start and the end of the ban are measured from the same moment: one
    // hour set at 12:00:00 expires at 13:00:00.
    const admin::WallTime now = wallNow();
    admin::Ban entry;
    entry.network = bans::textOf(cidr);
    entry.setBy = request.uid;
    entry.setAt = now;
    entry.reason = request.option("reason").value_or("");
    // The limit counts bytes, not characters, so a reason in a multi-byte script reaches it with
    // fewer letters.
    if (entry.reason.size() > admin::kMaxReasonBytes) {
        return Answer::failure(ErrorCode::invalid, "reason longer than " +
                                                       std::to_string(admin::kMaxReasonBytes) +
                                                       " bytes");
    }
    std::string lasting = "permanently";
    if (const auto duration = request.option("for")) {
        const admin::DurationParse parsed = admin::parseDuration(*duration);
        if (!parsed.value) {
            return Answer::failure(ErrorCode::invalid,
                                   "invalid duration '" + *duration + "': " + parsed.error);
        }
        // Without --for this stays empty, which makes the ban permanent.
        entry.expires = now + *parsed.value;
        lasting = "for " + admin::formatDuration(*parsed.value);
    }
    try {
        (void)bans::add(entry, true);
    } catch (const std::invalid_argument& error) {
        // This handler must stand before the one for std::exception, its base class, which would
        // otherwise take the error and answer internal. A rejected entry is only answered; other
        // failures are also reported on the console.
        return Answer::failure(ErrorCode::invalid, error.what());
    } catch (const std::exception& error) {
        say(request, "ban " + entry.network, std::string("failed: ") + shown(error.what()));
        return Answer::failure(ErrorCode::internal, error.what());
    }
    // Reached only when the ban has been added, so a failed attempt is not counted and kicks
    // nobody.
    counters::add(counters::Counter::kBansSet);
    // Collected before anyone is kicked, so the report can give the number. The shared pointers
    // keep the handlers alive until the loop below has reached them.
    std::vector<CommHandlerPtr> inside;
    for (const CommHandlerPtr& client : *HubrikServ::snapshotClients()) {
        const auto address = addressOf(*client);
        if (address && cidr.contains(*address)) {
            inside.push_back(client);
        }
    }
    // Reported ahead of the kicks, since each kick with a reason may wait as long as the send
    // timeout.
    say(request, "ban " + entry.network,
        "banned " + lasting + (entry.reason.empty() ? "" : " (" + shown(entry.reason) + ")") +
            ", " + std::to_string(inside.size()) +
            (inside.size() == 1 ? " client kicked" : " clients kicked"));
    json kicked = json::array();
    for (const CommHandlerPtr& client : inside) {
        kickClient(client, entry.reason, eventlog::Departure::kBanned);
        kicked.push_back(client->getCid());
    }
    json answer = banJson(entry);
    answer["kicked"] = std::move(kicked);
    return Answer::success(std::move(answer));
}

Answer unban(const Request& request) {
    const std::string& text = request.args.at(0);
    auto network = bans::networkOf(text);
    if (auto* error = std::get_if<std::string>(&network)) {
        return Answer::failure(ErrorCode::invalid, *error);
    }
    // Written by the same function that gave ban() its stored network, so the text to remove
    // matches the text that was added.
    const std::string canonical = bans::textOf(std::get<net::Cidr>(network));
    std::optional<admin::Ban> removed;
    try {
        removed = bans::remove(canonical);
    } catch (const std::exception& error) {
        say(request, "unban " + canonical, std::string("failed: ") + shown(error.what()));
        return Answer::failure(ErrorCode::internal, error.what());
    }
    // An empty result means that no ban of exactly this network was there. It is answered as not
    // found, apart from a removal that failed.
    if (!removed) {
        say(request, "unban " + canonical, "no such ban");
        return Answer::failure(ErrorCode::notFound, "no ban of " + canonical);
    }
    say(request, "unban " + canonical, "done");
    return Answer::success(json{{"network", canonical}});
}

Answer listBans(const Request& /*request*/) {
    json list = json::array();
    for (const admin::Ban& entry : bans::list()) {
        list.push_back(banJson(entry));
    }
    return Answer::success(json{{"bans", std::move(list)}});
}

Answer reload(const Request& request) {
    // Checked first, because without a ban file there is nothing to read again.
    if (!bans::haveFile()) {
        return Answer::failure(ErrorCode::invalid, "no ban file: the server runs without --ban-file");
    }
    try {
        const std::size_t count = bans::reload();
        say(request, "reload", std::to_string(count) + (count == 1 ? " ban" : " bans") +
                                   " in force");
        return Answer::success(json{{"bans", count}});
    } catch (const admin::BanFileError& error) {
        // Trouble with the ban file is answered as invalid and a system error as internal, so the
        // operator can tell them apart. Exceptions of other types pass on to the caller.
        say(request, "reload", std::string("failed, bans kept: ") + shown(error.what()));
        return Answer::failure(ErrorCode::invalid, error.what());
    } catch (const std::system_error& error) {
        say(request, "reload", std::string("failed, bans kept: ") + shown(error.what()));
        return Answer::failure(ErrorCode::internal, error.what());
    }
}

Answer showLimits(const Request& /*request*/) {
    return Answer::success(json{{"limits", limits::inForce()}});
}

Answer setLimit(const Request& request) {
    const std::string& name = request.args.at(0);
    const std::string& value = request.args.at(1);
    // A refusal is answered but not reported on the console. An unknown name gives not found, a
    // bad value gives invalid.
    if (auto refusal = limits::set(name, value)) {
        return Answer::failure(refusal->unknownName ? ErrorCode::notFound : ErrorCode::invalid,
                               refusal->sentence);
    }
    // The name needs no escaping here, as limits::set() has just accepted it; the value is still
    // the operator's spelling.
    say(request, "set " + name, "now " + shown(value));
    return Answer::success(json{{"limits", limits::inForce()}});
}

Answer drainServer(const Request& request) {
    std::optional<std::chrono::seconds> deadline;
    if (const auto text = request.option("deadline")) {
        // Both ends are allowed: 1 and 86400 pass, 0 and 86401 are refused. The error text repeats
        // the upper bound and must change along with kMaxDrainSeconds.
        const auto seconds = protocol::parseDecimal(*text, 1, kMaxDrainSeconds);
        if (!seconds) {
            return Answer::failure(ErrorCode::invalid, "invalid deadline '" + *text +
                                                           "': expected a number of seconds "
                                                           "from 1 to 86400");
        }
        deadline = std::chrono::seconds(*seconds);
    }
    const std::string notice = request.option("notice").value_or("");
    // One snapshot serves the report, the notices and the answer, so all three speak of the same
    // clients.
    const ClientSnapshot clients = HubrikServ::snapshotClients();
    say(request, "drain",
        "draining " + std::to_string(clients->size()) +
            (clients->size() == 1 ? " client" : " clients") +
            (deadline ? ", stop in at most " + std::to_string(deadline->count()) + " seconds"
                      : ", stop when the last has left"));
    // Begun before the notices go out, because each send may block until its timeout and slow
    // clients would otherwise put off the start of the drain.
    drain::begin(deadline);
    if (!notice.empty()) {
        for (const CommHandlerPtr& client : *clients) {
            client->sendMessage(protocol::kEveryoneId, protocol::kServerMessage, notice);
        }
    }
    json answer{{"clients", clients->size()}};
    if (deadline) {
        answer["deadline_seconds"] = deadline->count();
    }
    return Answer::success(std::move(answer));
}

Answer undrainServer(const Request& request) {
    // Ending a drain that is not running changes nothing and is answered as an error, without a
    // console line.
    if (!drain::end()) {
        return Answer::failure(ErrorCode::invalid, "the server is not draining");
    }
    say(request, "undrain", "accepting again");
    return Answer::success();
}

Answer upgradeServer(const Request& request) {
    const std::optional<std::string> binary = request.option("binary");
    // Printed before the hand-over is tried, so the attempt is on record whatever its outcome. The
    // answer comes from handOver() itself.
    say(request, "upgrade",
        binary ? "handing over to " + shown(*binary)
               : std::string("handing over to the server's own file"));
    return upgrade::handOver(binary);
}

Answer stats(const Request& /*request*/) {
    // The console's own line, word for word, and its counts as numbers.
    const std::string line = counters::summaryLine();
    json counts = json::object();
    // Skips the line's first word. If there were no space, find() would give npos, and adding 1
    // wraps to 0, so the whole line would be read.
    std::istringstream words(line.substr(line.find(' ') + 1));
    std::string word;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos) {
            // A word such as "a=12" becomes the member a with the number 12, and words without an
            // equals sign are passed over. A value that does not start with a number would make
            // stoull throw.
            counts[word.substr(0, equals)] = std::stoull(word.substr(equals + 1));
        }
    }
    // These are added after the loop, so they replace any member of the same name taken from the
    // line.
    counts["kicks"] = counters::total(counters::Counter::kKicks);
    counts["bans_set"] = counters::total(counters::Counter::kBansSet);
    counts["bans_in_force"] = bans::inForce();
    counts["draining"] = drain::draining();
    // Which process answers: after an upgrade, the new binary's.
    return Answer::success(
        json{{"line", line}, {"counters", std::move(counts)}, {"pid", ::getpid()}});
}

}  // namespace

// Each row names the options that take a value, then the switches that take none, then the usage
// text. A handler reads its arguments with at(), so the leading numbers must agree with what it
// reads: setLimit() needs two.
admin::CommandTable adminCommands() {
    admin::CommandTable table;
    table["clients"] = Command{0, 0, {}, {}, "clients", &clients};
    table["kick"] = Command{1, 1, {"reason"}, {}, "kick ID [--reason TEXT]", &kick};
    table["ban"] = Command{1, 1, {"for", "reason"}, {"force"},
                           "ban CIDR [--for DURATION] [--reason TEXT] [--force]", &ban};
    table["unban"] = Command{1, 1, {}, {}, "unban CIDR", &unban};
    table["bans"] = Command{0, 0, {}, {}, "bans", &listBans};
    table["reload"] = Command{0, 0, {}, {}, "reload", &reload};
    table["limits"] = Command{0, 0, {}, {}, "limits", &showLimits};
    table["set"] = Command{2, 2, {}, {}, "set NAME VALUE", &setLimit};
    table["drain"] =
        Command{0, 0, {"deadline", "notice"}, {}, "drain [--deadline SECONDS] [--notice TEXT]",
                &drainServer};
    table["undrain"] = Command{0, 0, {}, {}, "undrain", &undrainServer};
    table["stats"] = Command{0, 0, {}, {}, "stats", &stats};
    table["upgrade"] =
        Command{0, 0, {"binary"}, {}, "upgrade [--binary PATH]", &upgradeServer};
    for (auto& [name, command] : table) {
        // The admin thread waits long between requests: it keeps no view of the registry,
        // nor departed clients through it.
        command.run = [run = std::move(command.run)](const Request& request) {
            // The handler runs to its end first, so its own client pointers are gone before the
            // thread's cached view is dropped.
            Answer answer = run(request);
            HubrikServ::releaseCachedRegistry();
            return answer;
        };
    }
    return table;
}

std::unique_ptr<admin::AdminServer> startAdminSocket(const std::string& path, int adoptedFd) {
    admin::AdminServer::Options settings;
    settings.path = path;
    settings.adoptedListener = adoptedFd;
    settings.log = [](const std::string& line) { console::printLine(line); };
    auto server = std::make_unique<admin::AdminServer>(std::move(settings), adminCommands());
    // If starting throws, the unique_ptr destroys the server on the way out. On success the caller
    // owns it.
    server->start();
    return server;
}

// An empty result means that neither draining nor a ban stands against the address. Draining is
// tested first, so a banned address hears of the drain while one is running.
std::optional<OperatorRefusal> operatorRefusal(const std::string& address) {
    if (drain::draining()) {
        return OperatorRefusal{counters::Counter::kRefusedDraining, "draining",
                               "Connection refused: server draining."};
    }
    const auto parsed = net::IpAddress::parse(address);
    // Text that does not parse as an address cannot match a ban, and so is not refused here.
    if (!parsed || !bans::isBanned(*parsed)) {
        return std::nullopt;
    }
    return OperatorRefusal{counters::Counter::kRefusedBanned, "banned",
                           "Connection refused: banned " + console::escapeControls(address) + "."};
}

}  // namespace hubrik
