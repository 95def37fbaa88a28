// hubrik-cli: a client for people and scripts that want to talk to a Hubrik server.
#include <unistd.h>

#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/Admin.h"
#include "cli/Connection.h"
#include "cli/ExitStatus.h"
#include "cli/Interactive.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Script.h"

namespace {

using namespace hubrik::cli;

// Any std::exception thrown while connecting, talking or finishing ends up here as one note on the
// user's side and kConnectionFailed, local I/O errors included.
ExitStatus runWith(const Options& options) {
    try {
        Connection connection(connectTo(options.host, options.port, kConnectTimeout));
        // isatty is asked only when no option requests script mode, so piped or redirected input
        // selects it without a flag.
        const bool script = options.scriptRequested() || ::isatty(STDIN_FILENO) == 0;
        const auto status = script ? runScript(options, connection, STDIN_FILENO)
                                   : runInteractive(options, connection, STDIN_FILENO);
        // Skipped when the conversation throws; if finish itself throws, the status already
        // obtained is lost to kConnectionFailed.
        connection.finish(kLinger);
        return status;
    } catch (const std::exception& error) {
        printNote(error.what());
    }
    return ExitStatus::kConnectionFailed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // Only a first argument of exactly "admin" counts, and it is dropped before the rest is passed
    // on; parseOptions never sees these command lines.
    if (!args.empty() && args.front() == "admin") {
        return toInt(runAdmin(std::span(args).subspan(1)));
    }
    const auto parsed = parseOptions(args);
    if (std::holds_alternative<ShowHelp>(parsed)) {
        printLine(helpText());
        return toInt(ExitStatus::kOk);
    }
    if (std::holds_alternative<ShowVersion>(parsed)) {
        printLine(versionText());
        return toInt(ExitStatus::kOk);
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        printNote(error->message + " (see --help)");
        return toInt(ExitStatus::kUsage);
    }
    return toInt(runWith(std::get<Options>(parsed)));
}
