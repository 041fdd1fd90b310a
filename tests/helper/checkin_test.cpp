// The check-in interval rule.
#include <gtest/gtest.h>

#include "helper/checkin.h"

namespace kf::helper {
namespace {

// Whole non-negative numbers are held to 5 through 120 seconds: 3 gives 5, 600 and the largest
// unsigned 64-bit value give 120.
TEST(PollInterval, Table) {
    struct Case {
        const char* reply;
        long long seconds;
    };
    // Anything that is not such a number falls back to 15: a negative, any fraction (even 30.0),
    // text, null, a missing key, an array or a bare null reply.
    const std::vector<Case> cases = {
        {R"({"poll_seconds":30})", 30},
        {R"({"poll_seconds":3})", 5},
        {R"({"poll_seconds":5})", 5},
        {R"({"poll_seconds":0})", 5},
        {R"({"poll_seconds":120})", 120},
        {R"({"poll_seconds":600})", 120},
        {R"({"poll_seconds":18446744073709551615})", 120},
        {R"({"poll_seconds":-0})", 5},  // an integer, and not negative
        {R"({"poll_seconds":-1})", 15},
        {R"({"poll_seconds":30.5})", 15},
        {R"({"poll_seconds":30.0})", 15},
        {R"({"poll_seconds":"10"})", 15},
        {R"({"poll_seconds":null})", 15},
        {R"({})", 15},
        {R"([30])", 15},
        {"null", 15},
    };
    // The reply text is streamed as the failure message, so a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(poll_interval(json::parse(c.reply)), std::chrono::seconds(c.seconds)) << c.reply;
}

}  // namespace
}  // namespace kf::helper
