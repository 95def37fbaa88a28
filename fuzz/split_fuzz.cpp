// File: fuzz/split_fuzz.cpp
// Splitting an incoming line into its fields, and building a line that splits back.
//
// The whole input is the line to split. For building, FuzzedDataProvider cuts the same bytes
// into a type, a sender id and a body.
//
// Properties: the fields put back together with their "~" are exactly the line; type and
// destination never hold a "~", and a field is absent only when its "~" is missing; a line
// built from a type and sender without "~" splits back into the same three parts; appending
// to a buffer that already holds bytes adds exactly what buildLine makes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "protocol/Line.h"

namespace {

using hubrik::protocol::appendLine;
using hubrik::protocol::buildLine;
using hubrik::protocol::splitLine;

constexpr char kSeparator = '~';

bool hasSeparator(std::string_view text) {
    return text.find(kSeparator) != std::string_view::npos;
}

void checkSplit(std::string_view line) {
    const auto split = splitLine(line);

    std::string joined;
    if (split.msgType) {
        FUZZ_CHECK(!hasSeparator(*split.msgType));
        joined.append(*split.msgType).push_back(kSeparator);
    }
    if (split.toCID) {
        FUZZ_CHECK(split.msgType.has_value());
        FUZZ_CHECK(!hasSeparator(*split.toCID));
        joined.append(*split.toCID).push_back(kSeparator);
    }
    joined.append(split.buffer);
    FUZZ_CHECK(joined == line);

    // Absent means the "~" was not there, so the body cannot have held it either.
    if (!split.toCID) {
        FUZZ_CHECK(!hasSeparator(split.buffer));
    }
}

void checkBuild(std::string_view type, std::string_view from, std::string_view body,
                std::string_view prefix) {
    const std::string built = buildLine(type, from, body);
    FUZZ_CHECK(!built.empty() && built.back() == '\n');

    if (!hasSeparator(type) && !hasSeparator(from)) {
        const auto split = splitLine(std::string_view(built).substr(0, built.size() - 1));
        FUZZ_CHECK(split.msgType == type);
        FUZZ_CHECK(split.toCID == from);
        FUZZ_CHECK(split.buffer == body);
    }

    std::string out(prefix);
    appendLine(out, type, from, body);
    FUZZ_CHECK(out == std::string(prefix) + built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    checkSplit(line);

    FuzzedDataProvider provider(data, size);
    const std::string type = provider.ConsumeRandomLengthString(32);
    const std::string from = provider.ConsumeRandomLengthString(32);
    const std::string body = provider.ConsumeRemainingBytesAsString();
    checkBuild(type, from, body, line.substr(0, size % 7));
    return 0;
}
