#include "cli/ClientList.h"

#include <algorithm>

#include "cli/AlignedRows.h"
#include "console/LogEscape.h"
#include "protocol/Messages.h"

namespace hubrik::cli {

namespace p = hubrik::protocol;

namespace {

constexpr std::size_t kMaxIdDigits = 5;  // ids stop at 32766

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

/// Length of an optionally signed decimal number at the front of `text`, or 0 when none.
std::size_t numberLength(std::string_view text) noexcept {
    // A lone "-" counts as no number, because at then stops where the digits should begin. "-12x"
    // gives 3.
    std::size_t at = (!text.empty() && text.front() == '-') ? 1 : 0;
    const std::size_t digitsFrom = at;
    while (at < text.size() && isDigit(text[at])) {
        ++at;
    }
    return at == digitsFrom ? 0 : at;
}

/// Does `text` start with a client id followed by "~"?
bool startsWithIdField(std::string_view text) noexcept {
    if (text.empty() || text.front() < '1' || text.front() > '9') {
        return false;
    }
    std::size_t digits = 1;
    while (digits < text.size() && isDigit(text[digits])) {
        ++digits;
    }
    // Limits the number of digits, not the value, so 99999 passes as well. The size test must come
    // before text[digits], which would otherwise read past the end.
    return digits <= kMaxIdDigits && digits < text.size() && text[digits] == p::kFieldSeparator;
}

ClientEntry parseEntry(std::string_view entry) noexcept {
    const auto idEnd = entry.find(p::kFieldSeparator);
    if (idEnd == std::string_view::npos) {
        return {entry, {}, {}};
    }
    const auto id = entry.substr(0, idEnd);
    const auto rest = entry.substr(idEnd + 1);

    const std::string placeholderThenInfo = std::string(p::kStatusPlaceholder) + p::kFieldSeparator;
    // Tried first because the placeholder is itself made of separators. For "~~~~x", whose info
    // has no version, this keeps the status "~~~" and the info "x", while the last fallback would
    // cut at the first "~".
    if (rest.starts_with(placeholderThenInfo)) {
        return {id, rest.substr(0, p::kStatusPlaceholder.size()),
                rest.substr(placeholderThenInfo.size())};
    }
    for (auto cut = rest.find(p::kFieldSeparator); cut != std::string_view::npos;
         cut = rest.find(p::kFieldSeparator, cut + 1)) {
        // The status may hold "~" too, so the first cut whose remainder parses as info wins. In
        // "busy~now~1~20~bob" the cut after "busy" leaves "now~...", which fails, and the next one
        // gives the status "busy~now".
        if (parseClientInfo(rest.substr(cut + 1))) {
            return {id, rest.substr(0, cut), rest.substr(cut + 1)};
        }
    }
    // No remainder looks like info, so the first separator decides. An entry such as "11~~" ends
    // here with empty status and info.
    const auto cut = rest.find(p::kFieldSeparator);
    if (cut == std::string_view::npos) {
        return {id, rest, {}};
    }
    return {id, rest.substr(0, cut), rest.substr(cut + 1)};
}

constexpr std::string_view kEmptyCell = "-";

std::string cell(std::string_view text) {
    return text.empty() ? std::string(kEmptyCell) : console::escapeControls(text);
}

}  // namespace

std::optional<ClientInfo> parseClientInfo(std::string_view info) noexcept {
    const auto majorLength = numberLength(info);
    // The number must be followed by a separator. Comparing the length with the size first keeps
    // the index within the text.
    if (majorLength == 0 || majorLength >= info.size() || info[majorLength] != p::kFieldSeparator) {
        return std::nullopt;
    }
    const auto afterMajor = info.substr(majorLength + 1);
    const auto minorLength = numberLength(afterMajor);
    if (minorLength == 0 || minorLength >= afterMajor.size() ||
        afterMajor[minorLength] != p::kFieldSeparator) {
        return std::nullopt;
    }
    // The name is whatever remains, so it may be empty, as in "1~20~", or contain further
    // separators: "1~20~a~b" names "a~b".
    return ClientInfo{info.substr(0, majorLength), afterMajor.substr(0, minorLength),
                      afterMajor.substr(minorLength + 1)};
}

std::vector<ClientEntry> parseClientList(std::string_view body) {
    std::vector<ClientEntry> entries;
    // Without this the final push below would turn an empty body into one blank entry.
    if (body.empty()) {
        return entries;
    }
    std::size_t start = 0;
    for (auto bar = body.find(p::kClientListSeparator); bar != std::string_view::npos;
         bar = body.find(p::kClientListSeparator, bar + 1)) {
        // A bar ends an entry only if an id field follows. In "3~~~~~1~20~a|b|4~~~~~1~20~c" the
        // first bar stays in the name "a|b" and the second starts entry 4.
        if (startsWithIdField(body.substr(bar + 1))) {
            entries.push_back(parseEntry(body.substr(start, bar - start)));
            start = bar + 1;
        }
    }
    // No bar follows the last entry, so it is added after the loop.
    entries.push_back(parseEntry(body.substr(start)));
    return entries;
}

std::string formatClientTable(std::span<const ClientEntry> entries) {
    using Row = std::vector<std::string>;
    std::vector<Row> rows{Row{"ID", "NAME", "VERSION", "STATUS"}};
    for (const auto& entry : entries) {
        const auto info = parseClientInfo(entry.info);
        const std::string version =
            info ? console::escapeControls(info->major) + "." + console::escapeControls(info->minor)
                 : std::string(kEmptyCell);
        const auto status =
            entry.status == p::kStatusPlaceholder ? std::string_view{} : entry.status;
        rows.push_back(
            Row{cell(entry.id), cell(info ? info->name : entry.info), version, cell(status)});
    }

    return alignRows(rows);
}

}  // namespace hubrik::cli
