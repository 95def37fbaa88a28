#include <gtest/gtest.h>

#include <string>

#include "console/LogEscape.h"

namespace hubrik::console {
namespace {

TEST(LogEscapeTest, ControlBytesAndDeleteBecomeHexEscapes) {
    EXPECT_EQ(escapeForLog(std::string("a\x01" "b\x1b[2J\x7f", 8)), "a\\x01b\\x1b[2J\\x7f");
    EXPECT_EQ(escapeForLog(std::string("\0\r\n\t", 4)), "\\x00\\x0d\\x0a\\x09");
}

TEST(LogEscapeTest, PrintableAndHighBytesPassUnchanged) {
    const std::string text = "plain ~|\\ text \xc3\xa9\xff";
    EXPECT_EQ(escapeForLog(text), text);
    EXPECT_EQ(escapeForLog(""), "");
}

}  // namespace
}  // namespace hubrik::console
