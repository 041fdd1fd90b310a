// The activity list in memory and its lines in remote-helper-activity.log.
#include <gtest/gtest.h>

#include <sstream>

#include "common/atomic_file.h"
#include "helper/activity.h"
#include "record_fakes.h"

namespace kf::helper {
namespace {

using coretest::Fakes;
using coretest::TempDir;

// An unreadable file gives no lines, so a missing log compares as empty. getline consumes each
// line feed, so a final newline adds no empty entry.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    auto text = read_file(p);
    if (!text.ok()) return {};
    std::vector<std::string> out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Splits at every tab and keeps empty fields: "a\t" gives "a" and "". When no tab is left, npos -
// start used as a length takes the rest of the line.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

TEST(Activity, KeepsTheLast100InMemoryAndEveryLineInTheFile) {
    TempDir dir;
    Fakes f;
    Helper h(HttpClient({}), "http://127.0.0.1:1", dir.path);
    // A line from an earlier run is placed first. Because the log is appended to and not
    // rewritten, that line stays at index 0 and the 150 new lines follow it.
    ASSERT_TRUE(append_to_file(*activity_log_path(h), "1\tdone\tfrom an earlier run\t\n"));
    for (int i = 0; i < 150; ++i) record_activity(h, f.app, "Entry " + std::to_string(i), "done", "", std::nullopt);
    {
        std::lock_guard lk(h.mu);
        // Memory keeps only the 100 newest entries: of entries 0 to 149, entries 50 to 149 remain.
        ASSERT_EQ(h.log.size(), 100u);
        EXPECT_EQ(h.log.front().what, "Entry 50");
        EXPECT_EQ(h.log.back().what, "Entry 149");
        EXPECT_EQ(h.log.back().at, 1'700'000'000u);  // the runtime's clock
    }
    auto lines = lines_of(*activity_log_path(h));
    ASSERT_EQ(lines.size(), 151u);
    // Each line holds time, status, what and note, separated by tabs; an empty note leaves a
    // trailing tab.
    EXPECT_EQ(lines[1], "1700000000\tdone\tEntry 0\t");
    EXPECT_EQ(lines[150], "1700000000\tdone\tEntry 149\t");
}

TEST(Activity, EachEntryStaysOneLineOfFourFields) {
    TempDir dir;
    Fakes f;
    Helper h(HttpClient({}), "http://127.0.0.1:1", dir.path);
    record_activity(h, f.app, "Tab\there", "failed", "line one\nline two\r\n\x1b[2Jhidden", "how\tto");
    {
        std::lock_guard lk(h.mu);
        // Memory keeps the note and how_to text unchanged; only the file line is flattened.
        EXPECT_EQ(h.log.back().note, "line one\nline two\r\n\x1b[2Jhidden");  // kept as given
        EXPECT_EQ(h.log.back().how_to, "how\tto");
    }
    auto lines = lines_of(*activity_log_path(h));
    ASSERT_EQ(lines.size(), 1u);
    auto parts = fields(lines[0]);
    // There are four fields even though what and how_to contain tabs, because how_to is not
    // written to the line. CR, LF, tab and the escape byte each become one space, so "\r\n\x1b"
    // turns into three spaces.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1], "failed");
    EXPECT_EQ(parts[2], "Tab here");
    EXPECT_EQ(parts[3], "line one line two   [2Jhidden");
}

TEST(Activity, ServiceTextIsCapped) {
    TempDir dir;
    Fakes f;
    Helper h(HttpClient({}), "http://127.0.0.1:1", dir.path);
    record_activity(h, f.app, std::string(5000, 'w'), "done", std::string(20000, 'n'), std::nullopt);
    std::lock_guard lk(h.mu);
    // The caps apply to the stored entry itself, not only to its line in the file.
    EXPECT_EQ(h.log.back().what.size(), kActivityWhatMax);
    EXPECT_EQ(h.log.back().note.size(), kActivityNoteMax);
}

TEST(Activity, MissingFolderLosesTheLineButKeepsTheEntry) {
    TempDir dir;
    Fakes f;
    Helper h(HttpClient({}), "http://127.0.0.1:1", dir.path / "never-created");
    record_activity(h, f.app, "Shared the folder /x", "done", "", std::nullopt);
    // Recording does not create the data folder. The file write fails, yet the entry is still kept
    // in memory.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "never-created"));
    Helper nowhere(HttpClient({}), "http://127.0.0.1:1", std::nullopt);
    record_activity(nowhere, f.app, "x", "done", "", std::nullopt);
    // With no data folder there is no log path at all, and recording must still go through.
    EXPECT_FALSE(activity_log_path(nowhere));
    std::lock_guard lk(h.mu);
    ASSERT_EQ(h.log.size(), 1u);
    // A missing how_to becomes JSON null, while an empty note stays an empty string.
    EXPECT_EQ(activity_entry_to_json(h.log[0]), (json{{"at", 1'700'000'000u},
                                                      {"what", "Shared the folder /x"},
                                                      {"status", "done"},
                                                      {"note", ""},
                                                      {"how_to", nullptr}}));
}

}  // namespace
}  // namespace kf::helper
