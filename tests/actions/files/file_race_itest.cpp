// The writing file tasks against another program that keeps swapping a checked folder
// with a link to a folder outside the share (renameat2 with RENAME_EXCHANGE). Whatever the
// timing, nothing outside may be read, written, moved, deleted or zipped, and nothing may
// be overwritten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "actions/files/fake_win_fs.h"
#include "actions/files/linux/posix_fs.h"
#include "actions/files/real_disk.h"
#include "actions/files/tasks.h"
#include "actions/files/zip_entries.h"
#include "support/files.h"

namespace fsys = std::filesystem;
using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;
using kf::file_test::exchange;
using kf::file_test::Swapper;
using kf::testing::HookedFs;
using kf::testing::read_bytes;
using kf::testing::write_bytes;

namespace {

const std::string kOutsideMark = "OUTSIDE-BYTES";

// Every entry below `dir` (links not followed): files by content, folders and links marked.
std::map<std::string, std::string> snapshot(const fsys::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fsys::exists(fsys::symlink_status(dir, ec))) return out;
    for (auto it = fsys::recursive_directory_iterator(dir, ec); it != fsys::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        const auto rel = it->path().lexically_relative(dir).string();
        const auto st = it->symlink_status();
        if (fsys::is_symlink(st)) out[rel] = "<link " + fsys::read_symlink(it->path()).string() + ">";
        else if (fsys::is_directory(st)) out[rel] = "<folder>";
        else out[rel] = read_bytes(it->path());
    }
    return out;
}

// The contents of every entry of a zip archive.
std::vector<std::string> zip_contents(const fsys::path& p) {
    std::vector<std::string> out;
    for (auto& [name, data] : kf::file_test::zip_entries(p)) out.push_back(std::move(data));
    return out;
}

struct RaceCase {
    const char* name;
    const char* id;
    json args;
};

// The tasks (the reading ones too), each aimed through the folder "d" that is swapped with "lnk" (a link to the
// outside folder, which holds entries of the same names).
const std::vector<RaceCase>& race_cases() {
    static const std::vector<RaceCase> cases = {
        {"move out of d", "files.move", {{"from", "d/f.txt"}, {"to_dir", ""}}},
        {"move into d", "files.move", {{"from", "mine.txt"}, {"to_dir", "d"}}},
        {"rename", "files.rename", {{"path", "d/f.txt"}, {"new_name", "g.txt"}}},
        {"make_folder", "files.make_folder", {{"path", "d/newdir"}}},
        {"copy out of d", "files.copy", {{"from", "d/f.txt"}, {"to_dir", ""}}},
        {"copy folder d", "files.copy", {{"from", "d"}, {"to_dir", "To"}}},
        {"copy into d", "files.copy", {{"from", "mine.txt"}, {"to_dir", "d"}}},
        {"zip d", "files.zip", {{"paths", {"d"}}, {"zip_name", "z"}}},
        {"zip a file of d", "files.zip", {{"paths", {"d/f.txt"}}, {"zip_name", "y"}}},
        {"zip into d", "files.zip", {{"paths", {"mine.txt"}}, {"zip_name", "z"}, {"to_dir", "d"}}},
        {"recycle from d", "files.recycle", {{"paths", {"d/f.txt"}}}},
        {"recycle d/sub", "files.recycle", {{"paths", {"d/sub"}}}},
        {"sort d", "files.sort", {{"path", "d"}, {"rule", "by_type"}}},
        {"list d", "files.list", {{"path", "d"}}},
        {"search d", "files.search", {{"path", "d"}, {"query", "o"}}},
        {"duplicates in d", "files.find_duplicates", {{"path", "d"}}},
        {"sort_preview d",
         "files.sort_preview",
         {{"path", "d"}, {"rule", "by_pattern"}, {"pattern", "*"}, {"into", "sub"}}},
    };
    return cases;
}

// Run once with openat2 and once with the walk used where the kernel has none.
class RaceOnDisk : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/kf-race-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = fsys::canonical(tmpl.c_str());
        share = base / "Share";
        outside = base / "outside";
        trash = base / "data" / "Trash";
        env.fs = &fs();
        env.home = "/nonexistent-home";
        env.trash_dir = trash.string();
        key = folder_key(share.string());
        folders = {Folder{key, share.string(), "Share"}};
        // Outside: the same names the tasks use inside d, with content that must never show up.
        write_bytes(outside / "f.txt", kOutsideMark + " f");
        write_bytes(outside / "mine.txt.keep", kOutsideMark + " keep");
        write_bytes(outside / "sub" / "s.txt", kOutsideMark + " s");
        write_bytes(outside / "outside-only.txt", kOutsideMark + " only");
        write_bytes(outside / "outside-only-copy.txt", kOutsideMark + " only");
        outside_before = snapshot(outside);
    }
    void TearDown() override { fsys::remove_all(base); }

    static FileSystem& fs() { return GetParam() ? *walking_file_system() : *system_file_system(); }

    // The share as each try starts. Only what the last try changed is put back: making and
    // removing whole trees thousands of times is slow on a real disk.
    void reset() {
        if (share_before.empty()) {
            write_bytes(share / "d" / "f.txt", "inside f");
            write_bytes(share / "d" / "sub" / "s.txt", "inside s");
            write_bytes(share / "mine.txt", "mine");
            fsys::create_directories(share / "To");
            fsys::create_directory_symlink(outside, share / "lnk");
            share_before = snapshot(share);
        }
        restore(share, share_before);
        restore(outside, outside_before);
        if (fsys::exists(base / "data")) fsys::remove_all(base / "data");
    }

    static void restore(const fsys::path& dir, const std::map<std::string, std::string>& before) {
        const auto now = snapshot(dir);
        if (now == before) return;
        std::error_code ec;
        for (auto it = now.rbegin(); it != now.rend(); ++it) {
            auto was = before.find(it->first);
            if (was == before.end() || was->second != it->second) fsys::remove_all(dir / it->first, ec);
        }
        for (const auto& [rel, content] : before) {
            const auto p = dir / rel;
            if (fsys::exists(fsys::symlink_status(p, ec))) continue;
            if (content == "<folder>") fsys::create_directories(p);
            else if (content.starts_with("<link "))
                fsys::create_directory_symlink(content.substr(6, content.size() - 7), p);
            else write_bytes(p, content);
        }
    }

    // Puts the real folder back under the name "d" (the swaps may have left it as "lnk").
    void settle() {
        if (fsys::is_symlink(fsys::symlink_status(share / "d"))) exchange(share / "d", share / "lnk");
    }

    // Whether the last try reached outside: the outside folder changed, or outside bytes
    // turned up in the share or the Trash (copied, moved, recycled or zipped).
    bool escaped(const ActionResult& r) {
        // A name only the outside folder holds, shown in a task's answer, was read there.
        const auto answer = r.ok() ? r.value().message + r.value().data.dump() : r.error();
        if (answer.find("outside-only") != std::string::npos) return true;
        if (snapshot(outside) != outside_before) return true;
        for (const auto& dir : {share, base / "data"}) {
            for (const auto& [rel, content] : snapshot(dir)) {
                if (content.find(kOutsideMark) != std::string::npos) return true;
                if (rel.ends_with(".zip"))
                    for (const auto& c : zip_contents(dir / rel))
                        if (c.find(kOutsideMark) != std::string::npos) return true;
            }
        }
        return false;
    }

    // Whether something that existed before the try lost its content (overwritten or deleted).
    bool overwritten() {
        std::multiset<std::string> contents;
        for (const auto& dir : {share, base / "data", outside})
            for (const auto& [rel, content] : snapshot(dir)) contents.insert(content);
        for (const char* c : {"inside f", "inside s", "mine"})
            if (!contents.count(c)) return true;
        return false;
    }

    ActionResult run_with(FileSystem& fs, const RaceCase& c) {
        FileTaskEnv e = env;
        e.fs = &fs;
        json args = c.args;
        args["folder"] = key;
        return run_file_action_in(e, c.id, args, folders);
    }

    fsys::path base, share, outside, trash;
    FileTaskEnv env;
    std::string key;
    std::vector<Folder> folders;
    std::map<std::string, std::string> outside_before, share_before;
};

TEST_P(RaceOnDisk, SwapsInATightLoopNeverLeadOutside) {
    constexpr int kTries = 200;
    // On a busy machine the swapper may win every one of the usual tries; the tries go on
    // (every one of them checked) until the task has got through at least once.
    constexpr int kMostTries = 20000;
    int total_escapes = 0, total_overwrites = 0;
    Swapper swapper(share / "d", share / "lnk");
    for (const auto& c : race_cases()) {
        int escapes = 0, overwrites = 0, succeeded = 0, tries = 0;
        std::chrono::steady_clock::duration in_task{};
        const auto began = std::chrono::steady_clock::now();
        for (; tries < kTries || (succeeded == 0 && tries < kMostTries); ++tries) {
            reset();
            swapper.start();
            const auto t0 = std::chrono::steady_clock::now();
            auto r = run_with(fs(), c);
            in_task += std::chrono::steady_clock::now() - t0;
            swapper.stop();
            settle();
            if (r.ok()) ++succeeded;
            if (escaped(r)) ++escapes;
            if (overwritten()) ++overwrites;
        }
        std::cout
            << "[race] " << c.name << ": " << escapes << " escapes, " << overwrites << " overwrites in " << tries
            << " tries (" << succeeded << " succeeded) "
            << std::chrono::duration_cast<std::chrono::milliseconds>(in_task).count() << "/"
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms\n";
        EXPECT_EQ(escapes, 0) << c.name;
        EXPECT_EQ(overwrites, 0) << c.name;
        // The swaps leave the task room to work now and then: a task that always failed
        // would prove nothing.
        EXPECT_GT(succeeded, 0) << c.name;
        total_escapes += escapes;
        total_overwrites += overwrites;
    }
    std::cout << "[race] total: " << total_escapes << " escapes, " << total_overwrites << " overwrites\n";
}

TEST_P(RaceOnDisk, ASwapBeforeAnyOneOperationNeverLeadsOutside) {
    int total_escapes = 0, total_overwrites = 0;
    for (const auto& c : race_cases()) {
        // How many file-system calls the task makes when nobody interferes.
        reset();
        int calls = 0;
        HookedFs counting(fs(), [&](const std::string&, const std::string&) -> kf::Result<void> {
            ++calls;
            return {};
        });
        auto plain = run_with(counting, c);
        ASSERT_TRUE(plain.ok()) << c.name << ": " << plain.error();
        int escapes = 0, overwrites = 0;
        // Then once for each call: the folder becomes the link right before it.
        for (int k = 0; k < calls; ++k) {
            reset();
            int seen = 0;
            HookedFs swapping(fs(), [&](const std::string&, const std::string&) -> kf::Result<void> {
                if (seen++ == k) exchange(share / "d", share / "lnk");
                return {};
            });
            auto r = run_with(swapping, c);
            settle();
            if (escaped(r)) ++escapes;
            if (overwritten()) ++overwrites;
        }
        std::cout << "[swap before call] " << c.name << ": " << escapes << " escapes, " << overwrites
                  << " overwrites over " << calls << " calls\n";
        EXPECT_EQ(escapes, 0) << c.name;
        EXPECT_EQ(overwrites, 0) << c.name;
        total_escapes += escapes;
        total_overwrites += overwrites;
    }
    std::cout << "[swap before call] total: " << total_escapes << " escapes, " << total_overwrites << " overwrites\n";
}

TEST_P(RaceOnDisk, ACopyRollbackAfterASwapRemovesNothingOutside) {
    // The copy's own new folder is swapped with a link to a folder holding files of the same
    // names, right before the copy fails and rolls back.
    constexpr int kFiles = 60;
    fsys::remove_all(share);
    const auto victims = base / "victims";
    for (int i = 0; i < kFiles; ++i) {
        write_bytes(share / "src" / ("file" + std::to_string(i)), "mine " + std::to_string(i));
        write_bytes(victims / ("file" + std::to_string(i)), kOutsideMark);
    }
    fsys::create_directories(share / "To");
    fsys::create_directory_symlink(victims, share / "lnk");
    const auto victims_before = snapshot(victims);
    int copies = 0;
    HookedFs failing(fs(), [&](const std::string& op, const std::string&) -> kf::Result<void> {
        if (op != "copy" || ++copies < kFiles - 5) return {};
        exchange(share / "To" / "src", share / "lnk");
        return kf::fail("Input/output error");
    });
    auto r = run_with(failing, RaceCase{"copy", "files.copy", {{"from", "src"}, {"to_dir", "To"}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Input/output error");
    const auto victims_after = snapshot(victims);
    std::size_t removed = 0;
    for (const auto& [rel, content] : victims_before) removed += victims_after.count(rel) ? 0 : 1;
    std::cout << "[rollback swap] " << removed << " outside files removed\n";
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(victims_after, victims_before);
    // The source is untouched.
    EXPECT_EQ(snapshot(share / "src").size(), static_cast<std::size_t>(kFiles));
}

TEST_P(RaceOnDisk, CopyRollbacksUnderSwapsInATightLoopRemoveNothingOutside) {
    // As above, but the copy's new folder and the link keep being swapped all through the copy.
    constexpr int kFiles = 30, kTries = 100;
    fsys::remove_all(share);
    const auto victims = base / "victims";
    for (int i = 0; i < kFiles; ++i) {
        write_bytes(share / "src" / ("file" + std::to_string(i)), "mine " + std::to_string(i));
        write_bytes(victims / ("file" + std::to_string(i)), kOutsideMark);
    }
    fsys::create_directories(share / "To");
    const auto victims_before = snapshot(victims);
    std::size_t removed = 0;
    int rolled_back = 0;
    Swapper swapper(share / "To" / "src", share / "lnk");
    for (int i = 0; i < kTries; ++i) {
        fsys::remove_all(share / "To" / "src");
        fsys::remove_all(share / "lnk");
        fsys::create_directory_symlink(victims, share / "lnk");
        int copies = 0;
        HookedFs failing(fs(), [&](const std::string& op, const std::string&) -> kf::Result<void> {
            if (op == "copy" && ++copies == kFiles - 2) return kf::fail("Input/output error");
            return {};
        });
        swapper.start();
        auto r = run_with(failing, RaceCase{"copy", "files.copy", {{"from", "src"}, {"to_dir", "To"}}});
        swapper.stop();
        if (!r.ok() && r.error() == "Input/output error") ++rolled_back;
        const auto victims_after = snapshot(victims);
        for (const auto& [rel, content] : victims_before) removed += victims_after.count(rel) ? 0 : 1;
        if (victims_after != victims_before) {
            fsys::remove_all(victims);
            for (const auto& [rel, content] : victims_before) write_bytes(victims / rel, content);
        }
    }
    std::cout << "[rollback under swaps] " << removed << " outside files removed in " << kTries << " tries ("
              << rolled_back << " rolled back)\n";
    EXPECT_EQ(removed, 0u);
    EXPECT_GT(rolled_back, 0);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RaceOnDisk, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
