// File: monitor/TextForJson.h
// Client texts are bytes with no character set; JSON strings are Unicode. This is the one
// mapping between them, so every endpoint stays valid JSON whatever a client sends:
// - a run of bytes that is well-formed UTF-8 passes as is (JSON escapes the control
//   characters among them, NUL included, so they arrive as the same code points);
// - every other byte b (0x80-0xFF outside a well-formed sequence) becomes U+00bb, the code
//   point with the same number, as if it were Latin-1.
// Text that was not well-formed UTF-8 is marked, so a reader who needs the exact bytes can
// ask for them (the clients endpoint then also gives them in hex).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hubrik::monitor {

struct JsonText {
    std::string utf8;         ///< always well-formed UTF-8
    bool exact = true;        ///< false: some bytes were mapped as Latin-1
};

/// Maps the first `maxBytes` of `bytes` at most; a longer text is cut there, or up to three
/// bytes earlier so as not to split a UTF-8 sequence.
[[nodiscard]] JsonText toJsonText(std::string_view bytes, std::size_t maxBytes);

/// Lower-case hex of every byte.
[[nodiscard]] std::string toHex(std::string_view bytes);

}  // namespace hubrik::monitor
