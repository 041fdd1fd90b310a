/*
 * Checks the JSON helpers: strict parsing with its exact refusal texts and the options that turn
 * each check off, exact 64-bit integers, and the pretty writer's layout and key order. It also
 * checks that a depth limit is shared by both readers, and that the member readers treat every
 * unexpected shape as absent instead of throwing.
 */
#include <gtest/gtest.h>

#include "common/json.h"

namespace kf {
namespace {

struct StrictCase {
    const char* name;
    std::string text;
    bool ok;
    const char* error;
};

TEST(StrictJson, RefusesWhatTheLenientParserWouldAccept) {
    // The sibling-objects case shows duplicates are judged within one object, not across the
    // document.
    const StrictCase cases[] = {
        {"plain object", R"({"a":1,"b":[1,2]})", true, ""},
        {"white space around", " \n{\"a\":1}\n\t ", true, ""},
        {"duplicate key", R"({"a":1,"a":2})", false, "duplicate key"},
        {"duplicate key nested", R"({"x":{"a":1,"a":2}})", false, "duplicate key"},
        {"same key in sibling objects", R"([{"a":1},{"a":2}])", true, ""},
        {"byte-order mark", "\xEF\xBB\xBF{}", false, "byte-order mark"},
        {"trailing text", R"({"a":1} x)", false, "malformed JSON"},
        {"second value", R"({} {})", false, "malformed JSON"},
        {"truncated", R"({"a":)", false, "malformed JSON"},
        {"empty", "", false, "malformed JSON"},
    };
    for (const auto& c : cases) {
        std::string err;
        // Empty options keep every check on.
        auto j = parse_json_strict(c.text, {}, &err);
        EXPECT_EQ(j.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(err, c.error) << c.name;
        }
    }
}

TEST(StrictJson, OptionsRelaxEachCheck) {
    // All three checks off: duplicate keys, byte-order mark and trailing text.
    StrictJsonOptions lax{false, false, false};
    auto dup = parse_json_strict(R"({"a":1,"a":2})", lax);
    ASSERT_TRUE(dup);
    // With duplicates allowed the later value, 2, is kept.
    EXPECT_EQ((*dup)["a"], 2);
    auto bom = parse_json_strict("\xEF\xBB\xBF[1]", lax);
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom->size(), 1u);
    auto trailing = parse_json_strict(R"({"a":3} trailing)", lax);
    ASSERT_TRUE(trailing);
    EXPECT_EQ((*trailing)["a"], 3);
}

TEST(StrictJson, KeepsSixtyFourBitIntegersExact) {
    // 18446744073709551615 is the largest uint64, and 9007199254740993 is 2^53 + 1, which a double
    // cannot hold exactly.
    auto j = parse_json_strict(R"({"n":18446744073709551615,"m":9007199254740993})");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["n"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ((*j)["m"].get<std::uint64_t>(), 9007199254740993ull);
}

TEST(JsonWriting, PrettyUsesTwoSpacesAndNoFinalNewlineAndSortedKeys) {
    json j = {{"b", 1}, {"a", {1, 2}}};
    // A plain json writes its keys sorted, so "a" comes before "b" whatever the order they were
    // given in.
    EXPECT_EQ(to_pretty(j), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
    ordered_json o = ordered_json::object();
    o["z"] = 1;
    o["a"] = "é";
    // ordered_json keeps insertion order, z before a, and the non-ASCII text is written as is, not
    // escaped.
    EXPECT_EQ(to_pretty(o), "{\n  \"z\": 1,\n  \"a\": \"é\"\n}");
}

}  // namespace
}  // namespace kf

namespace kf {
namespace {

TEST(JsonDepth, TooDeepNestingIsRefusedByEveryReader) {
    // nested(2) is "[[]]"; each level is one bracket pair.
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Exactly kMaxJsonDepth levels are accepted and one more is refused.
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
    EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1)));
    std::string err;
    EXPECT_FALSE(parse_json_strict(nested(kMaxJsonDepth + 1), {}, &err));
    EXPECT_EQ(err, "nested too deeply");
    // A million levels would overflow the stack when the value is copied or freed.
    EXPECT_FALSE(parse_json(nested(1'000'000)));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\"]"));
    // The escaped quote keeps the string open, so the four brackets after it are text and only the
    // outer array counts, fitting a limit of 1.
    EXPECT_TRUE(json_nesting_within(R"(["\"[[[["])", 1));
}

}  // namespace
}  // namespace kf

namespace kf {
namespace {

// Replies and jobs come from outside: whatever their shape, the member readers answer
// "absent" instead of throwing.
TEST(JsonMembers, ReadersTreatEveryOtherShapeAsAbsent) {
    const json obj = json::parse(R"({"s":"text","n":7,"neg":-1,"f":1.5,"nul":null,"o":{"s":"inner"}})");
    struct Case {
        const char* name;
        json value;
        const char* key;
        bool found;
        std::optional<std::string> text;
        std::optional<std::uint64_t> number;
    } cases[] = {
        {"a string", obj, "s", true, "text", std::nullopt},
        {"an unsigned number", obj, "n", true, std::nullopt, 7u},
        {"a negative number", obj, "neg", true, std::nullopt, std::nullopt},
        {"a fraction", obj, "f", true, std::nullopt, std::nullopt},
        {"a null member", obj, "nul", true, std::nullopt, std::nullopt},
        {"a missing member", obj, "x", false, std::nullopt, std::nullopt},
        {"an array", json::array({1, 2}), "s", false, std::nullopt, std::nullopt},
        {"a string value", json("s"), "s", false, std::nullopt, std::nullopt},
        {"null", json(), "s", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // find_member is non-null for any present member, a null-valued one included, and null for
        // non-objects.
        EXPECT_EQ(find_member(c.value, c.key) != nullptr, c.found) << c.name;
        EXPECT_EQ(string_member(c.value, c.key), c.text) << c.name;
        // uint_member gives a value only for a non-negative integer; -1 and 1.5 read as absent.
        EXPECT_EQ(uint_member(c.value, c.key), c.number) << c.name;
        // member_or_null returns the member's value, or JSON null when find_member found nothing.
        EXPECT_EQ(member_or_null(c.value, c.key), c.found ? c.value[c.key] : json()) << c.name;
    }
    // The pointer from find_member can be passed on to read a nested object's members.
    EXPECT_EQ(string_member(*find_member(obj, "o"), "s"), "inner");
}

}  // namespace
}  // namespace kf
