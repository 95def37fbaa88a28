// File: common/CommandLine.h
// What hubrik-cli, hubrik-bench and hubrik-soak share in reading their command lines: CLI11
// run over the arguments, its complaints turned into one line that names the argument at
// fault, and numbers read strictly. Each tool keeps its own options, checks and help text;
// option values arrive as text, because CLI11's own conversions read whole numbers in C's
// bases ("0x10" is 16 and "010" is 8), where the tools have always read decimal only.
//
// Example:
//   CommandLine line;
//   line.app().set_help_flag("-h,--help");
//   std::string clients;
//   line.app().add_option("--clients", clients);
//   const Parsed parsed = line.parse(arguments);
//   if (parsed.request == Parsed::Request::kRun && parsed.error.empty()) { ... }
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/Decimal.h"

namespace hubrik::tools {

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
    /// A parser with no help flag yet: each tool sets its own (hubrik-cli's -h is the host).
    /// An option given twice takes its later value, so appended options override earlier ones.
    CommandLine();

    /// Where the tool adds its options and flags, before parse().
    [[nodiscard]] CLI::App& app() noexcept { return app_; }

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

/// Reads an option's value into where it belongs; false, leaving that untouched, when the value
/// is wrong. Tools keep a table of these, one per option, to check the values in a fixed order.
using ReadValue = std::function<bool(std::string_view text)>;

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
