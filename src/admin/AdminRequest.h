// File: admin/AdminRequest.h
// What travels on the admin socket: one request a line, one JSON answer a line.
//
// A request is words separated by spaces or tabs: the command, then its arguments and
// options in any order.
//   ban 198.51.100.0/24 --for 7d --reason "flooding \"lobby\" 2" --force
// - Quoting: double quotes make one word of what they enclose, spaces included, and may
//   start or end anywhere in a word (ab"c d"e is the word "abc de"); "" is an empty word.
//   Inside quotes a backslash takes the next character as it is (\" and \\); outside quotes
//   a backslash is an ordinary character. A quote left open is an error.
// - Control characters other than tab are refused anywhere in the request.
// - A word that starts with "--" and was not quoted is an option: `--NAME VALUE` for the
//   options the command declares as taking a value (the next word is the value, whatever
//   it is), a bare `--NAME` for its switches. An option the command does not declare, one
//   given twice, and a value option without its value are usage errors. Every other word is
//   a positional argument.
//
// The answer is one JSON object and a line feed:
//   {"ok":true, ...the command's fields...}
//   {"ok":false,"error":"usage","message":"usage: unban CIDR"}
// Error codes: "usage" (an unknown command, wrong words), "refused" (not allowed: the
// peer's uid, too many connections), "invalid" (a request or value that cannot be taken:
// an over-long line, bad quoting, a malformed duration), "not_found" (no such client or
// network), "timeout" (no request in time), "internal" (the command failed unexpectedly).
//
// Plain values and pure functions: any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace hubrik::admin {

enum class ErrorCode { usage, refused, invalid, notFound, timeout, internal };

/// The code as the answer writes it: "usage", "not_found", ...
[[nodiscard]] std::string_view errorCodeText(ErrorCode code) noexcept;

struct Request {
    uid_t uid = 0;  ///< the peer's, from the socket
    std::string command;
    std::vector<std::string> args;                            ///< positional, in order
    std::map<std::string, std::string, std::less<>> options;  ///< "reason" -> "text" (no dashes)
    std::set<std::string, std::less<>> switches;              ///< "force" (no dashes)

    /// The value of `--name`, or none when it was not given.
    [[nodiscard]] std::optional<std::string> option(std::string_view name) const;
    [[nodiscard]] bool hasSwitch(std::string_view name) const { return switches.contains(name); }
};

class Answer {
public:
    /// Success. `fields` should be an object: its members go beside "ok"; anything else is
    /// given as "result".
    [[nodiscard]] static Answer success(nlohmann::json fields = nlohmann::json::object());
    [[nodiscard]] static Answer failure(ErrorCode code, std::string message);

    [[nodiscard]] bool ok() const noexcept { return !code_.has_value(); }
    /// Only for a failure.
    [[nodiscard]] ErrorCode code() const { return code_.value(); }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const nlohmann::json& fields() const noexcept { return fields_; }

    /// The line to send, line feed included. Always valid JSON in ASCII: text that is not
    /// UTF-8 has its bad bytes replaced, and the rest is escaped.
    [[nodiscard]] std::string line() const;

    /// Run on the admin thread once the answer has been written, or could not be (the
    /// connection failed): for a command whose effect must wait for its answer.
    Answer& then(std::function<void()> action) {
        afterSent_ = std::move(action);
        return *this;
    }
    [[nodiscard]] const std::function<void()>& afterSent() const noexcept { return afterSent_; }

private:
    std::function<void()> afterSent_;
    std::optional<ErrorCode> code_;
    std::string message_;
    nlohmann::json fields_;
};

/// One command the socket accepts, as the caller declares it.
struct Command {
    std::size_t minArgs = 0;
    std::size_t maxArgs = 0;
    std::vector<std::string> valueOptions;  ///< names of `--NAME VALUE` options, no dashes
    std::vector<std::string> switches;      ///< names of bare `--NAME` options, no dashes
    std::string usage;                      ///< "ban CIDR [--for DURATION] ...", for usage errors
    /// Runs on the admin thread, one request at a time: it should not wait long, since other
    /// admin clients wait for it. An exception becomes an "internal" answer.
    std::function<Answer(const Request&)> run;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

struct Word {
    std::string text;
    bool quoted = false;  ///< any part was in quotes: never an option
};

/// Splits a request line by the quoting rule above. On failure returns the "invalid" answer.
[[nodiscard]] std::variant<std::vector<Word>, Answer> splitWords(std::string_view line);

/// Splits and checks `line` against `commands`: the request (uid left 0) or the error answer
/// for it. An empty line, an unknown command and wrong arguments are errors.
[[nodiscard]] std::variant<Request, Answer> parseRequest(std::string_view line,
                                                         const CommandTable& commands);

}  // namespace hubrik::admin
