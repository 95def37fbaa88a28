/*
 * Turns a tool's argument list into checked option values, a help or version request, or a
 * one-line complaint. addValues() has CLI11 store each raw text in the caller's table, parse()
 * fills those texts, and readValues() converts and checks them afterwards. parseAndRead() runs the
 * last two in that order, and answerInstead() prints a result that is not options and picks the
 * exit status. What parse() quotes from the command line is escaped first.
 */
#include "common/CommandLine.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <system_error>
#include <vector>

#include "console/LogEscape.h"
#include "platform/WriteAll.h"

namespace hubrik::tools {

namespace {

/// CLI11 reads "--name=" as "--name" waiting for the next argument; here an empty value after
/// the equals sign is the value, as it always was for these tools.
bool takesValue(CLI::App& app, std::string_view name) {
    // An unknown name gives null here, so "--bogus=" stays whole and is reported as an unknown
    // option. A flag expects no items, so "--flag=" is left to CLI11 as well.
    const CLI::Option* const option = app.get_option_no_throw(std::string(name));
    return option != nullptr && option->get_items_expected_max() > 0;
}

}  // namespace

CommandLine::CommandLine() {
    // CLI11 installs -h,--help by itself; the call without a name removes it.
    app_.set_help_flag();
    // Unknown arguments come back in remaining(), so the message can name the first of them.
    app_.allow_extras();
    // CLI11 copies these defaults into an option when it is added, so they must be set before the
    // first add_option().
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

void CommandLine::addValues(std::vector<ValueOption>& table) {
    for (ValueOption& option : table) {
        // CLI11 keeps a reference to `given` and writes to it during parse(), so the table must
        // not grow or be reallocated from here on.
        app_.add_option(option.name, option.given);
    }
}

std::optional<std::string> CommandLine::readValues(const std::vector<ValueOption>& table) const {
    // A name without a comma is kept whole: rfind() gives npos, and npos + 1 wraps to 0.
    for (const ValueOption& option : table) {
        // "-p,--port": the long name, which the messages use.
        const std::string name = option.name.substr(option.name.rfind(',') + 1);
        // The count decides, not the text: an option left out keeps its field's default, while one
        // given an empty value is still read.
        if (app_.count(name) > 0 && !option.read(option.given)) {
            // Options earlier in the table have already written their fields by now, so the
            // options are partly filled after a complaint.
            return option.complaint(name, option.given);
        }
    }
    return std::nullopt;
}

std::optional<Answer> CommandLine::parseAndRead(std::span<const std::string_view> arguments,
                                               const std::vector<ValueOption>& table) {
    const Parsed parsed = parse(arguments);
    if (parsed.request == Parsed::Request::kHelp) {
        return ShowHelp{};
    }
    if (parsed.request == Parsed::Request::kVersion) {
        return ShowVersion{};
    }
    if (!parsed.error.empty()) {
        return UsageError{parsed.error};
    }
    if (auto complaint = readValues(table)) {
        return UsageError{std::move(*complaint)};
    }
    return std::nullopt;
}

std::function<std::string(std::string_view, std::string_view)> complainWith(std::string text) {
    return [text = std::move(text)](std::string_view, std::string_view) { return text; };
}

Parsed CommandLine::parse(std::span<const std::string_view> arguments) {
    // CLI11 takes its arguments last first.
    std::vector<std::string> reversed;
    reversed.reserve(arguments.size() + 1);
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        const std::string_view argument = *it;
        // Splits only when the sole equals sign is the last character, so "--name=a=" goes through
        // untouched. The size check leaves out "--=", which has no name.
        if (argument.starts_with("--") && argument.size() > 3 &&
            argument.find('=') == argument.size() - 1 &&
            takesValue(app_, argument.substr(0, argument.size() - 1))) {
            // The value goes in before its name because the list is reversed: "--port=" becomes
            // "", "--port", and CLI11, taking from the back, sees "--port" and then the empty
            // value.
            reversed.emplace_back();
            reversed.emplace_back(argument.substr(0, argument.size() - 1));
        } else {
            reversed.emplace_back(argument);
        }
    }

    Parsed parsed;
    // CLI::ParseError is the base of the other exceptions caught here, so its handler has to stay
    // last; placed earlier, it would turn a request for help into an error.
    try {
        app_.parse(std::move(reversed));
    } catch (const CLI::CallForHelp&) {
        parsed.request = Parsed::Request::kHelp;
        return parsed;
    } catch (const CLI::CallForVersion&) {
        parsed.request = Parsed::Request::kVersion;
        return parsed;
    } catch (const CLI::ArgumentMismatch& error) {
        // CLI11 names the option first: "--seed: 1 required TEXT missing".
        const std::string_view what = error.what();
        // Without a colon find() gives npos and the whole text is kept. The assignment copies, so
        // nothing in `parsed` points into the exception.
        parsed.missingValueOf = what.substr(0, what.find(':'));
        parsed.error =
            "option " + console::escapeControls(parsed.missingValueOf) + " needs a value";
        return parsed;
    } catch (const CLI::ParseError& error) {
        // Anything else, such as a value given to a flag: CLI11's own words name it.
        parsed.error = console::escapeControls(error.what());
        return parsed;
    }
    for (const std::string& extra : app_.remaining()) {
        // A lone "-" is too short to be an option and counts as an unexpected argument. For
        // "--bogus=5" the message names only "--bogus".
        if (extra.size() > 1 && extra.front() == '-') {
            const std::string_view name = std::string_view(extra).substr(0, extra.find('='));
            parsed.error = "unknown option " + inQuotes(name);
        } else {
            parsed.error = "unexpected argument " + inQuotes(extra);
        }
        break;
    }
    return parsed;
}

int answerInstead(const Answer& answer,
                  std::string_view program, std::string_view help, std::string_view version) {
    // Nowhere left to report a failed write of the tool's own output.
    if (const auto* const error = std::get_if<UsageError>(&answer)) {
        (void)platform::writeAll(STDERR_FILENO, std::string(program) + ": " + error->message +
                                                    " (see --help)\n");
        return kExitUsage;
    }
    (void)platform::writeAll(STDOUT_FILENO,
                             std::holds_alternative<ShowVersion>(answer) ? version : help);
    return 0;
}

std::string printable(std::string_view text) { return console::escapeControls(text); }

std::string inQuotes(std::string_view text) { return "'" + printable(text) + "'"; }

std::optional<double> realNumber(std::string_view text, double min, double max) {
    double value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars reports empty text and overflow such as "1e999" as errors, and for "2x" it stops
    // before the end. It does accept "inf" and "nan", hence isfinite(): both range comparisons are
    // false for a NaN, which would otherwise pass.
    if (error != std::errc{} || stop != end || !std::isfinite(value) || value < min ||
        value > max) {
        return std::nullopt;
    }
    return value;
}

ReadValue readReal(double& field, double min, double max) {
    return [&field, min, max](std::string_view text) {
        const auto value = realNumber(text, min, max);
        if (value) {
            field = *value;
        }
        return value.has_value();
    };
}

}  // namespace hubrik::tools
