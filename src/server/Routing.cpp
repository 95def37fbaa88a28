// Routing: who receives a line, delivered synchronously on the sender's thread.
#include <string>

#include "console/Console.h"
#include "console/LogEscape.h"
#include "handler/DeliveryBatch.h"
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
    const ClientSnapshot recipients = snapshotClients();
    // Every recipient gets the same bytes: build the line and its console form once.
    const std::string line = p::buildLine(msgType, sender.getCid(), buffer);
    std::string logLine = "(REFLECT) ";
    console::appendClientPiece(logLine, std::string_view(line).substr(0, line.size() - 1));
    if (auto* batch = handler::DeliveryBatch::current()) {
        batch->addToAll(recipients, &sender, line, logLine);
        return;
    }
    for (const CommHandlerPtr& recipient : *recipients) {
        if (recipient.get() != &sender) {
            recipient->deliver(line, logLine);
        }
    }
}

void HubrikServ::sendTo(std::string_view fromCID, std::string_view toCID,
                        std::string_view msgType, std::string_view buffer) {
    CommHandler* const recipient = findClientInView(toCID);
    if (!recipient) {
        logUnknownDestination(fromCID, toCID);
        return;
    }
    recipient->sendMessage(fromCID, msgType, buffer);
}

void HubrikServ::sendClientList(std::string_view requesterCID) {
    const ClientSnapshot clients = snapshotClients();
    const CommHandlerPtr requester = findClient(requesterCID);
    // Hundreds of clients with long texts make a list of tens of megabytes, and several
    // newcomers may want one at once: it is built once, as the line itself, in a buffer of
    // its final size, and handed to the writer as it is.
    std::string line;
    line.append(p::kClientList).append(1, p::kFieldSeparator).append(p::kEveryoneId);
    line.push_back(p::kFieldSeparator);
    if (!clients->appendListEntries(line, requester.get(), p::kClientListSeparator)) {
        return;
    }
    line.push_back('\n');
    if (!requester) {
        logUnknownDestination(p::kEveryoneId, requesterCID);
        return;
    }
    std::string logLine = "(REFLECT) ";
    console::appendClientPiece(logLine, std::string_view(line).substr(0, line.size() - 1));
    requester->deliverOwned(std::move(line), logLine);
}

}  // namespace hubrik
