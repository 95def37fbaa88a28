/*
 * Turns one received line into text for a person. describeLine parses it, then picks the server or
 * client wording; a line that does not parse is shown whole after "? ". Wire text is escaped piece
 * by piece before it is joined, except in the client table, where formatClientTable does it. The
 * roster is only read, so a caller must describe a departure before the roster learns of it.
 */
#include "cli/Display.h"

#include "cli/ClientList.h"
#include "cli/Received.h"
#include "console/LogEscape.h"
#include "protocol/Messages.h"

namespace hubrik::cli {

namespace p = hubrik::protocol;

namespace {

std::string describeFromServer(const Received& line) {
    if (line.type == p::kClientList) {
        const auto entries = parseClientList(line.body);
        std::string text = "Clients here (" + std::to_string(entries.size()) + "):\n";
        text += formatClientTable(entries);
        // The table has a heading row even without entries, so there is a final line feed to
        // remove.
        text.pop_back();
        return text;
    }
    if (line.type == p::kServerMessage) {
        return "! Server: " + console::escapeControls(line.body);
    }
    return "! Server " + console::escapeControls(line.type) + ": " +
           console::escapeControls(line.body);
}

std::string describeFromClient(const Received& line, const Roster* roster) {
    std::string sender = console::escapeControls(line.from);
    if (roster != nullptr) {
        // An id without a known name stands alone: "3" instead of "3 Carol".
        if (const auto name = roster->nameOf(line.from)) {
            sender += ' ';
            sender += console::escapeControls(*name);
        }
    }
    if (line.type == p::kClientConnect) {
        // The arrival names the newcomer itself.
        sender = console::escapeControls(line.from);
    }
    const std::string who = "* " + sender;
    if (line.type == p::kClientConnect) {
        auto info = line.body;
        // parseClientInfo needs the version at the very front, so the prefix must go first. A body
        // without it is used whole.
        if (info.starts_with(p::kArrivalBodyPrefix)) {
            info.remove_prefix(p::kArrivalBodyPrefix.size());
        }
        return who + " arrived: " + describeClientInfo(info);
    }
    if (line.type == p::kClientDisconnect) {
        // An empty farewell drops the colon too: "* 3 left".
        return who + " left" + (line.body.empty() ? "" : ": " + console::escapeControls(line.body));
    }
    if (line.type == p::kClientInfo) {
        return who + " is now " + describeClientInfo(line.body);
    }
    if (line.type == p::kClientStatus) {
        return who + " status: " + console::escapeControls(line.body);
    }
    if (line.type == p::kClearStatus) {
        return who + " cleared their status";
    }
    // Types without wording of their own end here, chat included: "[3 Carol] SM: hello".
    return "[" + sender + "] " + console::escapeControls(line.type) +
           ": " + console::escapeControls(line.body);
}

}  // namespace

std::string describeClientInfo(std::string_view info) {
    const auto parsed = parseClientInfo(info);
    if (!parsed) {
        return console::escapeControls(info);
    }
    // "1~20~" reads "(no name) (client 1.20)".
    const std::string name =
        parsed->name.empty() ? "(no name)" : console::escapeControls(parsed->name);
    return name + " (client " + console::escapeControls(parsed->major) + "." +
           console::escapeControls(parsed->minor) + ")";
}

std::string describeLine(std::string_view line, const Roster* roster) {
    const auto received = parseReceived(line);
    if (!received) {
        return "? " + console::escapeControls(line);
    }
    return isFromServer(*received) ? describeFromServer(*received) : describeFromClient(*received, roster);
}

}  // namespace hubrik::cli
