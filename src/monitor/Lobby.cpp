#include "monitor/Lobby.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "monitor/TextForJson.h"
#include "protocol/Messages.h"
#include "protocol/VersionCheck.h"

namespace hubrik::monitor {

namespace {

/// About what one client's object takes with short texts, to size the answer once.
constexpr std::size_t kTypicalClientBytes = 320;

/// Adds `name` (mapped, see TextForJson.h), and where the mapping lost something the exact
/// bytes and length as well.
void addText(nlohmann::json& object, const std::string& name, std::string_view bytes) {
    JsonText text = toJsonText(bytes, kShownTextBytes);
    if (!text.exact) {
        object[name + "_hex"] = toHex(bytes.substr(0, kShownTextBytes));
    }
    if (bytes.size() > kShownTextBytes) {
        object[name + "_length"] = bytes.size();
    }
    object[name] = std::move(text.utf8);
}

}  // namespace

std::optional<InfoFields> splitInfo(std::string_view info) {
    const auto first = info.find(protocol::kFieldSeparator);
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto second = info.find(protocol::kFieldSeparator, first + 1);
    if (second == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = protocol::parseVersionNumber(info.substr(0, first));
    const auto minor = protocol::parseVersionNumber(info.substr(first + 1, second - first - 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return InfoFields{std::to_string(*major) + "." + std::to_string(*minor),
                      info.substr(second + 1)};
}

std::string formatUtc(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    (void)::gmtime_r(&seconds, &utc);
    char text[32] = {};
    (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string renderClients(const ClientSnapshot& clients,
                          std::chrono::system_clock::time_point now) {
    // Written out one client at a time: a tree of thousands of objects would be built and
    // freed at every scrape, and its small blocks, freed between the client threads' live
    // ones, would stay resident.
    std::string list;
    list.reserve(clients->size() * kTypicalClientBytes + 2);
    list.push_back('[');
    for (const CommHandlerPtr& handler : *clients) {
        const CommHandler::Traffic traffic = handler->traffic();
        nlohmann::json client;
        client["id"] = handler->getCid();
        client["address"] = handler->peer().address;
        client["port"] = handler->peer().port;
        client["connected_since"] = formatUtc(handler->connectedSince());
        client["connected_seconds"] =
            std::chrono::duration_cast<std::chrono::seconds>(now - handler->connectedSince())
                .count();
        client["handshaken"] = traffic.handshaken;
        const std::string info = handler->getClientInfo();
        addText(client, "info", info);
        if (const auto fields = splitInfo(info)) {
            client["version"] = fields->version;
            addText(client, "name", fields->name);
        }
        addText(client, "status", handler->getClientStatus());
        client["lines_in"] = traffic.linesIn;
        client["bytes_in"] = traffic.bytesIn;
        client["lines_out"] = traffic.out.linesOut;
        client["bytes_out"] = traffic.out.bytesOut;
        client["queued_bytes"] = traffic.out.queuedBytes;
        if (list.size() > 1) {
            list.push_back(',');
        }
        list.append(client.dump());
    }
    list.push_back(']');
    return list;
}

}  // namespace hubrik::monitor
