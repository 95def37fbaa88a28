// File: common/CommandLine.h
// What hubrik-cli, hubrik-bench and hubrik-soak share in reading their command lines: CLI11
// run over the arguments, its complaints turned into one line that names the argument at
// fault, numbers read strictly, a table of the options that take a value, checked in a fixed
// order, and one result type. Each tool keeps its own options, checks and help text; option
// values arrive as text, because CLI11's own conversions read whole numbers in C's bases
// ("0x10" is 16 and "010" is 8), where the tools have always read decimal only.
//
// Example:
//   Options options;
//   std::vector<ValueOption> valued{
//       {"--clients", readWhole(options.clients, 1, 100), complainWith("bad clients")}};
//   CommandLine line;
//   line.app().set_help_flag("-h,--help");
//   line.addValues(valued);
//   const Parsed parsed = line.parse(arguments);
//   if (parsed.request == Parsed::Request::kRun && parsed.error.empty()) {
//       if (auto error = line.readValues(valued)) { ... usage error ... }
//   }
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ExitStatus.h"
#include "protocol/Decimal.h"

namespace hubrik::tools {

/// Every tool's exit status for a usage error: the server's own.
using platform::kExitUsage;

/// What parsing a tool's command line comes to, when it is not options to run with.
struct ShowHelp {
    bool operator==(const ShowHelp&) const = default;
};
struct ShowVersion {
    bool operator==(const ShowVersion&) const = default;
};
struct UsageError {
    std::string message;  ///< one line, without the program's name
    bool operator==(const UsageError&) const = default;
};

/// What each tool's parseOptions() returns.
template <typename Options>
using ParseResult = std::variant<Options, ShowHelp, ShowVersion, UsageError>;

/// A ParseResult without its options: what to answer instead of running.
using Answer = std::variant<ShowHelp, ShowVersion, UsageError>;

template <typename Options>
[[nodiscard]] ParseResult<Options> asResult(Answer answer) {
    return std::visit([](auto&& alternative) -> ParseResult<Options> { return alternative; },
                      std::move(answer));
}

/// The message of a UsageError, empty for anything else: for tests and for callers that
/// only report.
template <typename Options>
[[nodiscard]] std::string usageMessage(const ParseResult<Options>& result) {
    const auto* const error = std::get_if<UsageError>(&result);
    return error != nullptr ? error->message : std::string();
}

/// Reads an option's value into where it belongs; false, leaving that untouched, when the value
/// is wrong.
using ReadValue = std::function<bool(std::string_view text)>;

/// An option that takes one value, in a tool's table of them: the table's order is the order
/// the values are checked in, the order of the help.
struct ValueOption {
    std::string name;  ///< as CLI11 takes it: "--port", or "-p,--port" with a short form
    ReadValue read;
    /// The one-line message for a wrong value, given the option's long name and the value as
    /// typed.
    std::function<std::string(std::string_view name, std::string_view given)> complaint;
    std::string given{};  ///< the value as typed, once parse() has run
};

/// A complaint that says `text` and nothing of the option or its value.
[[nodiscard]] std::function<std::string(std::string_view, std::string_view)> complainWith(
    std::string text);

/// For main(), given a result that is not options: writes the help or the version line to
/// standard output, or a usage error to standard error as "PROGRAM: MESSAGE (see --help)",
/// and returns the exit status (0, or kExitUsage). Both texts are written as they are.
[[nodiscard]] int answerInstead(const Answer& answer,
                                std::string_view program, std::string_view help,
                                std::string_view version);

template <typename Options>
[[nodiscard]] int answerInstead(const ParseResult<Options>& result, std::string_view program,
                                std::string_view help, std::string_view version) {
    if (const auto* const error = std::get_if<UsageError>(&result)) {
        return answerInstead(*error, program, help, version);
    }
    if (std::holds_alternative<ShowVersion>(result)) {
        return answerInstead(ShowVersion{}, program, help, version);
    }
    return answerInstead(ShowHelp{}, program, help, version);
}

struct Parsed {
    enum class Request {
        kRun,      ///< check the values and run (unless `error` says otherwise)
        kHelp,     ///< the help flag was given, wherever it stood
        kVersion,  ///< the version flag was given
    };
    Request request = Request::kRun;
    /// Non-empty: one line naming the argument at fault, without the program's name.
    std::string error;
    /// With `error`: the option whose value was missing, for a tool that words that itself.
    std::string missingValueOf;
};

class CommandLine {
public:
    /// A parser with no help flag yet: each tool sets its own (hubrik-cli watches -h itself).
    /// An option given twice takes its later value, so appended options override earlier ones.
    CommandLine();

    /// Where the tool adds its options and flags, before parse().
    [[nodiscard]] CLI::App& app() noexcept { return app_; }

    /// Adds the options of `table`, which must outlive parse() and readValues().
    void addValues(std::vector<ValueOption>& table);
    /// After a parse without error: reads each option of `table` that was given, in the
    /// table's order, and returns the complaint about the first wrong one.
    [[nodiscard]] std::optional<std::string> readValues(
        const std::vector<ValueOption>& table) const;
    /// parse(), then readValues() when it found no fault: none when the options may run.
    [[nodiscard]] std::optional<Answer> parseAndRead(std::span<const std::string_view> arguments,
                                                     const std::vector<ValueOption>& table);
    /// Whether the option (any of its spellings) was given.
    [[nodiscard]] bool given(const std::string& name) const { return app_.count(name) > 0; }

    /// Parses `arguments` (without the program's name): "--name VALUE" or "--name=VALUE", the
    /// value possibly empty and possibly starting with a dash. Help and version win over any
    /// argument after the option values have been read, an unknown one included.
    [[nodiscard]] Parsed parse(std::span<const std::string_view> arguments);

private:
    CLI::App app_;
};

/// `text` with control bytes escaped (\x0a), so a message that shows it stays one line.
[[nodiscard]] std::string printable(std::string_view text);

/// printable(`text`) in single quotes.
[[nodiscard]] std::string inQuotes(std::string_view text);

/// A finite decimal number from `min` to `max` ("2", "0.5", "1e3"; not "inf" or "nan").
[[nodiscard]] std::optional<double> realNumber(std::string_view text, double min, double max);

/// protocol::parseDecimal() into `field`, which must outlive the reader.
template <typename Field>
[[nodiscard]] ReadValue readWhole(Field& field, std::uint64_t min, std::uint64_t max) {
    return [&field, min, max](std::string_view text) {
        const auto value = protocol::parseDecimal(text, min, max);
        if (value) {
            field = static_cast<Field>(*value);
        }
        return value.has_value();
    };
}

/// realNumber() into `field`, which must outlive the reader.
[[nodiscard]] ReadValue readReal(double& field, double min, double max);

}  // namespace hubrik::tools
