/*
 * Exercises Result: half returns a value or a failure sentence, and check_even hands a failure on
 * through failure() into a Result<void>. Move-only values come out through the dereference. An
 * empty sentence still counts as failure, while an empty value is success. A FailKind given to
 * fail() survives conversion across Result types, and Other is the default for plain failures and
 * for successes.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kf {
namespace {

Result<int> half(int n) {
    // For example 7 fails with "The number 7 is odd.", while 4 and 0 succeed with 2 and 0.
    if (n % 2 != 0) return fail("The number " + std::to_string(n) + " is odd.");
    return n / 2;
}

Result<void> check_even(int n) {
    auto h = half(n);
    // failure() carries the sentence and its kind into the Result<void> return type.
    if (!h) return h.failure();
    return {};
}

TEST(Result, CarriesTheValueOrTheSentence) {
    struct Case {
        int n;
        bool ok;
        std::string error;
    };
    // A successful result is expected to report an empty error().
    const Case cases[] = {{4, true, ""}, {0, true, ""}, {7, false, "The number 7 is odd."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        auto r = half(c.n);
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(static_cast<bool>(r), c.ok);
        EXPECT_EQ(r.error(), c.error);
        if (c.ok) {
            EXPECT_EQ(*r, c.n / 2);
        }
        auto v = check_even(c.n);
        EXPECT_EQ(v.ok(), c.ok);
        EXPECT_EQ(v.error(), c.error);
    }
}

TEST(Result, MovesOutValuesThatCannotBeCopied) {
    auto make = [](bool good) -> Result<std::unique_ptr<int>> {
        if (!good) return fail("No value.");
        return std::make_unique<int>(42);
    };
    // The unique_ptr is moved out of the temporary Result, since it cannot be copied.
    auto p = *make(true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 42);
    auto r = make(false);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No value.");
}

TEST(Result, AFailureWithAnEmptySentenceStillFails) {
    Result<void> r = fail("");
    EXPECT_FALSE(r.ok());
    Result<std::string> s = fail("");
    EXPECT_FALSE(s.ok());
    Result<std::string> empty_value = std::string();
    EXPECT_TRUE(empty_value.ok());
}

// The kind travels with the sentence to a caller of another type; a plain fail() is Other.
TEST(Result, TheKindTravelsWithTheSentence) {
    Result<int> timed_out = fail(FailKind::TookTooLong, "Stopped.");
    Result<void> handed_on = timed_out.failure();
    Result<std::string> again = handed_on.failure();
    EXPECT_EQ(again.kind(), FailKind::TookTooLong);
    EXPECT_EQ(again.error(), "Stopped.");
    EXPECT_EQ(Result<void>(fail("Stopped.")).kind(), FailKind::Other);
    // A success also reports Other as its kind.
    EXPECT_EQ(Result<int>(2).kind(), FailKind::Other);
}

}  // namespace
}  // namespace kf
