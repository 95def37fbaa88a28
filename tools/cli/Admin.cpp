#include "cli/Admin.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cli/AdminTable.h"
#include "cli/Output.h"
#include "common/AdminSocket.h"
#include "common/CommandLine.h"
#include "console/LogEscape.h"

namespace hubrik::cli {

namespace {


constexpr double kMaxTimeoutSeconds = 3600.0;

bool isControl(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

admin::Command declare(std::size_t minArgs, std::size_t maxArgs,
                       std::vector<std::string> valueOptions, std::vector<std::string> switches,
                       std::string usage) {
    return admin::Command{minArgs, maxArgs, std::move(valueOptions), std::move(switches),
                          std::move(usage), {}};
}

/// The option of `command` that takes a value, as a word gives it ("--reason"), if it is one.
bool takesValue(const admin::Command& command, std::string_view word) {
    return word.starts_with("--") &&
           std::find(command.valueOptions.begin(), command.valueOptions.end(),
                     word.substr(2)) != command.valueOptions.end();
}

std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto seconds = tools::realNumber(text, 0.0, kMaxTimeoutSeconds);
    if (!seconds || !(*seconds > 0.0)) {
        return std::nullopt;
    }
    return std::chrono::milliseconds{static_cast<std::int64_t>(std::ceil(*seconds * 1000.0))};
}

}  // namespace

const admin::CommandTable& adminCommands() {
    static const admin::CommandTable commands = {
        {"clients", declare(0, 0, {}, {}, "clients")},
        {"kick", declare(1, 1, {"reason"}, {}, "kick ID [--reason TEXT]")},
        {"ban", declare(1, 1, {"for", "reason"}, {"force"},
                        "ban CIDR [--for DURATION] [--reason TEXT] [--force]")},
        {"unban", declare(1, 1, {}, {}, "unban CIDR")},
        {"bans", declare(0, 0, {}, {}, "bans")},
        {"reload", declare(0, 0, {}, {}, "reload")},
        {"limits", declare(0, 0, {}, {}, "limits")},
        {"set", declare(2, 2, {}, {}, "set NAME VALUE")},
        {"drain", declare(0, 0, {"deadline", "notice"}, {},
                          "drain [--deadline SECONDS] [--notice TEXT]")},
        {"undrain", declare(0, 0, {}, {}, "undrain")},
        {"stats", declare(0, 0, {}, {}, "stats")},
        {"upgrade", declare(0, 0, {"binary"}, {}, "upgrade [--binary PATH]")},
    };
    return commands;
}

AdminParseResult parseAdminOptions(std::span<const std::string_view> args,
                                   std::optional<std::string_view> socketVariable) {
    AdminOptions options;
    if (socketVariable && !socketVariable->empty()) {
        options.socket = *socketVariable;
    }
    const admin::Command* command = nullptr;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (command != nullptr && takesValue(*command, arg) && i + 1 < args.size()) {
            // The command's own option and its value, whatever the value looks like.
            options.words.emplace_back(arg);
            const std::string_view value = args[++i];
            if (command == &adminCommands().at("upgrade") && arg == "--binary" &&
                !value.empty() && !value.starts_with('/')) {
                // The server does not share our working directory: the path it is sent
                // names the file the operator means.
                std::error_code error;
                const auto absolute = std::filesystem::absolute(value, error);
                options.words.emplace_back(error ? std::string(value) : absolute.string());
            } else {
                options.words.emplace_back(value);
            }
            continue;
        }
        const auto eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const auto value = [&]() -> std::optional<std::string_view> {
            if (eq != std::string_view::npos) {
                return arg.substr(eq + 1);
            }
            if (i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            return AdminHelp{};
        }
        if (arg == "--json") {
            options.json = true;
        } else if (name == "--socket") {
            const auto path = value();
            if (!path || path->empty()) {
                return AdminUsageError{"option --socket needs a PATH"};
            }
            options.socket = *path;
        } else if (name == "--timeout") {
            const auto text = value();
            if (!text) {
                return AdminUsageError{"option --timeout needs SECONDS"};
            }
            const auto timeout = parseTimeout(*text);
            if (!timeout) {
                return AdminUsageError{"invalid SECONDS " + tools::inQuotes(*text) +
                                       " for --timeout: expected a number above 0, at most 3600"};
            }
            options.timeout = *timeout;
        } else if (command == nullptr && arg.starts_with("-")) {
            return AdminUsageError{"unknown admin option " + tools::inQuotes(name)};
        } else {
            if (command == nullptr) {
                const auto found = adminCommands().find(arg);
                if (found == adminCommands().end()) {
                    return AdminUsageError{"unknown admin command " + tools::inQuotes(arg)};
                }
                command = &found->second;
            }
            options.words.emplace_back(arg);
        }
    }
    if (command == nullptr) {
        return AdminUsageError{"admin needs a COMMAND"};
    }
    return options;
}

std::string quoteWord(std::string_view word) {
    if (!word.empty() && word.find_first_of(" \t\"\\") == std::string_view::npos) {
        return std::string(word);
    }
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::variant<std::string, AdminUsageError> requestLine(std::span<const std::string> words) {
    std::string line;
    for (const auto& word : words) {
        if (std::any_of(word.begin(), word.end(), isControl)) {
            return AdminUsageError{"the admin socket takes no control characters but tab, as in " +
                                   tools::inQuotes(word)};
        }
        line += line.empty() ? "" : " ";
        // A command option stays bare, so the server reads it as one.
        const bool option = word.starts_with("--") &&
                            word.find_first_of(" \t\"\\") == std::string::npos;
        line += option ? word : quoteWord(word);
    }
    // The server's own reading of the line, against the commands as the cli knows them.
    auto checked = admin::parseRequest(line, adminCommands());
    if (const auto* answer = std::get_if<admin::Answer>(&checked)) {
        return AdminUsageError{console::escapeControls(answer->message())};
    }
    return line;
}

ExitStatus runAdmin(std::span<const std::string_view> args) {
    const char* variable = std::getenv(std::string(kAdminSocketVariable).c_str());
    const auto parsed = parseAdminOptions(
        args, variable ? std::optional<std::string_view>(variable) : std::nullopt);
    if (std::holds_alternative<AdminHelp>(parsed)) {
        printLine(adminHelpText());
        return ExitStatus::kOk;
    }
    if (const auto* error = std::get_if<AdminUsageError>(&parsed)) {
        printNote("admin: " + error->message + " (see hubrik-cli admin --help)");
        return ExitStatus::kUsage;
    }
    const auto& options = std::get<AdminOptions>(parsed);
    const auto line = requestLine(options.words);
    if (const auto* error = std::get_if<AdminUsageError>(&line)) {
        printNote("admin: " + error->message);
        return ExitStatus::kUsage;
    }
    const auto answered =
        tools::askAdmin(options.socket, std::get<std::string>(line), options.timeout);
    if (const auto* failure = std::get_if<tools::AdminUnreachable>(&answered)) {
        printNote("admin: " + failure->message);
        return ExitStatus::kConnectionFailed;
    }
    const auto& answerLine = std::get<std::string>(answered);
    const auto answer = tools::adminAnswer(answerLine);
    if (!answer) {
        printNote("admin: the server's answer is not an admin answer: " +
                  console::escapeControls(answerLine.substr(0, 200)));
        return ExitStatus::kConnectionFailed;
    }
    if (options.json) {
        printLine(answerLine);
    }
    if (!answer->at("ok").get<bool>()) {
        const auto code = answer->value("error", std::string("unknown"));
        const auto message = answer->value("message", std::string{});
        printNote("admin: " + console::escapeControls(code) +
                  (message.empty() ? "" : ": " + console::escapeControls(message)));
        return ExitStatus::kAdminRefused;
    }
    if (!options.json) {
        auto text = formatAnswer(answerLine);
        text.pop_back();
        printLine(text);
    }
    return ExitStatus::kOk;
}

std::string adminHelpText() {
    return R"(Usage: hubrik-cli admin [--socket PATH] [--json] [--timeout SECONDS] COMMAND [ARGS...]

Sends one request to a running server's admin socket and shows the answer: as a table,
or with --json as the server's JSON line, for scripts.

Options (before the command or among its words):
  --socket PATH      the admin socket (default $HUBRIK_ADMIN_SOCKET, else
                     /run/hubrik-server/5500.sock)
  --json             print the answer line as it came, also on failure
  --timeout SECONDS  the most the whole exchange may take (default 10)
  -h, --help         show this help and exit

Commands:
  clients                              the clients: id, address, info, status, ...
  kick ID [--reason TEXT]              disconnect client ID
  ban CIDR [--for DURATION] [--reason TEXT] [--force]
                                       ban a network (DURATION such as 90s, 30m, 12h, 7d)
  unban CIDR                           lift a ban
  bans                                 the bans: network, reason, set by, set at, expires
  reload                               read the configuration and the ban file again
  limits                               the limits in force
  set NAME VALUE                       change one limit
  drain [--deadline SECONDS] [--notice TEXT]
                                       stop taking clients, before an upgrade
  undrain                              take clients again
  stats                                the server's counters
  upgrade [--binary PATH]              hand over to a new server binary

Each argument is one word on the socket, quoted as needed: --reason "be nice" is fine.

Exit status:
  0   the server did it
  1   the socket cannot be reached (missing, refused, no answer in time, not an admin answer)
  64  usage: an unknown command or wrong arguments, found before asking
  65  the server refused the request or found it invalid (its code and message on stderr))";
}

}  // namespace hubrik::cli
