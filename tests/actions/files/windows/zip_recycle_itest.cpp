// Zip and recycle on the real disk, with a stand-in PowerShell that reads and moves what it
// is handed the way Compress-Archive and the Recycle Bin would. Another program acts at the
// very moment the stand-in starts, between the task's last check and the script's own open:
// it renames a checked folder and puts another in its place. The folders the script reaches
// through are held while it runs, so that rename fails and the script meets what was checked.
// (Wine makes no reparse points: the swapped-in entries are plain folders and files.)
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actions/files/fake_win_fs.h"
#include "actions/files/tasks.h"
#include "common/utf8_path.h"
#include "support/fake_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;
namespace fsys = std::filesystem;

namespace {

class ZipRecycleDisk : public ::testing::Test {
protected:
    void SetUp() override {
        share = fsys::canonical(temp.path) / L"Share";
        bin = fsys::canonical(temp.path) / L"Bin";
        fsys::create_directories(share);
        fsys::create_directories(bin);
        env.fs = system_file_system().get();
        key = folder_key(kf::path_to_utf8(share));
        folders = {Folder{key, kf::path_to_utf8(share), "Share"}};
        kf::testing::write_bytes(share / L"d" / L"f.txt", "inside");
        kf::testing::write_bytes(share / L"mine.txt", "mine");
    }
    ActionResult run(const std::string& id, json args) {
        args["folder"] = key;
        return run_file_action_in(env, id, args, folders);
    }
    std::string at(const std::wstring& rel) const { return kf::path_to_utf8(share / rel); }
    std::string content(const std::wstring& rel) const {
        std::error_code ec;
        return fsys::exists(share / rel, ec) ? kf::testing::read_bytes(share / rel) : std::string("<missing>");
    }
    // What another program does just as the script starts: the folder d is renamed and a
    // folder holding `planted` files takes its name.
    std::vector<std::string> swap_d(const std::vector<std::pair<std::string, std::string>>& planted) const {
        std::vector<std::string> steps = {"move " + at(L"d") + " " + at(L"d-moved"), "mkdir " + at(L"d")};
        for (const auto& [name, text] : planted) steps.push_back("write " + at(L"d") + "\\" + name + " " + text);
        return steps;
    }

    kf::testing::TempDir temp{"kf-zip-recycle"};
    fsys::path share, bin;
    FileTaskEnv env;
    std::string key;
    std::vector<Folder> folders;
    kf::testing::FakePrograms fakes;
};

TEST_F(ZipRecycleDisk, TheZipScriptReadsTheCheckedItemsAndWritesIntoTheCheckedFolder) {
    struct Case {
        const char* what;
        json args;
        std::vector<std::string> steps;  // the other program's, as the script starts
        std::wstring archive;            // where the archive must be
        std::string packed;              // what it must hold
    };
    const std::string inside = "d/f.txt\ninside\n";
    const Case cases[] = {
        {"zip d", {{"paths", {"d"}}, {"zip_name", "z"}}, {}, L"z.zip", inside},
        {"zip d, swapped", {{"paths", {"d"}}, {"zip_name", "z"}}, swap_d({{"id_rsa", "SECRET"}}), L"z.zip", inside},
        {"zip a file of d, swapped",
         {{"paths", {"d/f.txt"}}, {"zip_name", "y"}},
         swap_d({{"f.txt", "PLANTED"}}),
         L"y.zip",
         "f.txt\ninside\n"},
        {"zip into d",
         {{"paths", {"mine.txt"}}, {"to_dir", "d"}, {"zip_name", "z"}},
         {},
         L"d\\z.zip",
         "mine.txt\nmine\n"},
        {"zip into d, swapped",
         {{"paths", {"mine.txt"}}, {"to_dir", "d"}, {"zip_name", "z"}},
         swap_d({}),
         L"d\\z.zip",
         "mine.txt\nmine\n"},
    };
    for (const auto& c : cases) {
        fsys::remove_all(share / L"d-moved");
        fsys::remove(share / L"z.zip");
        fsys::remove(share / L"y.zip");
        fsys::remove(share / L"d" / L"z.zip");
        fakes.add("powershell.exe", {{"", 0}});
        fakes.act("powershell.exe", c.steps, "pack KP_PATHS KP_DEST");
        auto r = run("files.zip", c.args);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(content(c.archive), c.packed) << c.what;
        EXPECT_EQ(r.value().data["zip"], kf::path_to_utf8(c.archive)) << c.what;
        EXPECT_EQ(r.value().data["size"], c.packed.size()) << c.what;
        EXPECT_EQ(r.value().message.rfind("Made " + kf::path_to_utf8(c.archive) + " (", 0), 0u) << r.value().message;
        // The other program's rename was refused: nothing was moved, nothing planted.
        EXPECT_FALSE(fsys::exists(share / L"d-moved")) << c.what;
        EXPECT_EQ(content(L"d\\f.txt"), "inside") << c.what;
        EXPECT_FALSE(fsys::exists(share / L"d" / L"id_rsa")) << c.what;
    }
}

TEST_F(ZipRecycleDisk, AnArchiveThatMayHoldWhatCameInMeanwhileDoesNotStay) {
    // The folder itself is held, but a new entry can still come into it while the script reads.
    fakes.add("powershell.exe", {{"", 0}});
    fakes.act("powershell.exe", {"write " + at(L"d\\id_rsa") + " SECRET"}, "pack KP_PATHS KP_DEST");
    auto r = run("files.zip", {{"paths", {"d"}}, {"zip_name", "z"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "\"d\" changed while it was being zipped.");
    EXPECT_FALSE(fsys::exists(share / L"z.zip"));
    EXPECT_TRUE(fakes.ran("powershell.exe"));
}

TEST_F(ZipRecycleDisk, TheRecycleScriptMovesTheCheckedItem) {
    for (bool swapped : {false, true}) {
        fsys::remove_all(bin);
        fsys::create_directories(bin);
        kf::testing::write_bytes(share / L"d" / L"f.txt", "inside");
        fakes.add("powershell.exe", {{"", 0}});
        fakes.act("powershell.exe", swapped ? swap_d({{"f.txt", "PLANTED"}}) : std::vector<std::string>{},
                  "bin KP_PATHS " + kf::path_to_utf8(bin));
        auto r = run("files.recycle", {{"paths", {"d/f.txt"}}});
        ASSERT_TRUE(r.ok()) << swapped << ": " << r.error();
        EXPECT_EQ(r.value().message, "Moved 1 item to the Recycle Bin (you can restore them from there).");
        EXPECT_EQ(r.value().data, json::parse(R"({"recycled":["d/f.txt"]})"));
        EXPECT_EQ(kf::testing::read_bytes(bin / L"f.txt"), "inside") << swapped;
        EXPECT_FALSE(fsys::exists(share / L"d-moved")) << swapped;
        EXPECT_FALSE(fsys::exists(share / L"d" / L"f.txt")) << swapped;
    }
}

// A swap that comes before the script, after the task has opened d: the checks made again
// once everything is held find it, and the script never runs.
TEST_F(ZipRecycleDisk, ASwapBeforeTheScriptIsFoundOnceEverythingIsHeld) {
    for (const std::string id : {"files.zip", "files.recycle"}) {
        fakes.add("powershell.exe", {{"", 0}});
        fakes.act("powershell.exe", {},
                  id == "files.zip" ? "pack KP_PATHS KP_DEST" : "bin KP_PATHS " + kf::path_to_utf8(bin));
        const auto calls_before = fakes.calls("powershell.exe").size();
        bool d_opened = false, swapped = false;
        kf::testing::HookedFs hooked(*env.fs, [&](const std::string& op, const std::string& path) -> kf::Result<void> {
            if (d_opened && !swapped) {
                std::error_code ec;
                fsys::rename(share / L"d", share / L"d-moved", ec);
                swapped = !ec;
                fsys::create_directories(share / L"d");
                kf::testing::write_bytes(share / L"d" / L"f.txt", "PLANTED");
            }
            if (op == "open_dir" && path.ends_with("\\d")) d_opened = true;
            return {};
        });
        auto hooked_env = env;
        hooked_env.fs = &hooked;
        json args = {{"folder", key}, {"paths", {"d/f.txt"}}, {"zip_name", "w"}};
        auto r = run_file_action_in(hooked_env, id, args, folders);
        ASSERT_TRUE(swapped) << id << ": the swap never happened";
        EXPECT_FALSE(r.ok()) << id;
        EXPECT_EQ(fakes.calls("powershell.exe").size(), calls_before) << id << ": the script ran";
        EXPECT_FALSE(fsys::exists(share / L"w.zip")) << id;
        EXPECT_EQ(content(L"d-moved\\f.txt"), "inside") << id;
        fsys::remove_all(share / L"d");
        fsys::rename(share / L"d-moved", share / L"d");
    }
}

}  // namespace
