#include "cli/AdminTable.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/AlignedRows.h"
#include "console/LogEscape.h"

namespace hubrik::cli {

namespace {

using Json = nlohmann::ordered_json;  // keeps the server's order of fields and columns

/// Columns people look for first, in this order; any others follow in the server's order.
constexpr std::string_view kPreferredColumns[] = {
    "id",          "network",   "name",      "address",  "info",       "status",
    "connected",   "connected_for",          "lines_in", "lines_out",  "reason",
    "set_by",      "set_at",    "expires",   "value",
};

constexpr std::string_view kEmptyCell = "-";

std::string cellText(const Json& value) {
    if (value.is_null()) {
        return std::string(kEmptyCell);
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return text.empty() ? std::string(kEmptyCell) : console::escapeControls(text);
    }
    if (value.is_array() && std::all_of(value.begin(), value.end(),
                                        [](const Json& item) { return item.is_primitive(); })) {
        std::string joined;
        for (const auto& item : value) {
            joined += joined.empty() ? "" : ", ";
            joined += cellText(item);
        }
        return joined.empty() ? std::string(kEmptyCell) : joined;
    }
    // Numbers, booleans and nested values as JSON, which is ASCII and has no control bytes
    // left after escapeControls.
    return console::escapeControls(value.dump(-1, ' ', true));
}

std::string heading(std::string_view key) {
    std::string text = console::escapeControls(key);
    for (char& c : text) {
        c = c == '_' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool isTable(const Json& value) {
    return value.is_array() && !value.empty() &&
           std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_object(); });
}

std::string formatTable(const Json& objects) {
    std::vector<std::string> columns;
    for (const auto preferred : kPreferredColumns) {
        if (std::any_of(objects.begin(), objects.end(), [preferred](const Json& object) {
                return object.contains(preferred);
            })) {
            columns.emplace_back(preferred);
        }
    }
    for (const auto& object : objects) {
        for (const auto& [key, value] : object.items()) {
            if (std::find(columns.begin(), columns.end(), key) == columns.end()) {
                columns.push_back(key);
            }
        }
    }
    std::vector<std::vector<std::string>> rows;
    rows.reserve(objects.size() + 1);
    auto& headings = rows.emplace_back();
    for (const auto& column : columns) {
        headings.push_back(heading(column));
    }
    for (const auto& object : objects) {
        auto& row = rows.emplace_back();
        for (const auto& column : columns) {
            const auto found = object.find(column);
            row.push_back(found == object.end() ? std::string(kEmptyCell) : cellText(*found));
        }
    }
    return alignRows(rows);
}

/// Name/value rows for `object`, nested objects flattened as "outer.inner".
void collectValues(const Json& object, const std::string& prefix,
                   std::vector<std::vector<std::string>>& rows,
                   std::vector<std::pair<std::string, const Json*>>& tables) {
    for (const auto& [key, value] : object.items()) {
        const std::string name = prefix + key;
        if (value.is_object() && !value.empty()) {
            collectValues(value, name + ".", rows, tables);
        } else if (isTable(value)) {
            tables.emplace_back(name, &value);
        } else {
            rows.push_back({console::escapeControls(name), cellText(value)});
        }
    }
}

}  // namespace

std::string formatAnswer(std::string_view answerLine) {
    Json answer = Json::parse(answerLine, nullptr, false);
    if (!answer.is_object()) {
        return console::escapeControls(answerLine) + '\n';
    }
    answer.erase("ok");
    std::vector<std::vector<std::string>> rows;
    std::vector<std::pair<std::string, const Json*>> tables;
    collectValues(answer, "", rows, tables);
    std::string text = alignRows(rows);
    for (const auto& [name, objects] : tables) {
        if (!text.empty() || tables.size() > 1) {
            text += (text.empty() ? "" : "\n") + console::escapeControls(name) + " (" +
                    std::to_string(objects->size()) + "):\n";
        }
        text += formatTable(*objects);
    }
    if (text.empty()) {
        text = "ok\n";
    }
    return text;
}

}  // namespace hubrik::cli
