// hubrik-soak: chaos soak for hubrik-server. See tools/README.md and --help.
#include <csignal>
#include <iostream>
#include <string_view>
#include <variant>
#include <vector>

#include "soak/Driver.h"
#include "soak/Options.h"
#include "soak/Soak.h"

namespace {

extern "C" void requestStop(int /*signal*/) { hubrik::soak::stopRequested = true; }

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const auto parsed = hubrik::soak::parseOptions(arguments);
    const auto* const options = std::get_if<hubrik::soak::Options>(&parsed);
    if (options == nullptr) {
        return hubrik::tools::answerInstead(parsed, "hubrik-soak", hubrik::soak::usageText(), {});
    }
    // Interrupted, the soak still stops its server and reports what it saw.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    std::signal(SIGPIPE, SIG_IGN);
    return hubrik::soak::runSoak(*options, std::cout);
}
