/*
 * Checks the shape of ACTION_CATALOGUE (unique ids, allowed consent and risk values, fixed
 * positions, which rows are file tasks), the exact-match consent lookup, the dispatcher's
 * unknown-id sentence and the routing of "files." ids, and the JSON helpers the actions read their
 * arguments with. Actions run with an empty Services, so any that reached a platform service would
 * find none.
 */
#include "actions/catalogue.h"

#include <set>

#include <gtest/gtest.h>

namespace kf::actions {
namespace {

// Default Services: no opener or other service is set.
platform::Services no_services() { return {}; }

TEST(Catalogue, HasTwentyEightDistinctRowsWithKnownCategories) {
    std::set<std::string_view> ids;
    for (const auto& e : ACTION_CATALOGUE) {
        // set::insert reports false in .second for a repeated id, which flags duplicates.
        EXPECT_TRUE(ids.insert(e.id).second) << e.id;
        EXPECT_TRUE(e.consent == "fix" || e.consent == "tasks" || e.consent == "screen") << e.id;
        EXPECT_TRUE(e.risk == "read" || e.risk == "low" || e.risk == "medium" || e.risk == "high") << e.id;
    }
    EXPECT_EQ(ids.size(), 28u);
    EXPECT_EQ(ACTION_CATALOGUE.front().id, "system.info");
    // Fixed positions: the first row, index 13 (a high-risk row) and the last row.
    EXPECT_EQ(ACTION_CATALOGUE[13].id, "apps.install");
    EXPECT_EQ(ACTION_CATALOGUE[13].risk, "high");
    EXPECT_EQ(ACTION_CATALOGUE.back().id, "screen.screenshot");
}

TEST(Catalogue, FileTaskRowsAreExactlyTheFilesIds) {
    // The catalogue is the one list of the file tasks: each "files." row carries its task and
    // asks the tasks consent; no other row has one.
    int file_rows = 0;
    for (const auto& e : ACTION_CATALOGUE) {
        const bool file_id = e.id.starts_with("files.");
        // in_folder is set exactly on the rows whose id starts with "files.".
        EXPECT_EQ(e.in_folder != nullptr, file_id) << e.id;
        if (!file_id) continue;
        ++file_rows;
        EXPECT_EQ(e.consent, "tasks") << e.id;
        EXPECT_EQ(e.run, &file_task) << e.id;
    }
    EXPECT_EQ(file_rows, 11);
}

TEST(Catalogue, ConsentCategoryLookup) {
    // The lookup is exact: a different case, a trailing space, or an embedded NUL gives nullopt.
    // The NUL case builds "system.info" (11 characters) plus the NUL, so the string has length 12
    // and cannot match.
    struct Case {
        std::string id;
        std::optional<std::string> consent;
    } cases[] = {
        {"printer.restart_spooler", "fix"},
        {"system.info", "fix"},
        {"apps.install", "fix"},
        {"browser.open_url", "tasks"},
        {"files.zip", "tasks"},
        {"files.recycle", "tasks"},
        {"screen.screenshot", "screen"},
        {"Printer.restart_spooler", std::nullopt},
        {"files.ZIP", std::nullopt},
        {"files.bogus", std::nullopt},
        {"system.info ", std::nullopt},
        {std::string("system.info\0", 12), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(action_consent_category(c.id), c.consent) << c.id;
}

TEST(Catalogue, UnknownIdsGetTheUnknownActionSentence) {
    // Ids that only look like catalogue ids ("file.", "FILES.list", "System.info") are still
    // unknown, because neither routing nor lookup ignores case.
    for (std::string id : {"", "a", "files", "file.", "System.info", "disk.cleanup", "screen.grab", "FILES.list"}) {
        auto r = run_action(id, json::object(), {}, no_services());
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error(), "'" + id + "' is not something this computer does.") << id;
    }
    // The sentence quotes the id even when it is empty.
    EXPECT_EQ(unknown_action_sentence(""), "'' is not something this computer does.");
}

TEST(Catalogue, FileIdsGoToTheFileTasks) {
    // Known or not, "files." ids are the file tasks' to answer, never the dispatcher's own
    // unknown-action sentence for ids that are not in the table.
    for (std::string id : {"files.list", "files.recycle", "files.bogus", "files."}) {
        // Both results must agree on success and, on failure, on the sentence.
        auto r = run_action(id, json::object(), {}, no_services());
        auto direct = run_file_action(id, json::object(), {}, no_services());
        ASSERT_EQ(r.ok(), direct.ok()) << id;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), direct.error()) << id;
        }
    }
}

TEST(Catalogue, PackageArgumentMustBeText) {
    // Any JSON shape for the arguments: refused before anything runs (no package manager
    // is on this machine's PATH, so running would have said so instead).
    const json shapes[] = {
        json::object(),
        json{{"package", 5}},
        json{{"package", nullptr}},
        json{{"package", json::array({"Mozilla.Firefox"})}},
        json::array({"package", "Mozilla.Firefox"}),
        json("Mozilla.Firefox"),
        json(nullptr),
        json(42),
    };
    for (const char* id : {"apps.install", "apps.update"})
        for (const auto& args : shapes) {
            auto r = run_action(id, args, {}, no_services());
            ASSERT_FALSE(r.ok()) << id << " " << args.dump();
            EXPECT_EQ(r.error(), "package is missing") << id << " " << args.dump();
        }
}

TEST(Catalogue, TextArgument) {
    // A value counts only when the arguments are an object holding a string under that key; an
    // empty string is still returned.
    EXPECT_EQ(text_argument(json{{"name", "x"}}, "name"), "x");
    EXPECT_EQ(text_argument(json{{"name", ""}}, "name"), "");
    EXPECT_EQ(text_argument(json{{"name", 1}}, "name"), std::nullopt);
    EXPECT_EQ(text_argument(json{{"other", "x"}}, "name"), std::nullopt);
    EXPECT_EQ(text_argument(json::array({"name", "x"}), "name"), std::nullopt);
    EXPECT_EQ(text_argument(json("name"), "name"), std::nullopt);
    EXPECT_EQ(text_argument(json(nullptr), "name"), std::nullopt);
}

TEST(Catalogue, JsonAsList) {
    struct Case {
        json value;
        std::vector<json> expected;
    } cases[] = {
        {json{{"a", 1}}, {json{{"a", 1}}}},
        {json::object(), {json::object()}},
        {json(nullptr), {}},
        {json("text"), {}},
        {json(7), {}},
        {json(true), {}},
        {json::array({1, 2}), {json(1), json(2)}},
        {json::array(), {}},
        {json::array({json::object(), nullptr}), {json::object(), json(nullptr)}},
    };
    for (const auto& c : cases) EXPECT_EQ(json_as_list(c.value), c.expected) << c.value.dump();
}

TEST(Catalogue, JsonStringList) {
    using V = std::vector<std::string>;
    struct Case {
        json value;
        V expected;
    } cases[] = {
        {json(""), V{}},
        {json("a"), V{"a"}},
        {json::array({"x", "", 3, "y"}), V{"x", "y"}},
        {json::array({nullptr, json::array({"z"}), json::object()}), V{}},
        {json(nullptr), V{}},
        {json(5), V{}},
        {json{{"a", "b"}}, V{}},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string_list(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace kf::actions
