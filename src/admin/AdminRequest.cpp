/*
 * Turns one line of admin text into a checked Request or a ready failure Answer, and renders an
 * Answer as one line of JSON. parseRequest has splitWords cut the line, looks the first word up in
 * the command table, then sorts the remaining words into arguments, options and switches in a
 * single pass. Each step reports an error by returning an Answer in the variant, and the first one
 * ends the parse. Nothing is shared between calls, and the command's own function is not run here.
 */
#include "admin/AdminRequest.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace hubrik::admin {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The comparison is made on the unsigned byte: where char is signed, a UTF-8 byte such as 0xc3
// would be negative and count as below 0x20.
bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool declared(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

Answer usageError(const std::string& problem, const Command& command) {
    return Answer::failure(ErrorCode::usage, problem + "; usage: " + command.usage);
}

}  // namespace

std::string_view errorCodeText(ErrorCode code) noexcept {
    switch (code) {
        case ErrorCode::usage: return "usage";
        case ErrorCode::refused: return "refused";
        case ErrorCode::invalid: return "invalid";
        case ErrorCode::notFound: return "not_found";
        case ErrorCode::timeout: return "timeout";
        case ErrorCode::internal: return "internal";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new code is not handled above.
    return "internal";
}

std::optional<std::string> Request::option(std::string_view name) const {
    const auto found = options.find(name);
    if (found == options.end()) {
        return std::nullopt;
    }
    return found->second;
}

// An array [1,2] becomes {"result":[1,2]}, so line() can rely on fields_ being an object for a
// success.
Answer Answer::success(nlohmann::json fields) {
    Answer answer;
    if (fields.is_object()) {
        answer.fields_ = std::move(fields);
    } else {
        answer.fields_ = nlohmann::json::object();
        answer.fields_["result"] = std::move(fields);
    }
    return answer;
}

Answer Answer::failure(ErrorCode code, std::string message) {
    Answer answer;
    // Setting code_ is what makes ok() false; fields_ stays null and line() does not read it.
    answer.code_ = code;
    answer.message_ = std::move(message);
    return answer;
}

std::string Answer::line() const {
    nlohmann::json object = nlohmann::json::object();
    object["ok"] = ok();
    if (ok()) {
        for (const auto& [key, value] : fields_.items()) {
            // A command's own "ok" member is dropped, so it cannot overwrite the verdict set
            // above.
            if (key != "ok") {
                object[key] = value;
            }
        }
    } else {
        object["error"] = std::string(errorCodeText(*code_));
        object["message"] = message_;
    }
    // ASCII with replacement: a reason or a client's text in an answer is bytes of any kind,
    // and an answer must never fail to be written.
    std::string text = object.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // An indent of -1 keeps the dump on one line, and line feeds inside strings are escaped, so
    // this is the only one and ends the answer.
    text += '\n';
    return text;
}

std::variant<std::vector<Word>, Answer> splitWords(std::string_view line) {
    std::vector<Word> words;
    std::optional<Word> word;  // the word being built, if any
    bool inQuotes = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (isControl(c)) {
            char text[64];
            std::snprintf(text, sizeof text, "control character 0x%02x at byte %zu",
                          static_cast<unsigned>(static_cast<unsigned char>(c)), i + 1);
            return Answer::failure(ErrorCode::invalid, text);
        }
        if (inQuotes) {
            if (c == '"') {
                inQuotes = false;
            } else if (c == '\\') {
                if (++i == line.size()) {
                    break;  // the quote is still open: reported below
                }
                // word is engaged here, because inQuotes is set only after the word was created.
                word->text += line[i];
            } else {
                word->text += c;
            }
            continue;
        }
        if (isBlank(c)) {
            if (word) {
                words.push_back(std::move(*word));
                word.reset();
            }
            continue;
        }
        // Created before the character is looked at, so "" yields an empty word while a run of
        // blanks yields none.
        if (!word) {
            word.emplace();
        }
        if (c == '"') {
            inQuotes = true;
            // The mark covers the whole word: --"force" becomes the text --force but is taken as
            // an argument.
            word->quoted = true;
        } else {
            word->text += c;
        }
    }
    if (inQuotes) {
        return Answer::failure(ErrorCode::invalid, "a double quote is not closed");
    }
    // The last word has no blank after it to push it in the loop.
    if (word) {
        words.push_back(std::move(*word));
    }
    return words;
}

std::variant<Request, Answer> parseRequest(std::string_view line, const CommandTable& commands) {
    auto split = splitWords(line);
    if (auto* failed = std::get_if<Answer>(&split)) {
        return std::move(*failed);
    }
    auto& words = std::get<std::vector<Word>>(split);
    if (words.empty()) {
        return Answer::failure(ErrorCode::usage, "empty request");
    }
    const auto found = commands.find(words.front().text);
    // The command name must be unquoted: "ban" in quotes is answered as unknown even when ban is
    // in the table.
    if (words.front().quoted || found == commands.end()) {
        std::string known;
        for (const auto& [name, command] : commands) {
            known += known.empty() ? "" : ", ";
            known += name;
        }
        // The name is the client's bytes: the answer's JSON escaping keeps it harmless, and
        // the request bound keeps it short.
        return Answer::failure(ErrorCode::usage,
                               "unknown command '" + words.front().text + "'; commands: " + known);
    }
    const Command& command = found->second;
    Request request;
    request.command = found->first;
    for (std::size_t i = 1; i < words.size(); ++i) {
        Word& word = words[i];
        if (word.quoted || !word.text.starts_with("--")) {
            request.args.push_back(std::move(word.text));
            continue;
        }
        const std::string name = word.text.substr(2);
        if (request.options.contains(name) || request.switches.contains(name)) {
            return usageError("--" + name + " given twice", command);
        }
        if (declared(command.switches, name)) {
            request.switches.insert(name);
        } else if (declared(command.valueOptions, name)) {
            if (i + 1 == words.size()) {
                return usageError("--" + name + " needs a value", command);
            }
            // Advancing i consumes the value, so the loop does not classify it: --reason --force
            // stores "--force" as the reason and sets no switch.
            request.options.emplace(name, std::move(words[++i].text));
        } else {
            return usageError("unknown option '" + word.text + "'", command);
        }
    }
    // Arguments can be counted only after the pass, since options may stand between them: with
    // minArgs 1, ban --for 7d leaves args empty and fails here when --for takes a value.
    if (request.args.size() < command.minArgs) {
        return usageError("too few arguments", command);
    }
    if (request.args.size() > command.maxArgs) {
        return usageError("too many arguments", command);
    }
    return request;
}

}  // namespace hubrik::admin
