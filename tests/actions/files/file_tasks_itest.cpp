// The file tasks on the real disk, in temporary folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "actions/catalogue.h"
#include "actions/files/fake_win_fs.h"
#include "actions/files/real_disk.h"
#include "actions/files/task_tables.h"
#include "actions/files/tasks.h"
#include "actions/files/zip_entries.h"
#include "support/files.h"

namespace fsys = std::filesystem;
using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;
using kf::testing::HookedFs;
using kf::testing::read_bytes;
using kf::testing::write_bytes;

namespace {

// The share with a folder beside it, outside it, that no task may reach.
class RealDisk : public kf::file_test::RealShare {
protected:
    void SetUp() override {
        RealShare::SetUp();
        outside = base / "outside";
        fsys::create_directories(outside);
    }

    fsys::path outside;
};

TEST_F(RealDisk, LinksOutAndAliasesAreRefused) {
    write_bytes(outside / "secret.txt", "s");
    write_bytes(share / ".env", "TOKEN=1");
    fsys::create_directory_symlink(outside, share / "out");
    fsys::create_symlink(share / ".env", share / "settings.txt");
    EXPECT_EQ(run("files.list", {{"path", "out"}}).error(), "That path leads outside the shared folder.");
    EXPECT_EQ(run("files.rename", {{"path", "settings.txt"}, {"new_name", "plain.txt"}}).error(),
              "\"settings.txt\" is not a path this helper may use.");
    EXPECT_EQ(run("files.list", {{"path", "gone"}}).error(), "\"gone\" was not found in Share.");
    // Neither link is followed by a search or a listing.
    auto listed = run("files.list", {});
    ASSERT_TRUE(listed.ok());
    for (auto& item : listed.value().data["items"])
        if (item["name"] == "out") {
            EXPECT_EQ(item["link"], true);
            EXPECT_EQ(item["folder"], false);
        }
    EXPECT_EQ(run("files.search", {{"query", "secret"}}).value().message, "Found 0 matches for \"secret\".");
}

TEST_F(RealDisk, RootThatBecameALinkToASystemFolder) {
    fsys::remove(share);
    fsys::create_directory_symlink("/etc", share);
    EXPECT_EQ(run("files.list", {}).error(), "That folder leads somewhere that cannot be shared.");
    fsys::remove(share);
    EXPECT_EQ(run("files.list", {}).error(), "The shared folder " + share.string() + " cannot be found.");
}

TEST_F(RealDisk, SortByMonthUsesTheUtcDateAndNeverEntersALink) {
    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    write_bytes(share / "late.txt", "x");
    write_bytes(share / "march.txt", "x");
    auto set_mtime = [](const fsys::path& p, std::time_t t) {
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    };
    set_mtime(share / "late.txt", 1706743800);   // 2024-01-31 23:30 UTC (18:30 in New York)
    set_mtime(share / "march.txt", 1709640000);  // 2024-03-05 12:00 UTC
    auto out = run("files.sort", {{"rule", "by_month"}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(fsys::exists(share / "2024-01" / "late.txt"));
    EXPECT_TRUE(fsys::exists(share / "2024-03" / "march.txt"));
    if (old_tz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();

    write_bytes(share / "photo.jpg", "p");
    fsys::create_directory_symlink(outside, share / "Images");
    out = run("files.sort", {{"rule", "by_type"}});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().data["failed"], json::array({"photo.jpg"}));
    EXPECT_TRUE(fsys::exists(share / "photo.jpg"));
    EXPECT_TRUE(fsys::is_empty(outside));
}

TEST_F(RealDisk, SortNeverLooksBehindASubfolderThatIsALink) {
    write_bytes(share / "a.pdf", "a");
    write_bytes(share / "b.pdf", "b");
    write_bytes(outside / "a.pdf", "outside");
    fsys::create_directory_symlink(outside, share / "Invoices");
    // Which names the outside folder holds is not told: no file counts as taken there.
    auto preview = run("files.sort_preview", {{"rule", "by_pattern"}, {"pattern", "*.pdf"}, {"into", "Invoices"}});
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ(preview.value().data["skipped"], json::array());
    EXPECT_EQ(preview.value().data["plan"].size(), 2u);
    auto sorted = run("files.sort", {{"rule", "by_pattern"}, {"pattern", "*.pdf"}, {"into", "Invoices"}});
    ASSERT_TRUE(sorted.ok()) << sorted.error();
    EXPECT_EQ(sorted.value().data["failed"], json::array({"a.pdf", "b.pdf"}));
    EXPECT_EQ(read_bytes(outside / "a.pdf"), "outside");
    EXPECT_FALSE(fsys::exists(outside / "b.pdf"));
}

TEST_F(RealDisk, RacesNeverOverwrite) {
    kf::file_test::RealTaskDisk disk("File exists");
    kf::file_test::race_never_overwrites_table(disk, true);
}

TEST_F(RealDisk, CopySkipsLinksSecretsAndSpecialFilesAndRollsBackOnlyItsOwn) {
    write_bytes(share / "P" / "a.txt", "a");
    write_bytes(share / "P" / "sub" / "b.txt", "b");
    write_bytes(share / "P" / ".ssh" / "id_rsa", "k");
    write_bytes(share / "P" / "z.txt", "z");
    fsys::create_symlink(outside, share / "P" / "link");
    ASSERT_EQ(::mkfifo((share / "P" / "pipe").c_str(), 0600), 0);
    fsys::create_directories(share / "To");

    auto ok = run("files.copy", {{"from", "P"}, {"to_dir", "To"}});
    ASSERT_TRUE(ok.ok()) << ok.error();
    std::set<std::string> copied;
    for (auto& e : fsys::recursive_directory_iterator(share / "To" / "P"))
        copied.insert(fsys::relative(e.path(), share / "To" / "P").string());
    EXPECT_EQ(copied, (std::set<std::string>{"a.txt", "sub", "sub/b.txt", "z.txt"}));

    // Someone else's file appears in the copy's place part-way: the copy fails, removes what
    // it made, and leaves that file and the folder holding it.
    fsys::remove_all(share / "To" / "P");
    HookedFs hooked(*system_file_system(), [&](const std::string& op, const std::string& path) -> kf::Result<void> {
        if (op == "copy" && path.ends_with("/z.txt")) write_bytes(path, "theirs");
        return {};
    });
    FileTaskEnv e = env;
    e.fs = &hooked;
    auto r = run_file_action_in(e, "files.copy", {{"folder", key}, {"from", "P"}, {"to_dir", "To"}}, folders);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File exists");
    EXPECT_EQ(read_bytes(share / "To" / "P" / "z.txt"), "theirs");
    EXPECT_FALSE(fsys::exists(share / "To" / "P" / "a.txt"));
    EXPECT_FALSE(fsys::exists(share / "To" / "P" / "sub"));

    // A single file far over the limit (sparse, costs no disk) is refused before anything is made.
    {
        std::ofstream(share / "big.iso").close();
        fsys::resize_file(share / "big.iso", 3ULL << 30);
    }
    EXPECT_EQ(run("files.copy", {{"from", "big.iso"}, {"to_dir", "To"}}).error(),
              "That is too much to copy at once (over 5,000 files or 2 GB).");
    EXPECT_FALSE(fsys::exists(share / "To" / "big.iso"));
}

TEST_F(RealDisk, DuplicatesIgnoreSpecialFiles) {
    write_bytes(share / "a.txt", "same content");
    write_bytes(share / "d" / "b.txt", "same content");
    write_bytes(share / "c.txt", "other conten");
    ASSERT_EQ(::mkfifo((share / "fifo").c_str(), 0600), 0);
    auto r = run("files.find_duplicates", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().data["groups"][0]["size"], 12);
    EXPECT_EQ(r.value().data["groups"][0]["files"].size(), 2u);
    EXPECT_EQ(r.value().data["wasted_bytes"], 12);
}

// Names on the disk may be any bytes; a listing shows each broken sequence as one U+FFFD,
// the same way program output and the notes show it.
TEST_F(RealDisk, ListingShowsEachBrokenSequenceInANameAsOneReplacement) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"a\xE2\x82z.txt", "a\xEF\xBF\xBDz.txt"},
        {"b\xC0\xAF.txt", "b\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
        {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
    };
    for (const auto& c : cases) write_bytes(share / c.name, "x");
    auto r = run("files.list", {});
    ASSERT_TRUE(r.ok());
    std::set<std::string> shown;
    for (const auto& item : r.value().data["items"]) shown.insert(item["name"].get<std::string>());
    for (const auto& c : cases) EXPECT_TRUE(shown.count(c.shown)) << c.shown;
    EXPECT_EQ(shown.size(), std::size(cases));
}

std::map<std::string, std::string> read_zip(const fsys::path& p) {
    std::map<std::string, std::string> out;
    for (auto& [name, data] : kf::file_test::zip_entries(p)) out[name] = std::move(data);
    return out;
}

TEST_F(RealDisk, ZipReadsBackAndATimedOutZipLeavesNothing) {
    write_bytes(share / "Reports" / "q1.txt", "first quarter");
    write_bytes(share / "Reports" / "deep" / "q2.txt", "second");
    write_bytes(share / "notes.txt", "notes");
    auto r = run("files.zip", {{"paths", {"Reports", "notes.txt"}}, {"zip_name", "Q3"}});
    ASSERT_TRUE(r.ok()) << r.error();
    const auto size = fsys::file_size(share / "Q3.zip");
    EXPECT_EQ(r.value().message, "Made Q3.zip (" + format_size(size) + ") with 2 items.");
    EXPECT_EQ(r.value().data, json({{"zip", "Q3.zip"}, {"size", size}}));
    auto entries = read_zip(share / "Q3.zip");
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{"Reports/", ""},
                                                           {"Reports/q1.txt", "first quarter"},
                                                           {"Reports/deep/", ""},
                                                           {"Reports/deep/q2.txt", "second"},
                                                           {"notes.txt", "notes"}}));
    // An archive made inside the folder being zipped does not pack itself.
    r = run("files.zip", {{"paths", {"Reports"}}, {"zip_name", "self"}, {"to_dir", "Reports"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_zip(share / "Reports" / "self.zip").count("Reports/self.zip"), 0u);

    env.zip_time_limit = std::chrono::milliseconds(0);
    EXPECT_EQ(run("files.zip", {{"paths", {"notes.txt"}}, {"zip_name", "late"}}).error(),
              "It took too long and was stopped.");
    EXPECT_FALSE(fsys::exists(share / "late.zip"));
}

TEST_F(RealDisk, AFileReplacedBeforeItIsReadIsNotZippedUnderItsName) {
    write_bytes(share / "a.txt", "listed");
    write_bytes(share / "other.txt", "someone else's");
    HookedFs hooked(*system_file_system(), [&](const std::string& op, const std::string& path) -> kf::Result<void> {
        if (op == "open_read" && path.ends_with("/a.txt")) fsys::rename(share / "other.txt", share / "a.txt");
        return {};
    });
    FileTaskEnv e = env;
    e.fs = &hooked;
    auto r = run_file_action_in(e, "files.zip", {{"folder", key}, {"paths", {"a.txt"}}, {"zip_name", "z"}}, folders);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not make the zip. \"a.txt\" changed while it was being zipped.");
    EXPECT_FALSE(fsys::exists(share / "z.zip"));
}

TEST_F(RealDisk, AZipHoldsNoNameAnExtractorCouldMisreadAndNoNameTwice) {
    write_bytes(share / "pack" / "good.txt", "good");
    write_bytes(share / "pack" / "..\\..\\..\\Users\\Public\\evil.bat", "evil");
    write_bytes(share / "pack" / "C:\\temp.txt", "drive");
    write_bytes(share / "pack" / "bad\xff.txt", "one");
    write_bytes(share / "pack" / "bad\xfe.txt", "two");
    auto r = run("files.zip", {{"paths", {"pack"}}, {"zip_name", "z"}});
    ASSERT_TRUE(r.ok()) << r.error();
    const auto entries = kf::file_test::zip_entries(share / "z.zip");
    std::set<std::string> names;
    for (const auto& [name, data] : entries) {
        EXPECT_EQ(name.find_first_of("\\:"), std::string::npos) << name;
        EXPECT_TRUE(names.insert(name).second) << name << " is in the archive twice";
    }
    // The folder, the good file and one of the two names that read alike.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(names.count("pack/good.txt"));
    EXPECT_TRUE(names.count("pack/bad\uFFFD.txt")) << ::testing::PrintToString(names);
    // The message names each entry that was left out.
    const auto& message = r.value().message;
    const auto size = fsys::file_size(share / "z.zip");
    EXPECT_EQ(message.rfind("Made z.zip (" + format_size(size) +
                                ") with 1 item. Left out 3 entries whose names a zip cannot hold (a backslash or a "
                                "colon, or a name taken by another entry): ",
                            0),
              0u)
        << message;
    for (const char* left :
         {"\"pack/..\\..\\..\\Users\\Public\\evil.bat\"", "\"pack/C:\\temp.txt\"", "\"pack/bad\uFFFD.txt\""})
        EXPECT_NE(message.find(left), std::string::npos) << left << " in " << message;

    // An item the job names itself cannot be left out without a false count: the task fails.
    write_bytes(share / "a" / "x.txt", "a");
    write_bytes(share / "b" / "x.txt", "b");
    fsys::create_symlink("pack/C:\\temp.txt", share / "to-drive");
    struct Case {
        std::vector<std::string> paths;
        std::string error;
    };
    for (
        const auto& c : std::vector<Case>{
            {{"a/x.txt", "b/x.txt"},
             "Could not make the zip. Two of the items are called \"x.txt\"; a zip cannot hold both."},
            {{"to-drive"},
             "Could not make the zip. \"C:\\temp.txt\" has a name a zip cannot hold (a backslash or a colon in it), so "
             "it was not zipped."}}) {
        auto failed = run("files.zip", {{"paths", c.paths}, {"zip_name", "refused"}});
        ASSERT_FALSE(failed.ok()) << failed.value().message;
        EXPECT_EQ(failed.error(), c.error);
        EXPECT_FALSE(fsys::exists(share / "refused.zip"));
    }
}

TEST_F(RealDisk, EveryFileRowOfTheCatalogueReachesItsTaskAndNoOtherIdDoes) {
    std::ofstream(share / "a.txt") << "a";
    const std::string unknown = " is not something this computer does.";
    for (const auto& row : ACTION_CATALOGUE) {
        if (!row.in_folder) continue;
        const std::string id(row.id);
        const auto r = run(id, json::object());
        if (!r.ok()) {
            EXPECT_EQ(r.error().find(unknown), std::string::npos) << id << ": " << r.error();
        }
    }
    for (const std::string id : {"files.bogus", "files.", "files.LIST", "system.info", "screen.screenshot"}) {
        const auto r = run(id, json::object());
        ASSERT_FALSE(r.ok()) << id;
        EXPECT_EQ(r.error(), "'" + id + "'" + unknown) << id;
    }
    EXPECT_TRUE(fsys::exists(share / "a.txt"));
}

TEST_F(RealDisk, RecycleStopsAtTheSecondOfThree) {
    write_bytes(share / "one.txt", "1");
    write_bytes(share / "two.txt", "2");
    write_bytes(share / "Three" / "x.txt", "3");
    HookedFs hooked(*system_file_system(), [&](const std::string& op, const std::string& path) -> kf::Result<void> {
        if (op == "rename" && path.ends_with("/files/two.txt")) return kf::fail("Device or resource busy");
        return {};
    });
    FileTaskEnv e = env;
    e.fs = &hooked;
    auto r = run_file_action_in(e, "files.recycle", {{"folder", key}, {"paths", {"one.txt", "two.txt", "Three"}}},
                                folders);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not move everything to the Recycle Bin. Device or resource busy");
    const fsys::path trash = env.trash_dir;
    EXPECT_EQ(read_bytes(trash / "files" / "one.txt"), "1");
    auto info = read_bytes(trash / "info" / "one.txt.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + (share / "one.txt").string() + "\nDeletionDate=", 0), 0u) << info;
    EXPECT_FALSE(fsys::exists(trash / "info" / "two.txt.trashinfo"));
    EXPECT_TRUE(fsys::exists(share / "two.txt"));
    EXPECT_TRUE(fsys::exists(share / "Three" / "x.txt"));

    // A name already in the Trash gets a fresh one; nothing in the Trash is replaced.
    write_bytes(share / "one.txt", "new one");
    auto ok = run("files.recycle", {{"paths", {"one.txt", "Three"}}});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok.value().message, "Moved 2 items to the Recycle Bin (you can restore them from there).");
    EXPECT_EQ(ok.value().data, json({{"recycled", {"one.txt", "Three"}}}));
    EXPECT_EQ(read_bytes(trash / "files" / "one.txt"), "1");
    EXPECT_EQ(read_bytes(trash / "files" / "one.txt.2"), "new one");
    EXPECT_TRUE(fsys::exists(trash / "files" / "Three" / "x.txt"));
}

}  // namespace
