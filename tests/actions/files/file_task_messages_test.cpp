// Message counts, month folders, single-item sentences and the Windows scripts of the file
// tasks, on the in-memory Windows-like file system.
#include <gtest/gtest.h>

#include "actions/files/fake_win_fs.h"
#include "actions/files/tasks.h"

using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;
using kf::testing::FakeWinFs;

namespace {

// Fixture with an in-memory Windows-like file system whose only shared folder is C:\Data and whose
// trash is C:\Trash; each test adds its own files and then runs tasks through ok_of.
class FileTaskMessages : public ::testing::Test {
protected:
    FileTaskMessages() {
        fs.add_dir("C:\\Data");
        env.fs = &fs;
        env.trash_dir = "C:\\Trash";
        folders.push_back(Folder{folder_key("C:\\Data"), "C:\\Data", "Data"});
    }
    // Adds the folder key to the arguments and runs the task against the one folder; on failure it
    // records the error and returns an empty output, so the test goes on and its later checks fail
    // instead of it crashing.
    ActionOutput ok_of(const std::string& id, json args) {
        args["folder"] = folders[0].key;
        auto r = run_file_action_in(env, id, args, folders);
        EXPECT_TRUE(r.ok()) << id << ": " << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : ActionOutput{};
    }
    FakeWinFs fs;
    FileTaskEnv env;
    std::vector<Folder> folders;
};

TEST_F(FileTaskMessages, SortPreviewCounts) {
    struct Case {
        const char* folder;
        std::vector<const char*> files;
        const char* message;
    };
    // Five files with four literal extensions (PDF counted apart from pdf) are expected to make 2
    // folders, so by_type does not give each literal extension its own folder.
    const Case cases[] = {
        {"Mixed",
         {"a.pdf", "b.pdf", "c.PDF", "d.jpg", "e.png"},
         "Sorting would move 5 files into 2 folders (0 skipped: name already taken). Nothing was changed."},
        {"One",
         {"only.pdf"},
         "Sorting would move 1 file into 1 folders (0 skipped: name already taken). Nothing was changed."},
    };
    // The file system is not reset between cases, so each case uses its own subfolder to keep its
    // count apart from the files of the others.
    for (const auto& c : cases) {
        for (const char* f : c.files) fs.add_file(std::string("C:\\Data\\") + c.folder + "\\" + f, "x");
        EXPECT_EQ(ok_of("files.sort_preview", {{"path", c.folder}, {"rule", "by_type"}}).message, c.message)
            << c.folder;
    }
}

TEST_F(FileTaskMessages, SortByMonthFoldersAndASecondRunMovesNothing) {
    // The third argument of add_file sets each file's time in seconds; 1709640000 falls on 5 March
    // 2024 and lands in "2024-03".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01"},             // before 1970 reads as 0
        {1709640000, "2024-03"},    // 5 March 2024, 12:00 UTC
        {1706743800, "2024-01"},    // 31 January 2024, 23:30 UTC
        {253402300799, "9999-12"},  // the last second of 9999
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        fs.add_file("C:\\Data\\M\\f" + std::to_string(i) + ".txt", "x", cases[i].first);
    auto out = ok_of("files.sort", {{"path", "M"}, {"rule", "by_month"}});
    EXPECT_EQ(out.message, "Moved 4 files into folders. 0 could not be moved; 0 were skipped (name already taken).");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The moved list is checked by index, so it is expected in the order the files f0 to f3
        // were added.
        EXPECT_EQ(out.data["moved"][i]["into"], cases[i].second) << i;
        EXPECT_TRUE(fs.exists("C:\\Data\\M\\" + std::string(cases[i].second) + "\\f" + std::to_string(i) + ".txt"));
    }
    // After the first run every file sits inside a month folder and none is left at the top of M,
    // so a second run finds nothing to move and leaves the month folders where they are.
    out = ok_of("files.sort", {{"path", "M"}, {"rule", "by_month"}});
    EXPECT_EQ(out.message, "Moved 0 files into folders. 0 could not be moved; 0 were skipped (name already taken).");
    EXPECT_EQ(out.data, json::parse(R"({"moved":[],"failed":[],"skipped":[]})"));
}

TEST_F(FileTaskMessages, SearchWithOneMatch) {
    fs.add_file("C:\\Data\\invoice.pdf", "x");
    fs.add_file("C:\\Data\\notes.txt", "x");
    // "INV" finds invoice.pdf, so the match ignores case; one match takes the singular word, zero
    // takes the plural.
    EXPECT_EQ(ok_of("files.search", {{"query", "INV"}}).message, "Found 1 match for \"INV\".");
    EXPECT_EQ(ok_of("files.search", {{"query", "zzz"}}).message, "Found 0 matches for \"zzz\".");
}

TEST_F(FileTaskMessages, RecycleOneItemKeepsTheJobsPath) {
    if (native_style() == PathStyle::Windows)
        GTEST_SKIP() << "a Windows build hands the items to PowerShell and the Recycle Bin on the real disk, which "
                        "cannot see this in-memory file system; ZipRecycleDisk.TheRecycleScriptMovesTheCheckedItem "
                        "checks the sentence and the data there";
    fs.add_file("C:\\Data\\Sub\\one.txt", "1");
    auto out = ok_of("files.recycle", {{"paths", {"Sub/one.txt"}}});
    EXPECT_EQ(out.message, "Moved 1 item to the Recycle Bin (you can restore them from there).");
    EXPECT_EQ(out.data, json::parse(R"({"recycled":["Sub/one.txt"]})"));
    EXPECT_FALSE(fs.exists("C:\\Data\\Sub\\one.txt"));
    // The recycled file lands under the files folder of the trash directory, keeping its base
    // name.
    auto* binned = fs.node("C:\\Trash\\files\\one.txt");
    ASSERT_NE(binned, nullptr);
    EXPECT_EQ(binned->content, "1");

    // A hundred items check the plural form of the same sentence.
    json hundred = json::array();
    for (int i = 0; i < 100; ++i) {
        fs.add_file("C:\\Data\\r" + std::to_string(i), "x");
        hundred.push_back("r" + std::to_string(i));
    }
    EXPECT_EQ(ok_of("files.recycle", {{"paths", hundred}}).message,
              "Moved 100 items to the Recycle Bin (you can restore them from there).");
}

// Both scripts read their paths from KP_PATHS, split on newlines (the PowerShell backtick-n), so
// the text must match exactly.
TEST(FileTaskScripts, ExactText) {
    EXPECT_STREQ(kZipScript,
                 "Compress-Archive -LiteralPath ($env:KP_PATHS -split \"`n\") -DestinationPath $env:KP_DEST");
    EXPECT_STREQ(kRecycleScript,
                 "Add-Type -AssemblyName Microsoft.VisualBasic; foreach($p in ($env:KP_PATHS -split \"`n\")){ "
                 "if(Test-Path -LiteralPath $p -PathType Container){ [Microsoft.VisualBasic.FileIO.FileSystem]::"
                 "DeleteDirectory($p,'OnlyErrorDialogs','SendToRecycleBin') } else { [Microsoft.VisualBasic.FileIO."
                 "FileSystem]::DeleteFile($p,'OnlyErrorDialogs','SendToRecycleBin') } }");
}

}  // namespace
