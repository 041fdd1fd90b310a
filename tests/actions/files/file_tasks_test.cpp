// The file tasks against an in-memory Windows-like file system.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "actions/files/fake_win_fs.h"
#include "actions/files/task_tables.h"
#include "actions/files/tasks.h"

using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;
using kf::testing::FakeWinFs;
using namespace kf::file_test;

namespace {

class FileTasks : public ::testing::Test {
protected:
    FileTasks() {
        fs.add_dir("C:\\Data");
        fs.add_dir("C:\\Windows\\System32");
        fs.add_dir("C:\\Other");
        env.fs = &fs;
        folders.push_back(Folder{key, "C:\\Data", "Data"});
    }
    ActionResult run(const std::string& id, json args) {
        if (!args.contains("folder")) args["folder"] = key;
        return run_file_action_in(env, id, args, folders);
    }
    std::string error_of(const std::string& id, json args) { return refusal_of(id, run(id, std::move(args))); }
    ActionOutput ok_of(const std::string& id, json args) { return output_of(id, run(id, std::move(args))); }
    FakeWinFs fs;
    FileTaskEnv env;
    std::string key = folder_key("C:\\Data");
    std::vector<Folder> folders;
};

// ---------- the frame ----------

TEST_F(FileTasks, PreambleSentences) {
    EXPECT_EQ(run_file_action_in(env, "files.list", json::object(), folders).error(), "No folder was named.");
    EXPECT_EQ(run_file_action_in(env, "files.list", json{{"folder", 7}}, folders).error(), "No folder was named.");
    EXPECT_EQ(run_file_action_in(env, "files.nope", json::object(), folders).error(), "No folder was named.");
    EXPECT_EQ(error_of("files.list", {{"folder", "f0000000000"}}),
              "That folder is not shared on this computer (any more).");

    folders[0].path = "C:\\Windows";
    EXPECT_EQ(error_of("files.list", {}), "That folder cannot be shared.");
    folders[0].path = "C:\\Other";  // edited: no longer hashes to its key
    EXPECT_EQ(error_of("files.list", {}), "That folder is not shared on this computer (any more).");

    folders[0] = Folder{folder_key("C:\\Gone"), "C:\\Gone", "Gone"};
    EXPECT_EQ(run_file_action_in(env, "files.list", {{"folder", folder_key("C:\\Gone")}}, folders).error(),
              "The shared folder C:\\Gone cannot be found.");

    fs.add_junction("C:\\Moved", "C:\\Windows");
    folders[0] = Folder{folder_key("C:\\Moved"), "C:\\Moved", "Moved"};
    EXPECT_EQ(run_file_action_in(env, "files.list", {{"folder", folder_key("C:\\Moved")}}, folders).error(),
              "That folder leads somewhere that cannot be shared.");
}

TEST_F(FileTasks, UnknownIdAfterFolderChecks) {
    EXPECT_EQ(error_of("files.explode", {}), "'files.explode' is not something this computer does.");
}

TEST_F(FileTasks, ResolveRefusesEscapesAndAliases) {
    fs.add_junction("C:\\Data\\Out", "C:\\Other");
    fs.add_file("C:\\Data\\.git-credentials", "secret");
    fs.set_short_name("C:\\Data\\.git-credentials", "GIT-CR~1");
    fs.add_file_link("C:\\Data\\innocent.txt", "C:\\Data\\.git-credentials");
    fs.add_junction("C:\\Data\\Self", "C:\\Data");
    SharedRoot shared{"\\\\?\\C:\\Data", "Data", &fs};
    EXPECT_EQ(resolve_in_folder(shared, "Out").error(), "That path leads outside the shared folder.");
    EXPECT_EQ(resolve_in_folder(shared, "missing.txt").error(), "\"missing.txt\" was not found in Data.");
    for (const char* p : {"", "SELF", "self\\"}) {
        auto r = resolve_in_folder(shared, p);
        ASSERT_TRUE(r.ok()) << p << ": " << r.error();
        EXPECT_EQ(*r, "\\\\?\\C:\\Data") << p;
    }
    EXPECT_EQ(resolve_in_folder(shared, "GIT-CR~1").error(), "\"GIT-CR~1\" is not a path this helper may use.");
    EXPECT_EQ(resolve_in_folder(shared, "innocent.txt").error(), "\"innocent.txt\" is not a path this helper may use.");
    // Destructive tasks refuse the shared folder reached through a link to itself.
    EXPECT_EQ(error_of("files.recycle", {{"paths", {"Self"}}}), "The shared folder itself cannot be deleted.");
    EXPECT_EQ(error_of("files.rename", {{"path", "Self"}, {"new_name", "x"}}),
              "The shared folder itself cannot be renamed.");
    EXPECT_EQ(error_of("files.move", {{"from", "Self"}, {"to_dir", ""}}),
              "The shared folder itself cannot be moved or copied.");
    EXPECT_EQ(error_of("files.rename", {{"path", "GIT-CR~1"}, {"new_name", "plain.txt"}}),
              "\"GIT-CR~1\" is not a path this helper may use.");
    EXPECT_TRUE(fs.exists("C:\\Data\\.git-credentials"));
}

// ---------- listing ----------

TEST_F(FileTasks, ListItemsAndMessages) {
    fs.add_dir("C:\\Data\\.ssh");
    fs.add_dir("C:\\Data\\AppData");
    fs.add_file("C:\\Data\\report.pdf", "12345", 1700000123);
    auto out = ok_of("files.list", {});
    EXPECT_EQ(out.message, "Data has 1 item.");
    EXPECT_EQ(out.data, json::parse(R"({"items":[{"name":"report.pdf","folder":false,"size":5,
        "modified":1700000123,"link":false}]})"));
    EXPECT_TRUE(out.details.empty());
    EXPECT_TRUE(out.ok);

    fs.add_dir("C:\\Data\\Reports");
    fs.add_junction("C:\\Data\\Reports\\J", "C:\\Other");
    out = ok_of("files.list", {{"path", "Reports"}});
    EXPECT_EQ(out.message, "Reports has 1 item.");
    EXPECT_EQ(out.data["items"][0],
              json::parse(R"({"name":"J","folder":false,"size":0,"modified":1700000000,"link":true})"));
    fs.add_dir("C:\\Data\\Empty");
    EXPECT_EQ(ok_of("files.list", {{"path", "Empty"}}).message, "Empty has 0 items.");
    EXPECT_EQ(error_of("files.list", {{"path", "report.pdf"}}), "The directory name is invalid.");
}

TEST_F(FileTasks, ListExaminesFirst500Delivered) {
    fs.add_dir("C:\\Data\\Big");
    fs.add_file("C:\\Data\\Big\\lost")->undelivered = true;
    fs.add_file("C:\\Data\\Big\\unreadable")->attrs_fail = true;
    for (int i = 0; i < 700; ++i) fs.add_file("C:\\Data\\Big\\f" + std::to_string(i));
    auto out = ok_of("files.list", {{"path", "Big"}});
    // 500 delivered: the unreadable one is examined (and left out), the undelivered one is not counted.
    EXPECT_EQ(out.message, "Big has 499 items.");
    EXPECT_EQ(out.data["items"].back()["name"], "f498");
}

// ---------- walk and search ----------

TEST_F(FileTasks, WalkDepthAndEntryCap) {
    std::string p = "C:\\Data";
    for (int i = 1; i <= 10; ++i) fs.add_dir(p += "\\d" + std::to_string(i));
    auto data = fs.open_root("\\\\?\\C:\\Data");
    ASSERT_TRUE(data.ok()) << data.error();
    std::vector<std::string> seen;
    walk_folder(fs, *data, {}, 1000,
                [&](const RelPath&, const std::string& name, const EntryAttrs&) { seen.push_back(name); });
    EXPECT_EQ(seen.size(), 7u);  // d1 (depth 0) ... d7 (listed at depth 6, not entered)
    EXPECT_EQ(seen.back(), "d7");

    fs.add_dir("C:\\Data\\Wide");
    for (int i = 0; i < 25000; ++i) fs.add_file("C:\\Data\\Wide\\w" + std::to_string(i));
    std::size_t visited = 0;
    auto wide = fs.open_root("\\\\?\\C:\\Data\\Wide");
    ASSERT_TRUE(wide.ok()) << wide.error();
    walk_folder(fs, *wide, {"Wide"}, 20000, [&](auto&, auto&, auto&) { ++visited; });
    EXPECT_EQ(visited, 20000u);
}

TEST_F(FileTasks, SearchFindsRelativeToRoot) {
    fs.add_dir("C:\\Data\\Sub\\Invoices");
    fs.add_file("C:\\Data\\Sub\\invoice.pdf", "x");
    fs.add_file("C:\\Data\\Sub\\id_rsa.pub", "k");
    fs.add_dir("C:\\Other\\inv-outside");
    fs.add_junction("C:\\Data\\Sub\\Link", "C:\\Other");
    auto out = ok_of("files.search", {{"path", "Sub"}, {"query", "INV"}});
    EXPECT_EQ(out.message, "Found 2 matches for \"INV\".");
    std::set<std::string> paths;
    for (auto& m : out.data["matches"]) paths.insert(m["path"]);
    EXPECT_EQ(paths, (std::set<std::string>{"Sub\\Invoices", "Sub\\invoice.pdf"}));
    EXPECT_EQ(ok_of("files.search", {{"query", "invoice.pdf"}}).message, "Found 1 match for \"invoice.pdf\".");
    EXPECT_EQ(ok_of("files.search", {{"query", "id_rsa"}}).message, "Found 0 matches for \"id_rsa\".");

    fs.add_dir("C:\\Data\\Many");
    for (int i = 0; i < 300; ++i) fs.add_file("C:\\Data\\Many\\m" + std::to_string(i));
    out = ok_of("files.search", {{"path", "Many"}});
    EXPECT_EQ(out.data["matches"].size(), 200u);
    EXPECT_EQ(out.data["matches"][0]["path"], "Many\\m0");
}

// ---------- duplicates ----------

TEST_F(FileTasks, DuplicatesExample) {
    fs.add_file("C:\\Data\\a.txt", "0123456789");
    fs.add_file("C:\\Data\\b.txt", "0123456789");
    fs.add_file("C:\\Data\\c.txt", "abcdefghij");
    fs.add_file("C:\\Data\\e1", "");
    fs.add_file("C:\\Data\\e2", "");
    fs.add_file("C:\\Data\\huge1")->fake_size = 2147483648ULL;
    fs.add_file("C:\\Data\\huge2")->fake_size = 2147483648ULL;
    auto out = ok_of("files.find_duplicates", {});
    EXPECT_EQ(out.message, "Found 1 set of duplicate files using 10 bytes extra. Nothing was changed.");
    EXPECT_EQ(out.data, json::parse(R"({"groups":[{"size":10,"files":["a.txt","b.txt"]}],"wasted_bytes":10})"));
}

TEST_F(FileTasks, DuplicateSetsStableOrder) {
    const std::string k1(1000, 'a'), k2(2000, 'b'), k3(3000, 'c');
    fs.add_file("C:\\Data\\x1", k1);
    fs.add_file("C:\\Data\\y1", k2);
    fs.add_file("C:\\Data\\x2", k1);
    fs.add_file("C:\\Data\\y2", k2);
    fs.add_file("C:\\Data\\x3", k1);
    fs.add_file("C:\\Data\\z1", k3);
    fs.add_file("C:\\Data\\z2", k3);
    auto out = ok_of("files.find_duplicates", {});
    ASSERT_EQ(out.data["groups"].size(), 3u);
    EXPECT_EQ(out.data["groups"][0]["size"], 3000);
    EXPECT_EQ(out.data["groups"][1]["size"], 1000);  // met first by the walk
    EXPECT_EQ(out.data["groups"][2]["size"], 2000);
    EXPECT_EQ(out.data["wasted_bytes"], 7000);
    EXPECT_EQ(out.message, "Found 3 sets of duplicate files using 6.8 KB extra. Nothing was changed.");
}

TEST_F(FileTasks, DuplicatesNeverFromFailedReads) {
    // Same length, unreadable from the start: equal empty digests must not make them copies.
    fs.add_file("C:\\Data\\mail1.db", std::string(100, 'a'))->read_fails_at = 0;
    fs.add_file("C:\\Data\\mail2.db", std::string(100, 'b'))->read_fails_at = 0;
    // Big files that differ after the first block, and one that fails half-way.
    std::string big(200000, 'q');
    std::string other = big;
    other[150000] = 'z';
    fs.add_file("C:\\Data\\big1", big);
    fs.add_file("C:\\Data\\big2", other);
    fs.add_file("C:\\Data\\big3", big);
    fs.add_file("C:\\Data\\big4", big)->read_fails_at = 100000;
    auto out = ok_of("files.find_duplicates", {});
    EXPECT_EQ(out.data, json::parse(R"({"groups":[{"size":200000,"files":["big1","big3"]}],"wasted_bytes":200000})"));
}

TEST_F(FileTasks, DuplicatesAroundTheFirstBlock) {
    FakeTaskDisk disk;
    duplicates_around_the_first_block_table(disk);
}

TEST_F(FileTasks, DuplicatesOpenAtMost3000Files) {
    fs.add_dir("C:\\Data\\D");
    for (int i = 0; i < 3100; ++i) fs.add_file("C:\\Data\\D\\f" + std::to_string(i), "same");
    std::set<std::string> opened;
    fs.before = [&](const std::string& op, const std::string& path) {
        if (op == "open_read") opened.insert(path);
    };
    auto out = ok_of("files.find_duplicates", {});
    EXPECT_EQ(opened.size(), 3000u);
    EXPECT_EQ(out.data["groups"][0]["files"].size(), 3000u);
    EXPECT_EQ(out.data["wasted_bytes"], 2999 * 4);
}

// ---------- sorting ----------

TEST_F(FileTasks, SortByTypeTable) {
    FakeTaskDisk disk;
    sort_by_type_table(disk, true);
}

TEST_F(FileTasks, SortRefusals) {
    std::vector<std::string> ops;
    fs.add_file("C:\\Data\\a.pdf", "x");
    fs.before = [&](const std::string& op, const std::string&) { ops.push_back(op); };
    for (json args :
         {json{{"rule", "by_pattern"}, {"into", "X"}}, json{{"rule", "by_pattern"}, {"pattern", ""}, {"into", "X"}},
          json{{"rule", "by_pattern"}, {"pattern", "*"}, {"into", "a/b"}},
          json{{"rule", "by_pattern"}, {"pattern", "*"}, {"into", "con"}},
          json{{"rule", "by_pattern"}, {"pattern", "*"}, {"into", "AppData"}}})
        EXPECT_EQ(error_of("files.sort", args), "Sorting by pattern needs a pattern and a folder name.");
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "list"), 0);
    EXPECT_EQ(error_of("files.sort", {{"rule", "by_size"}}), "Unknown sorting rule.");
    EXPECT_EQ(error_of("files.sort_preview", {}), "Unknown sorting rule.");
    EXPECT_EQ(error_of("files.sort", {{"path", "a.pdf"}, {"rule", "by_type"}}), "That is not a folder.");
    fs.add_dir("C:\\Data\\E\\sub");
    fs.add_file("C:\\Data\\E\\.hidden", "x");
    EXPECT_EQ(ok_of("files.sort_preview", {{"path", "E"}, {"rule", "nonsense"}}).message,
              "Sorting would move 0 files into 0 folders (0 skipped: name already taken). Nothing was changed.");
}

TEST_F(FileTasks, SortByPatternAndSkipped) {
    fs.add_file("C:\\Data\\Invoice-2024a.PDF", "x");
    fs.add_file("C:\\Data\\invoice2024.pdf", "x");
    fs.add_file("C:\\Data\\invoice-2024ab.pdf", "x");
    fs.add_file("C:\\Data\\Invoices\\Invoice-2024a.pdf", "old");
    auto out = ok_of("files.sort", {{"rule", "by_pattern"}, {"pattern", "inv*2024?.pdf"}, {"into", "Invoices"}});
    EXPECT_EQ(out.message, "Moved 0 files into folders. 0 could not be moved; 1 were skipped (name already taken).");
    EXPECT_EQ(out.data["skipped"], json::array({"Invoice-2024a.PDF"}));
    EXPECT_EQ(fs.node("C:\\Data\\Invoices\\Invoice-2024a.pdf")->content, "old");
}

TEST_F(FileTasks, SortCapsAndFailures) {
    fs.add_dir("C:\\Data\\Lots");
    for (int i = 0; i < 2500; ++i) fs.add_file("C:\\Data\\Lots\\f" + std::to_string(i) + ".pdf");
    auto out = ok_of("files.sort_preview", {{"path", "Lots"}, {"rule", "by_type"}});
    EXPECT_EQ(out.data["plan"].size(), 300u);
    EXPECT_EQ(out.message,
              "Sorting would move 2000 files into 1 folders (0 skipped: name already taken). Nothing was changed.");

    fs.add_dir("C:\\Data\\S");
    fs.add_file("C:\\Data\\S\\a.pdf", "a");
    fs.add_file("C:\\Data\\S\\b.pdf", "b")->rename_fails = true;
    fs.add_file("C:\\Data\\S\\c.mp3", "c");
    fs.add_file("C:\\Data\\S\\d.jpg", "d");
    fs.add_junction("C:\\Data\\S\\Music", "C:\\Other");  // a link out must never receive files
    // A file takes d.jpg's destination between the plan and the move.
    fs.before = [&](const std::string& op, const std::string& path) {
        if (op == "make_folder" && path.find("Images") != std::string::npos)
            fs.add_file("C:\\Data\\S\\Images\\d.jpg", "theirs");
    };
    out = ok_of("files.sort", {{"path", "S"}, {"rule", "by_type"}});
    EXPECT_EQ(out.message, "Moved 1 file into folders. 3 could not be moved; 0 were skipped (name already taken).");
    EXPECT_EQ(out.data["failed"], json::array({"S\\b.pdf", "S\\c.mp3", "S\\d.jpg"}));
    EXPECT_TRUE(fs.exists("C:\\Data\\S\\PDFs\\a.pdf"));
    EXPECT_TRUE(fs.exists("C:\\Data\\S\\c.mp3"));
    EXPECT_EQ(fs.node("C:\\Other")->children.size(), 0u);
    EXPECT_EQ(fs.node("C:\\Data\\S\\Images\\d.jpg")->content, "theirs");
    // A second run finds only what failed.
    fs.before = nullptr;
    fs.node("C:\\Data\\S\\b.pdf")->rename_fails = false;
    out = ok_of("files.sort", {{"path", "S"}, {"rule", "by_type"}});
    EXPECT_EQ(out.message, "Moved 1 file into folders. 1 could not be moved; 1 were skipped (name already taken).");
}

// ---------- new folder, rename, move, copy ----------

TEST_F(FileTasks, MakeFolderTable) {
    FakeTaskDisk disk;
    make_folder_table(disk);
}

TEST_F(FileTasks, RenameTable) {
    FakeTaskDisk disk;
    rename_table(disk);
}

TEST_F(FileTasks, MoveTable) {
    FakeTaskDisk disk;
    move_table(disk);
}

TEST_F(FileTasks, CopyLeavesOutSecretsAndLinks) {
    fs.add_file("C:\\Data\\P\\keep.txt", "k");
    fs.add_file("C:\\Data\\P\\.ssh\\id_ed25519", "s");
    fs.add_file("C:\\Data\\P\\.env", "e");
    fs.add_junction("C:\\Data\\P\\J", "C:\\Other");
    fs.add_file("C:\\Data\\P\\deep\\x.txt", "x");
    fs.add_dir("C:\\Data\\Backup");
    auto out = ok_of("files.copy", {{"from", "P"}, {"to_dir", "Backup"}});
    EXPECT_EQ(out.message, "Copied P into Backup.");
    EXPECT_EQ(out.data, json::parse(R"({"from":"P","to":"Backup\\P"})"));
    std::set<std::string> names;
    for (auto& c : fs.node("C:\\Data\\Backup\\P")->children) names.insert(c->name);
    EXPECT_EQ(names, (std::set<std::string>{"keep.txt", "deep"}));
    EXPECT_EQ(fs.node("C:\\Data\\Backup\\P\\deep\\x.txt")->content, "x");
}

TEST_F(FileTasks, CopyLimitsLeaveNoTrace) {
    fs.add_dir("C:\\Data\\Many");
    for (int i = 0; i < 5001; ++i) fs.add_file("C:\\Data\\Many\\f" + std::to_string(i), "1");
    fs.add_file("C:\\Data\\big.iso")->fake_size = 3ULL << 30;
    fs.add_dir("C:\\Data\\To");
    const std::string too_much = "That is too much to copy at once (over 5,000 files or 2 GB).";
    EXPECT_EQ(error_of("files.copy", {{"from", "Many"}, {"to_dir", "To"}}), too_much);
    EXPECT_EQ(error_of("files.copy", {{"from", "big.iso"}, {"to_dir", "To"}}), too_much);
    EXPECT_TRUE(fs.node("C:\\Data\\To")->children.empty());

    // Deep chains and wide trees of empty folders are bounded too.
    std::string p = "C:\\Data\\Deep";
    for (int i = 0; i < 80; ++i) fs.add_dir(p += "\\d");
    EXPECT_EQ(error_of("files.copy", {{"from", "Deep"}, {"to_dir", "To"}}), too_much);
    fs.add_dir("C:\\Data\\Wide");
    for (int i = 0; i < 5001; ++i) fs.add_dir("C:\\Data\\Wide\\d" + std::to_string(i));
    EXPECT_EQ(error_of("files.copy", {{"from", "Wide"}, {"to_dir", "To"}}), too_much);
    EXPECT_TRUE(fs.node("C:\\Data\\To")->children.empty());
}

TEST_F(FileTasks, CopyRollbackRemovesOnlyItsOwn) {
    fs.add_file("C:\\Data\\P\\a.txt", "a");
    fs.add_file("C:\\Data\\P\\b.txt", "b")->copy_fails = true;
    fs.add_dir("C:\\Data\\To");
    EXPECT_EQ(error_of("files.copy", {{"from", "P"}, {"to_dir", "To"}}), FakeWinFs::kInUse);
    EXPECT_FALSE(fs.exists("C:\\Data\\To\\P"));

    // Another program makes the destination folder just before we do: its folder and its
    // content stay untouched.
    fs.node("C:\\Data\\P\\b.txt")->copy_fails = false;
    fs.before = [&](const std::string& op, const std::string& path) {
        if (op == "make_folder" && path == "\\\\?\\C:\\Data\\To\\P") fs.add_file("C:\\Data\\To\\P\\theirs.txt", "t");
    };
    EXPECT_EQ(error_of("files.copy", {{"from", "P"}, {"to_dir", "To"}}), FakeWinFs::kExists);
    EXPECT_EQ(fs.node("C:\\Data\\To\\P\\theirs.txt")->content, "t");
}

TEST_F(FileTasks, RaceNeverOverwrites) {
    // A Windows build makes the zip with PowerShell, outside this file system.
    FakeTaskDisk disk;
    race_never_overwrites_table(disk, native_style() == PathStyle::Posix);
}

// A folder that another program swaps for a junction out of the share right before any one
// call of a task: the task may fail, but it never reaches into the other folder.
TEST_F(FileTasks, AJunctionSwappedInBeforeAnyCallLeadsNowhere) {
    const std::pair<const char*, json> cases[] = {
        {"files.move", {{"from", "d\\f.txt"}, {"to_dir", ""}}},
        {"files.move", {{"from", "mine.txt"}, {"to_dir", "d"}}},
        {"files.rename", {{"path", "d\\f.txt"}, {"new_name", "g.txt"}}},
        {"files.make_folder", {{"path", "d\\New"}}},
        {"files.copy", {{"from", "d"}, {"to_dir", "To"}}},
        {"files.copy", {{"from", "mine.txt"}, {"to_dir", "d"}}},
        {"files.zip", {{"paths", {"d"}}, {"zip_name", "z"}}},
        {"files.zip", {{"paths", {"mine.txt"}}, {"to_dir", "d"}, {"zip_name", "z"}}},
        {"files.sort", {{"path", "d"}, {"rule", "by_type"}}},
        {"files.list", {{"path", "d"}}},
        {"files.find_duplicates", {{"path", "d"}}},
    };
    for (const auto& [id, args] : cases) {
        // A Windows build hands the zip's paths to PowerShell, which reads the real disk and
        // not this file system: ZipRecycleDisk swaps the folder on the real disk instead.
        if (id == std::string("files.zip") && native_style() == PathStyle::Windows) continue;
        int calls = 0;
        {
            FakeWinFs f;
            f.add_file("C:\\Data\\d\\f.txt", "inside");
            f.add_file("C:\\Data\\d\\f2.txt", "inside");
            f.add_file("C:\\Data\\mine.txt", "mine");
            f.add_dir("C:\\Data\\To");
            f.before = [&](const std::string&, const std::string&) { ++calls; };
            FileTaskEnv e;
            e.fs = &f;
            json a = args;
            a["folder"] = key;
            ASSERT_TRUE(run_file_action_in(e, id, a, folders).ok()) << id;
        }
        for (int k = 0; k < calls; ++k) {
            FakeWinFs f;
            f.add_file("C:\\Data\\d\\f.txt", "inside");
            f.add_file("C:\\Data\\d\\f2.txt", "inside");
            f.add_file("C:\\Data\\mine.txt", "mine");
            f.add_dir("C:\\Data\\To");
            f.add_file("C:\\Other\\f.txt", "OUTSIDE");
            f.add_file("C:\\Other\\f2.txt", "OUTSIDE");
            f.add_file("C:\\Other\\outside-only.txt", "OUTSIDE");
            int seen = 0;
            f.before = [&](const std::string&, const std::string&) {
                if (seen++ != k) return;
                f.node("C:\\Data\\d")->name = "d-moved";  // renamed by the other program...
                auto* data = f.node("C:\\Data");
                data->index.erase("d");
                data->index["d-moved"] = f.node("C:\\Data\\d-moved");
                f.add_junction("C:\\Data\\d", "C:\\Other");  // ...and a junction out put in its place
            };
            FileTaskEnv e;
            e.fs = &f;
            json a = args;
            a["folder"] = key;
            auto r = run_file_action_in(e, id, a, folders);
            auto* other = f.node("C:\\Other");
            std::set<std::string> names;
            for (auto& c : other->children) names.insert(c->name);
            EXPECT_EQ(names, (std::set<std::string>{"f.txt", "f2.txt", "outside-only.txt"}))
                << id << " swapped before call " << k;
            EXPECT_EQ(other->children[0]->content, "OUTSIDE") << id << " swapped before call " << k;
            const auto answer = r.ok() ? r.value().data.dump() : r.error();
            EXPECT_EQ(answer.find("outside-only"), std::string::npos) << id << " swapped before call " << k;
            // Nothing of the other folder went into an archive either (entry names are stored plainly).
            if (auto* zip = f.node("C:\\Data\\z.zip")) {
                EXPECT_EQ(zip->content.find("outside-only"), std::string::npos) << id << " swapped before call " << k;
            }
        }
    }
}

// ---------- zip and recycle ----------

TEST_F(FileTasks, ItemListTable) {
    // A Windows build makes the zip with PowerShell from the real disk, outside this file system.
    FakeTaskDisk disk;
    item_list_table(disk, native_style() == PathStyle::Posix);
}

// The archive's name as the job's zip_name makes it: read from the sentence that refuses it
// when that name is taken, which comes before any archive is made, so it holds wherever the
// archive itself is made.
const std::pair<const char*, const char*> kZipNameCases[] = {
    {"Q3", "Q3.zip"}, {"Q3.ZIP", "Q3.ZIP"}, {"Q3.zip.txt", "Q3.zip.txt.zip"}, {"", ".zip"}, {"zip", "zip.zip"}};

TEST_F(FileTasks, ZipNamesAreCheckedBeforeAnythingIsMade) {
    fs.add_file("C:\\Data\\notes.txt", "n");
    for (auto [name, made] : kZipNameCases) {
        fs.add_file(std::string("C:\\Data\\") + made, "theirs");
        EXPECT_EQ(error_of("files.zip", {{"paths", {"notes.txt"}}, {"zip_name", name}}),
                  "\"" + std::string(made) + "\" already exists there; nothing was overwritten.")
            << name;
        EXPECT_EQ(fs.node(std::string("C:\\Data\\") + made)->content, "theirs") << name;
        fs.remove(std::string("C:\\Data\\") + made);
    }
    EXPECT_EQ(error_of("files.zip", {{"paths", {"notes.txt"}}, {"zip_name", "a:b"}}),
              "\"a:b.zip\" is not a name this helper may use.");
}

TEST_F(FileTasks, ZipNames) {
    if (native_style() == PathStyle::Windows)
        GTEST_SKIP() << "a Windows build makes the archive with PowerShell from the real disk, which cannot see "
                        "this in-memory file system; the names are checked by ZipNamesAreCheckedBeforeAnythingIsMade "
                        "and an archive is made by WinDiskTables.ZipAndRecycleThroughPowerShell on a real Windows "
                        "machine";
    fs.add_file("C:\\Data\\notes.txt", "n");
    for (auto [name, made] : kZipNameCases) {
        auto out = ok_of("files.zip", {{"paths", {"notes.txt"}}, {"zip_name", name}});
        EXPECT_EQ(out.data["zip"], made);
        EXPECT_EQ(out.message.rfind(std::string("Made ") + made + " (", 0), 0u) << out.message;
        EXPECT_NE(out.message.find(") with 1 item."), std::string::npos) << out.message;
        fs.remove(std::string("C:\\Data\\") + made);
    }
    ok_of("files.zip", {{"paths", {"notes.txt"}}, {"zip_name", "Q3"}});
    EXPECT_EQ(error_of("files.zip", {{"paths", {"notes.txt"}}, {"zip_name", "Q3"}}),
              "\"Q3.zip\" already exists there; nothing was overwritten.");
    EXPECT_EQ(error_of("files.zip", {{"paths", {"notes.txt"}}, {"zip_name", "a:b"}}),
              "\"a:b.zip\" is not a name this helper may use.");
}

TEST_F(FileTasks, ZipHiddenRiskTable) {
    const std::string refused = " holds keys, passwords, app data or shortcuts to other folders, so it is not zipped.";
    fs.add_file("C:\\Data\\K\\a\\b\\c\\d\\id_rsa", "k");
    fs.add_dir("C:\\Data\\A\\AppData");
    fs.add_junction("C:\\Data\\J\\link", "C:\\Other");
    fs.add_dir("C:\\Data\\L\\locked")->list_fails = true;
    fs.add_file("C:\\Data\\U\\x")->attrs_fail = true;
    std::string p12 = "C:\\Data\\N12", p13 = "C:\\Data\\N13";
    for (int i = 0; i < 12; ++i) fs.add_dir(p12 += "\\n");
    for (int i = 0; i < 13; ++i) fs.add_dir(p13 += "\\n");
    for (const char* item : {"K", "A", "J", "L", "U", "N13"})
        EXPECT_EQ(error_of("files.zip", {{"paths", {item}}, {"zip_name", item}}),
                  "\"" + std::string(item) + "\"" + refused)
            << item;
    // Twelve levels are not refused. (A Windows build then makes the zip with PowerShell from the
    // real disk, which cannot see this file system, so there the task goes on and fails later.)
    auto n12 = run("files.zip", {{"paths", {"N12"}}, {"zip_name", "n12"}});
    if (native_style() == PathStyle::Posix) EXPECT_TRUE(n12.ok()) << n12.error();
    else EXPECT_NE(n12.ok() ? std::string() : n12.error(), "\"N12\"" + refused);
}

}  // namespace
