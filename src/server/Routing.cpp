// Routing: who receives a line, delivered synchronously on the sender's thread.
#include <algorithm>
#include <string>

#include "console/Console.h"
#include "console/LogEscape.h"
#include "console/TrafficLog.h"
#include "handler/DeliveryBatch.h"
#include "handler/SharedLine.h"
#include "protocol/Line.h"
#include "protocol/Messages.h"
#include "stats/Counters.h"
#include "server/HubrikServ.h"

namespace hubrik {

namespace p = protocol;

namespace {
// Clients come and go; addressing one that just left is no reason to drop the sender.
void logUnknownDestination(std::string_view fromCID, std::string_view toCID) {
    counters::add(counters::Counter::kUnknownDestinations);
    std::string line = console::clientLine(fromCID, "ERROR: No client with id ");
    console::appendClientPiece(line, toCID);
    line.append(".");
    console::printLine(line);
}
}  // namespace

void HubrikServ::route(const CommHandler& sender, std::string_view toCID,
                       std::string_view msgType, std::string_view buffer) {
    if (msgType == p::kClientConnect) {
        std::string arrival;
        arrival.reserve(p::kArrivalBodyPrefix.size() + buffer.size());
        arrival.append(p::kArrivalBodyPrefix).append(buffer);
        broadcast(sender, p::kClientConnect, arrival);
        sendClientList(sender.getCid());
    } else if (msgType == p::kClientDisconnect) {
        broadcast(sender, p::kClientDisconnect, buffer);
        // Leaving the registry frees the id for a newcomer, whose arrival must not reach
        // anybody before this departure: every recipient holds it in its queue first.
        if (auto* batch = handler::DeliveryBatch::current()) {
            batch->flush();
        }
        removeHandler(sender);
    } else if (toCID != p::kEveryoneId) {
        sendTo(sender.getCid(), toCID, msgType, buffer);
    } else {
        broadcast(sender, msgType, buffer);
    }
}

void HubrikServ::broadcast(const CommHandler& sender, std::string_view msgType,
                           std::string_view buffer) {
    const ClientSnapshot recipients = snapshotAudience();
    // Every recipient gets the same bytes: build the line and its console form once, the
    // console form only when the console shows it.
    const std::string line = p::buildLine(msgType, sender.getCid(), buffer);
    const console::TrafficLog mode = console::trafficLog();
    std::string logLine;
    if (mode != console::TrafficLog::kNone) {
        logLine = "(REFLECT) ";
        console::appendClientPiece(logLine, std::string_view(line).substr(0, line.size() - 1));
    }
    if (auto* batch = handler::DeliveryBatch::current()) {
        batch->addToAll(recipients, &sender, line, logLine);
        return;
    }
    if (mode == console::TrafficLog::kSummary) {
        console::printReflected(
            logLine, static_cast<std::size_t>(std::count_if(
                         recipients->begin(), recipients->end(),
                         [&sender](const auto& recipient) { return recipient.get() != &sender; })));
        logLine.clear();
    }
    for (const CommHandlerPtr& recipient : *recipients) {
        if (recipient.get() != &sender) {
            recipient->deliver(line, logLine);
        }
    }
}

void HubrikServ::sendTo(std::string_view fromCID, std::string_view toCID,
                        std::string_view msgType, std::string_view buffer) {
    CommHandler* const recipient = findInAudience(toCID);
    if (!recipient) {
        logUnknownDestination(fromCID, toCID);
        return;
    }
    recipient->sendMessage(fromCID, msgType, buffer);
}

void HubrikServ::sendClientList(std::string_view requesterCID) {
    // Before the list takes room in the delivery budget, everything this thread holds goes:
    // a thread waiting for room must hold none, nor lines that only it would send.
    if (auto* batch = handler::DeliveryBatch::current()) {
        batch->flush();
    }
    const ClientSnapshot clients = snapshotAudience();
    const CommHandlerPtr requester = findClient(requesterCID);
    // Hundreds of clients with long texts make a list of tens of megabytes, and several
    // newcomers may want one at once: it is built once, as the line itself, in a buffer of
    // its final size, and handed to the writer as a shared line, never copied. Its room in
    // the budget is taken before the buffer is allocated, so newcomers together wait for
    // room rather than grow the heap. Texts that grow while the list is built (rare, and
    // each bounded) are not counted.
    std::string line;
    line.append(p::kClientList).append(1, p::kFieldSeparator).append(p::kEveryoneId);
    line.push_back(p::kFieldSeparator);
    handler::HeldBytes room;
    const auto takeRoom = [&room, &line](std::size_t entries) {
        room = handler::HeldBytes(handler::deliveryBudget(), line.size() + entries + 1);
    };
    if (!clients->appendListEntries(line, requester.get(), p::kClientListSeparator, takeRoom)) {
        return;
    }
    line.push_back('\n');
    if (!requester) {
        logUnknownDestination(p::kEveryoneId, requesterCID);
        return;
    }
    // The list is one line to one client, so a summary shows it as today but for its count.
    std::string logLine;
    if (const auto mode = console::trafficLog(); mode != console::TrafficLog::kNone) {
        logLine = "(REFLECT) ";
        console::appendClientPiece(logLine, std::string_view(line).substr(0, line.size() - 1));
        if (mode == console::TrafficLog::kSummary) {
            console::appendRecipientCount(logLine, 1);
        }
    }
    requester->deliverShared(
        std::make_shared<const handler::SharedLine>(std::move(line), 1, std::move(room)),
        logLine);
}

}  // namespace hubrik
