#include "common/AdminSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

namespace hubrik::tools {
namespace {

TEST(AdminSocketTest, OnlyAnObjectWithABooleanOkIsAnAnswer) {
    struct Case {
        const char* line;
        bool answer;
    };
    for (const Case& c : {Case{R"({"ok":true,"pid":12})", true},
                          Case{R"({"ok":false,"error":"usage","message":"usage: kick ID"})", true},
                          Case{R"({"ok":"true"})", false}, Case{R"({"pid":12})", false},
                          Case{R"([{"ok":true}])", false}, Case{R"({"ok":true)", false},
                          Case{"", false}, Case{"ok", false}}) {
        const auto answer = adminAnswer(c.line);
        EXPECT_EQ(answer.has_value(), c.answer) << c.line;
    }
    EXPECT_EQ(adminAnswer(R"({"ok":true,"pid":12})")->at("pid"), 12);
}

TEST(AdminSocketTest, ASocketThatCannotBeReachedIsSaidWithItsPath) {
    using std::chrono::milliseconds;
    const auto missing = askAdmin("/nonexistent/hubrik-admin.sock", "stats", milliseconds{500});
    ASSERT_TRUE(std::holds_alternative<AdminUnreachable>(missing));
    EXPECT_EQ(std::get<AdminUnreachable>(missing).message,
              "cannot reach the admin socket /nonexistent/hubrik-admin.sock: No such file or "
              "directory");
    const auto tooLong = askAdmin(std::string(108, 'a'), "stats", milliseconds{500});
    ASSERT_TRUE(std::holds_alternative<AdminUnreachable>(tooLong));
    EXPECT_NE(std::get<AdminUnreachable>(tooLong).message.find("longer than 107 bytes"),
              std::string::npos);
}

}  // namespace
}  // namespace hubrik::tools
