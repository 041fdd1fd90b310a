#pragma once
// Tables of file-task cases that hold on every Windows-like file system: the in-memory one
// (fast, with injected failures elsewhere) and the real one reached through handles. Each
// table builds its entries through a TaskDisk, runs the tasks the way a job does, and checks
// the sentences, the data and what the disk holds afterwards. Paths in the tables are
// relative to the shared folder "Data", written with '/' between names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "actions/files/fake_win_fs.h"
#include "actions/files/tasks.h"
#include "common/utf8_path.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kf::file_test {

using kf::json;
using kf::actions::ActionOutput;
using kf::actions::ActionResult;

// The sentence of a task `id` that was expected to refuse (a failed expectation when it did not).
inline std::string refusal_of(const std::string& id, const ActionResult& r) {
    EXPECT_FALSE(r.ok()) << id;
    return r.ok() ? std::string("<ok>") : r.error();
}
// The output of a task `id` that was expected to succeed (a failed expectation when it did not).
inline ActionOutput output_of(const std::string& id, const ActionResult& r) {
    EXPECT_TRUE(r.ok()) << id << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : ActionOutput{};
}

// A shared folder labelled "Data" on some file system, and the tasks run in it.
class TaskDisk {
public:
    virtual ~TaskDisk() = default;
    virtual void add_dir(const std::string& rel) = 0;
    virtual void add_file(const std::string& rel, const std::string& content) = 0;
    virtual bool exists(const std::string& rel) = 0;
    virtual std::string content(const std::string& rel) = 0;
    // Empties the shared folder (it stays shared).
    virtual void clear() = 0;
    // Runs a task; `before`, when given, runs before each of its file-system calls with the
    // call's name ("rename", "copy", "create", "make_folder", ...).
    virtual ActionResult run(const std::string& id, json args,
                             const std::function<void(const std::string& op)>& before = nullptr) = 0;
    // The name an entry made as `name` gets on this file system.
    virtual std::string stored_name(const std::string& name) const { return name; }
    // What this file system says when a creating call finds the name taken.
    virtual std::string name_taken_text() const = 0;

    std::string error_of(const std::string& id, json args) { return refusal_of(id, run(id, std::move(args))); }
    ActionOutput ok_of(const std::string& id, json args) { return output_of(id, run(id, std::move(args))); }
};

// The in-memory Windows-like file system with the shared folder C:\Data.
class FakeTaskDisk : public TaskDisk {
public:
    FakeTaskDisk() {
        fs.add_dir("C:\\Data");
        env.fs = &fs;
    }
    static std::string full(const std::string& rel) {
        std::string out = "C:\\Data";
        if (!rel.empty()) out += "\\" + rel;
        for (auto& c : out)
            if (c == '/') c = '\\';
        return out;
    }
    void add_dir(const std::string& rel) override { fs.add_dir(full(rel)); }
    void add_file(const std::string& rel, const std::string& content) override { fs.add_file(full(rel), content); }
    bool exists(const std::string& rel) override { return fs.exists(full(rel)); }
    std::string content(const std::string& rel) override {
        auto* n = fs.node(full(rel));
        return n ? n->content : std::string("<missing>");
    }
    void clear() override {
        fs.remove("C:\\Data");
        fs.add_dir("C:\\Data");
    }
    ActionResult run(const std::string& id, json args,
                     const std::function<void(const std::string& op)>& before = nullptr) override {
        args["folder"] = key;
        if (before) fs.before = [&](const std::string& op, const std::string&) { before(op); };
        auto r = kf::actions::files::run_file_action_in(env, id, args, folders);
        fs.before = nullptr;
        return r;
    }
    std::string name_taken_text() const override { return kf::testing::FakeWinFs::kExists; }

    kf::testing::FakeWinFs fs;
    kf::actions::files::FileTaskEnv env;
    std::string key = kf::actions::files::folder_key("C:\\Data");
    std::vector<kf::actions::Folder> folders{kf::actions::Folder{key, "C:\\Data", "Data"}};
};

// The computer's own file system: the shared folder "Share" in a fresh temporary folder,
// reached through the system's file-system layer (a hooked wrapper of it when a task is
// run with `before`).
class RealTaskDisk : public TaskDisk {
public:
    explicit RealTaskDisk(std::string name_taken) : name_taken_(std::move(name_taken)) {
        share_ = std::filesystem::canonical(temp_.path) / "Share";
        std::filesystem::create_directories(share_);
        env.fs = kf::actions::files::system_file_system().get();
        env.home = "/nonexistent-home";
        env.trash_dir = kf::path_to_utf8(temp_.path / "Trash");
        const auto shared = kf::path_to_utf8(share_);
        key_ = kf::actions::files::folder_key(shared);
        folders_ = {kf::actions::Folder{key_, shared, "Data"}};
    }
    std::filesystem::path at(const std::string& rel) const {
        return rel.empty() ? share_ : share_ / kf::path_from_utf8(rel);
    }
    std::string stored_name(const std::string& name) const override {
        if (kf::actions::files::native_style() == kf::actions::files::PathStyle::Posix) return name;
        // Windows paths trim a name's trailing dots and spaces when the entry is made.
        return name.substr(0, name.find_last_not_of(". ") + 1);
    }
    void add_dir(const std::string& rel) override { std::filesystem::create_directories(at(rel)); }
    void add_file(const std::string& rel, const std::string& content) override {
        kf::testing::write_bytes(at(rel), content);
    }
    bool exists(const std::string& rel) override {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(at(rel), ec));
    }
    std::string content(const std::string& rel) override {
        return exists(rel) ? kf::testing::read_bytes(at(rel)) : std::string("<missing>");
    }
    void clear() override {
        std::filesystem::remove_all(share_);
        std::filesystem::create_directories(share_);
    }
    ActionResult run(const std::string& id, json args,
                     const std::function<void(const std::string& op)>& before = nullptr) override {
        args["folder"] = key_;
        if (!before) return kf::actions::files::run_file_action_in(env, id, args, folders_);
        kf::testing::HookedFs hooked(*env.fs, [&](const std::string& op, const std::string&) -> kf::Result<void> {
            before(op);
            return {};
        });
        auto hooked_env = env;
        hooked_env.fs = &hooked;
        return kf::actions::files::run_file_action_in(hooked_env, id, args, folders_);
    }
    std::string name_taken_text() const override { return name_taken_; }

    kf::actions::files::FileTaskEnv env;

private:
    kf::testing::TempDir temp_{"kf-file-tables"};
    std::filesystem::path share_;
    std::string name_taken_;
    std::string key_;
    std::vector<kf::actions::Folder> folders_;
};

// ---------- new folder, rename, move ----------

inline void make_folder_table(TaskDisk& d) {
    d.add_dir("Projects/2023");
    d.add_file("notes.txt", "x");
    EXPECT_EQ(d.ok_of("files.make_folder", {{"path", "Projects/2024"}}).message, "Created the folder Projects\\2024.");
    EXPECT_TRUE(d.exists("Projects/2024"));
    EXPECT_EQ(d.error_of("files.make_folder", {{"path", "Nope/2024"}}), "\"Nope\" was not found in Data.");
    EXPECT_EQ(d.error_of("files.make_folder", {{"path", "projects/2023"}}),
              "\"2023\" already exists there; nothing was overwritten.");
    EXPECT_EQ(d.error_of("files.make_folder", {{"path", "notes.txt/x"}}), "\"notes.txt\" is not a folder.");
    EXPECT_EQ(d.error_of("files.make_folder", {{"path", ""}}), "Name the folder to create.");
    EXPECT_EQ(d.error_of("files.make_folder", {{"path", "a/con"}}), "\"a/con\" is not a path this helper may use.");
}

inline void rename_table(TaskDisk& d) {
    d.add_file("report.pdf", "x");
    const std::pair<const char*, const char*> refused[] = {
        {"report.exe", "A file cannot be renamed to a program or shortcut (.exe, .bat, .lnk, ...)."},
        {"run.PS1 ", "That new name is not allowed."},
        {".lnk", "A file cannot be renamed to a program or shortcut (.exe, .bat, .lnk, ...)."},
        {"Report.PDF", "\"Report.PDF\" already exists; nothing was overwritten."},
        {"a/b", "That new name is not allowed."},
    };
    for (auto [name, sentence] : refused)
        EXPECT_EQ(d.error_of("files.rename", {{"path", "report.pdf"}, {"new_name", name}}), sentence) << name;
    EXPECT_EQ(d.error_of("files.rename", {{"path", ""}, {"new_name", "x"}}),
              "The shared folder itself cannot be renamed.");
    auto out = d.ok_of("files.rename", {{"path", "report.pdf"}, {"new_name", "report-2024.pdf"}});
    EXPECT_EQ(out.message, "Renamed report.pdf to report-2024.pdf.");
    EXPECT_EQ(out.data, json::parse(R"({"from":"report.pdf","to":"report-2024.pdf"})"));
    EXPECT_TRUE(d.exists("report-2024.pdf"));
}

inline void move_table(TaskDisk& d) {
    d.add_file("a.txt", "a");
    d.add_dir("Archive");
    d.add_file("Docs/b.txt", "b");
    d.add_dir("Docs/Sub");
    EXPECT_EQ(d.ok_of("files.move", {{"from", "a.txt"}, {"to_dir", "Archive"}}).message, "Moved a.txt into Archive.");
    EXPECT_EQ(d.ok_of("files.move", {{"from", "Docs\\b.txt"}, {"to_dir", ""}}).message, "Moved b.txt into Data.");
    EXPECT_EQ(d.error_of("files.move", {{"from", "b.txt"}, {"to_dir", ""}}),
              "\"b.txt\" already exists there; nothing was overwritten.");
    EXPECT_EQ(d.error_of("files.move", {{"from", "Docs"}, {"to_dir", "Docs/Sub"}}),
              "A folder cannot go inside itself.");
    EXPECT_EQ(d.error_of("files.copy", {{"from", ""}, {"to_dir", "Archive"}}),
              "The shared folder itself cannot be moved or copied.");
}

// ---------- sorting ----------

// `listing_order`: whether the file system lists in the order entries were made (the
// in-memory one does); otherwise the plan is compared whatever its order.
inline void sort_by_type_table(TaskDisk& d, bool listing_order) {
    const std::pair<const char*, const char*> cases[] = {{"Report.PDF", "PDFs"},
                                                         {"photo.JPG", "Images"},
                                                         {"scan.heic", "Images"},
                                                         {"backup.tar.gz", "Archives"},
                                                         {"README", "Other"},
                                                         {"song.flac", "Music"},
                                                         {"budget.numbers", "Spreadsheets"},
                                                         {"trailing.", "Other"}};
    d.add_dir("In");
    for (auto [name, into] : cases) d.add_file(std::string("In/") + name, "x");
    for (const char* name : {".gitignore", "Thumbs.db", "DESKTOP.INI", "server.pem", "deploy.key"})
        d.add_file(std::string("In/") + name, "x");
    d.add_dir("In/Sub");
    auto out = d.ok_of("files.sort_preview", {{"path", "In"}, {"rule", "by_type"}});
    ASSERT_EQ(out.data["plan"].size(), std::size(cases));
    if (listing_order) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(out.data["plan"][i]["file"], std::string("In\\") + cases[i].first);
            EXPECT_EQ(out.data["plan"][i]["into"], cases[i].second);
        }
    } else {
        std::map<std::string, std::string> expected, planned;
        for (auto [name, into] : cases) expected["In\\" + d.stored_name(name)] = into;
        for (const auto& m : out.data["plan"]) planned[m["file"]] = m["into"];
        EXPECT_EQ(planned, expected);
    }
    EXPECT_EQ(out.message,
              "Sorting would move 8 files into 6 folders (0 skipped: name already taken). Nothing was changed.");
    EXPECT_TRUE(d.exists("In/Report.PDF"));  // a preview changes nothing
}

// ---------- zip and recycle ----------

// The item lists both tasks refuse; `zip_made_here` is false where the archive is made by
// another program (PowerShell on Windows) and only the refusals are this code's to check.
inline void item_list_table(TaskDisk& d, bool zip_made_here) {
    json hundred = json::array();
    for (int i = 0; i < 100; ++i) {
        d.add_file("i" + std::to_string(i), "x");
        hundred.push_back("i" + std::to_string(i));
    }
    json many = hundred;
    many.push_back("i0");
    for (json args : {json::object(), json{{"paths", "a.txt"}}, json{{"paths", json::array()}}, json{{"paths", {1, 2}}},
                      json{{"paths", many}}}) {
        EXPECT_EQ(d.error_of("files.zip", args), "Name 1 to 100 things to zip.");
        EXPECT_EQ(d.error_of("files.recycle", args), "Name 1 to 100 things to move to the Recycle Bin.");
    }
    if (zip_made_here) {
        auto out = d.ok_of("files.zip", {{"paths", hundred}, {"zip_name", "all"}});
        EXPECT_EQ(out.data["zip"], "all.zip");
    }
    EXPECT_EQ(d.error_of("files.zip", {{"paths", {"i1", ""}}}), "Name files or folders inside the shared folder.");
    EXPECT_EQ(d.error_of("files.recycle", {{"paths", {"i1", "/"}}}), "The shared folder itself cannot be deleted.");
}

// ---------- races ----------

struct RaceCase {
    const char* id;
    json args;
    const char* op;     // the operation just before which the name is taken
    const char* taken;  // the entry another program creates
};

// Another program takes the name a task is about to create: the task fails with the file
// system's own refusal and neither its entry nor the other program's is overwritten.
// `zip_made_here` as in item_list_table.
inline void race_never_overwrites_table(TaskDisk& d, bool zip_made_here) {
    std::vector<RaceCase> cases = {
        {"files.make_folder", {{"path", "New"}}, "make_folder", "New"},
        {"files.rename", {{"path", "a.txt"}, {"new_name", "b.txt"}}, "rename", "b.txt"},
        {"files.move", {{"from", "a.txt"}, {"to_dir", "To"}}, "rename", "To/a.txt"},
        {"files.copy", {{"from", "a.txt"}, {"to_dir", "To"}}, "copy", "To/a.txt"},
    };
    if (zip_made_here) cases.push_back({"files.zip", {{"paths", {"a.txt"}}, {"zip_name", "z"}}, "create", "z.zip"});
    for (const auto& c : cases) {
        d.clear();
        d.add_file("a.txt", "mine");
        d.add_dir("To");
        const std::string op = c.op, taken = c.taken;
        auto r = d.run(c.id, c.args, [&](const std::string& o) {
            if (o == op && !d.exists(taken)) d.add_file(taken, "theirs");
        });
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_NE(r.error().find(d.name_taken_text()), std::string::npos) << c.id << ": " << r.error();
        EXPECT_EQ(d.content(taken), "theirs") << c.id;
        EXPECT_EQ(d.content("a.txt"), "mine") << c.id;
    }
}

// ---------- duplicates ----------

inline void duplicates_around_the_first_block_table(TaskDisk& d) {
    // Pairs of one length: equal, or differing in one byte at `at`. Lengths and places sit
    // on both sides of the first block (4 KiB) and of the read piece (64 KiB).
    struct Case {
        std::size_t length;
        std::optional<std::size_t> differ_at;
    };
    const Case cases[] = {
        {4095, std::nullopt}, {4096, std::nullopt}, {4096, 4095},          {4097, std::nullopt}, {4097, 4096},
        {10000, 9000},        {65536, 65535},       {65537, std::nullopt}, {65537, 65536},       {70000, 3}};
    std::vector<std::size_t> equal_lengths;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Lengths repeat in the table, so each case gets its own length by a small offset.
        const auto length = cases[i].length + i * 100000;
        std::string a(length, 'k'), b = a;
        if (cases[i].differ_at) b[*cases[i].differ_at] = 'z';
        else equal_lengths.push_back(length);
        d.add_file("p" + std::to_string(i) + "a", a);
        d.add_file("p" + std::to_string(i) + "b", b);
    }
    auto out = d.ok_of("files.find_duplicates", {});
    std::set<std::size_t> found;
    for (const auto& g : out.data["groups"]) {
        EXPECT_EQ(g["files"].size(), 2u);
        found.insert(g["size"].get<std::size_t>());
    }
    EXPECT_EQ(found, std::set<std::size_t>(equal_lengths.begin(), equal_lengths.end()));
}

}  // namespace kf::file_test
