// File: protocol/Line.h
// Splitting an incoming line into its fields and building an outgoing line. Pure functions:
// no sockets, no globals, no logging.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hubrik::protocol {

/// An incoming line cut at its first two "~". A field whose closing "~" is missing is absent,
/// which is not the same as empty. The views point into the line that was split.
struct SplitLine {
    std::optional<std::string_view> msgType;
    std::optional<std::string_view> toCID;
    std::string_view buffer;
};

/// A~B~C~D gives type A, destination B, body C~D; "CC2~" gives type CC2 and an empty body;
/// a line without "~" is all body.
[[nodiscard]] SplitLine splitLine(std::string_view line) noexcept;

/// msgType "~" fromCID "~" buffer LF.
[[nodiscard]] std::string buildLine(std::string_view msgType, std::string_view fromCID,
                                    std::string_view buffer);

/// Appends the same bytes as buildLine to `out`, so a caller can reuse one buffer.
void appendLine(std::string& out, std::string_view msgType, std::string_view fromCID,
                std::string_view buffer);

}  // namespace hubrik::protocol
