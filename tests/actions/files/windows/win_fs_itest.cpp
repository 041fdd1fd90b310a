// The Windows file system under the file tasks, on the real disk: handles opened relative
// to their folder's handle, names that are not one plain entry refused, creating calls that
// never replace, removals only of the entry that was checked, and the tasks themselves run
// on it.
#include <windows.h>
#include <winioctl.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "actions/files/fs.h"
#include "actions/files/tasks.h"
#include "common/utf8_path.h"
#include "platform/windows/wine.h"

using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;
namespace fsys = std::filesystem;

namespace {

// Creates any missing parent folders first, so a nested path such as Reports/q1.pdf can be written
// in one call; binary mode keeps the bytes exactly as given.
void write(const fsys::path& p, const std::string& content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_all(ReadHandle& h) {
    std::string out;
    char buf[4096];
    // Keeps reading until read returns zero or a negative count, which ends the loop for both end
    // of file and an error.
    for (long long n; (n = h.read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A junction from `link` to `target`, made the way mklink /J does; false where the file
// system cannot hold one.
bool make_junction(const fsys::path& link, const fsys::path& target) {
    // The link must already exist as an empty folder before a mount-point reparse point can be set
    // on it; FILE_FLAG_OPEN_REPARSE_POINT opens that folder itself rather than anything it points
    // to.
    fsys::create_directories(link);
    HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::wstring sub = L"\\??\\" + target.wstring(), print = target.wstring();
    // Layout: an 8-byte header (tag, data length, reserved), four 16-bit offset and length fields,
    // then both UTF-16 names with their terminating NULs. For a 10-character target, sub is 14
    // characters, so the buffer is 16 + (14 + 10 + 2) * 2 = 68 bytes.
    std::vector<unsigned char> buf(8 + 8 + (sub.size() + print.size() + 2) * 2);
    auto put16 = [&](std::size_t at, std::size_t v) {
        buf[at] = static_cast<unsigned char>(v & 0xFF);
        buf[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buf.data(), &tag, 4);
    // The data length excludes the 8-byte header; in the 68-byte example it is 60.
    put16(4, buf.size() - 8);
    put16(8, 0);
    put16(10, sub.size() * 2);
    // The print name starts right after the substitute name and its NUL: offset 30 in the example,
    // with length 20.
    put16(12, (sub.size() + 1) * 2);
    put16(14, print.size() * 2);
    std::memcpy(buf.data() + 16, sub.c_str(), (sub.size() + 1) * 2);
    std::memcpy(buf.data() + 16 + (sub.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
    DWORD got = 0;
    const bool ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr,
                                      0, &got, nullptr);
    ::CloseHandle(h);
    return ok;
}

class WinDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the tick count make each test's folder unique, so repeated or
        // parallel runs never share leftovers.
        base = fsys::temp_directory_path() /
               (L"kf-winfs-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()));
        share = base / L"Share";
        outside = base / L"outside";
        fsys::create_directories(share);
        fsys::create_directories(outside);
        // The root is canonicalised before it is opened; TheRootIsProvedByItsHandle relies on this
        // form beginning with \\?\.
        auto canon = fs->canonical(kf::path_to_utf8(share));
        ASSERT_TRUE(canon) << canon.error();
        root_path = *canon;
        auto root = fs->open_root(root_path);
        ASSERT_TRUE(root) << root.error();
        dir = *root;
        env.fs = fs.get();
        key = folder_key(kf::path_to_utf8(share));
        folders = {Folder{key, kf::path_to_utf8(share), "Share"}};
    }
    void TearDown() override {
        // Releases the root handle before the tree is deleted, so the folder is no longer held
        // open by the test.
        dir.reset();
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fsys::remove_all(base, ec);
    }
    ActionResult run(const std::string& id, json args) {
        // Every task call is pointed at the one Share folder by its key, so callers pass only the
        // task's own arguments.
        args["folder"] = key;
        return run_file_action_in(env, id, args, folders);
    }

    std::shared_ptr<FileSystem> fs = system_file_system();
    fsys::path base, share, outside;
    std::string root_path;
    DirRef dir;
    FileTaskEnv env;
    std::string key;
    std::vector<Folder> folders;
};

TEST_F(WinDisk, TheRootIsProvedByItsHandle) {
    EXPECT_EQ(fs->style(), PathStyle::Windows);
    EXPECT_EQ(root_path.rfind("\\\\?\\", 0), 0u) << root_path;
    // where() reports the path the handle actually lies at, and it must equal the canonical path
    // it was opened from.
    EXPECT_EQ(dir->where(), std::optional<std::string>(root_path));
    // A path that is not where the opened folder lies is refused.
    EXPECT_FALSE(fs->open_root(root_path + "\\..\\outside"));
    // A folder that does not exist is refused, and so is a path naming a file rather than a
    // folder.
    EXPECT_FALSE(fs->open_root(kf::path_to_utf8(base / L"missing")));
    write(share / L"file.txt", "x");
    EXPECT_FALSE(fs->open_root(root_path + "\\file.txt"));
}

TEST_F(WinDisk, OnlyOnePlainNameIsEverAccepted) {
    fsys::create_directories(share / L"sub");
    write(outside / L"secret.txt", "outside");
    write(share / L"sub" / L"a.txt", "a");
    // Each entry breaks the single-plain-name rule in its own way: dot entries, either separator,
    // alternate-stream syntax, a parent escape, an embedded NUL (built with an explicit length of
    // 3 so the NUL survives), and an absolute drive path.
    const std::string bad[] = {
        ".", "..", "sub\\a.txt", "sub/a.txt", "a.txt:stream", "..\\outside", std::string("a\0b", 3), "C:\\Windows"};
    for (const auto& name : bad) {
        EXPECT_FALSE(fs->stat_at(*dir, name)) << name;
        EXPECT_FALSE(fs->open_read_at(*dir, name)) << name;
        EXPECT_FALSE(fs->open_dir(*dir, {name})) << name;
        EXPECT_FALSE(fs->make_folder_at(*dir, name)) << name;
        EXPECT_FALSE(fs->create_file_at(*dir, name)) << name;
        // The source "sub" exists, so only the bad destination name can cause this refusal.
        EXPECT_FALSE(fs->rename_at(*dir, "sub", *dir, name)) << name;
    }
    // An empty name is refused for reading, although stat_at treats it as the folder itself
    // further on.
    EXPECT_FALSE(fs->open_read_at(*dir, ""));
    // None of the refused calls reached outside the share or moved sub's contents.
    EXPECT_EQ(read(outside / L"secret.txt"), "outside");
    EXPECT_TRUE(fsys::exists(share / L"sub" / L"a.txt"));
}

TEST_F(WinDisk, CreatingNeverReplacesAndIdentitiesAgree) {
    write(share / L"taken.txt", "old");
    fsys::create_directories(share / L"Folder");
    EXPECT_FALSE(fs->create_file_at(*dir, "taken.txt"));
    EXPECT_FALSE(fs->make_folder_at(*dir, "Folder"));
    // A folder cannot be made over an existing file either, and the file keeps its content.
    EXPECT_FALSE(fs->make_folder_at(*dir, "taken.txt"));
    EXPECT_EQ(read(share / L"taken.txt"), "old");

    const std::string name = "Zo\xc3\xab \xe2\x9c\x93.bin";
    // The content mixes CR LF, a lone LF, a 0x1A byte and a NUL, so any text-mode translation or
    // stop at NUL would change what is read back.
    const std::string bytes("line\r\nnext\n\x1a\0end", 15);
    auto w = fs->create_file_at(*dir, name);
    ASSERT_TRUE(w) << w.error();
    EXPECT_TRUE((*w)->write(bytes.data(), bytes.size()));
    // The id is taken from the still-open writer; stat_at and the read handle must report the same
    // entry later.
    const EntryId made = (*w)->id();
    EXPECT_TRUE((*w)->finish());
    EXPECT_EQ(read(share / kf::path_from_utf8(name)), bytes);
    auto st = fs->stat_at(*dir, name);
    ASSERT_TRUE(st);
    EXPECT_EQ(id_of(*st), made);
    EXPECT_EQ(st->size, bytes.size());
    EXPECT_TRUE(is_regular_file(*st));
    auto r = fs->open_read_at(*dir, name);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->id(), made);
    EXPECT_EQ(read_all(**r), bytes);

    auto folder = fs->make_folder_at(*dir, "New");
    ASSERT_TRUE(folder) << folder.error();
    auto opened = fs->open_dir(*dir, {"New"});
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)->id(), *folder);
    // An empty name with stat_at describes the folder the handle refers to, so its id must equal
    // the handle's own.
    auto self = fs->stat_at(*dir, "");
    ASSERT_TRUE(self);
    EXPECT_TRUE(is_folder(*self));
    EXPECT_EQ(id_of(*self), dir->id());
}

TEST_F(WinDisk, ListingDeliversNamesSizesAndKinds) {
    write(share / L"one.txt", "12345");
    write(share / L"Zo\u00eb.txt", "");
    fsys::create_directories(share / L"Sub");
    // With a limit of 100 every entry fits. Exactly three are expected, so the listing includes no
    // dot entries.
    auto all = fs->list(*dir, 100);
    ASSERT_TRUE(all) << all.error();
    std::map<std::string, EntryAttrs> seen;
    for (const auto& e : all->entries) {
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->attrs);
        seen[e->name] = *e->attrs;
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen["one.txt"].size, 5u);
    EXPECT_TRUE(is_regular_file(seen["one.txt"]));
    // The wide name written above comes back as its UTF-8 form.
    EXPECT_TRUE(seen.count("Zo\xc3\xab.txt"));
    EXPECT_TRUE(is_folder(seen["Sub"]));
    EXPECT_EQ(id_of(seen["one.txt"]), id_of(*fs->stat_at(*dir, "one.txt")));
    // A limit of 2 cuts the three entries down to two.
    EXPECT_EQ(fs->list(*dir, 2)->entries.size(), 2u);
}

TEST_F(WinDisk, RenamesNeverReplaceAndHandlesFollowTheirFolder) {
    write(share / L"a.txt", "a");
    write(share / L"b.txt", "b");
    fsys::create_directories(share / L"Inner");
    EXPECT_FALSE(fs->rename_at(*dir, "a.txt", *dir, "b.txt"));  // the name is taken
    EXPECT_EQ(read(share / L"b.txt"), "b");
    auto inner = fs->open_dir(*dir, {"Inner"});
    ASSERT_TRUE(inner);
    // A rename can move an entry between two folder handles, not just within one folder.
    EXPECT_TRUE(fs->rename_at(*dir, "a.txt", **inner, "moved.txt"));
    EXPECT_EQ(read(share / L"Inner" / L"moved.txt"), "a");
    // Another program renames the folder: the handle still acts inside it.
    ASSERT_TRUE(::MoveFileW((share / L"Inner").c_str(), (share / L"Renamed").c_str()));
    auto w = fs->create_file_at(**inner, "late.txt");
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE((*w)->finish());
    // The handle followed Inner to its new name, so the file appears under Renamed.
    EXPECT_TRUE(fsys::exists(share / L"Renamed" / L"late.txt"));
}

TEST_F(WinDisk, CopiesCountBytesAndLeaveNothingBehindWhenCut) {
    write(share / L"src.bin", std::string(300000, 'z'));
    // The 1 MiB limit is above the 300000-byte source, so the copy completes and reports every
    // byte.
    auto copied = fs->copy_file_at(*dir, "src.bin", *dir, "copy.bin", 1u << 20);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->bytes, 300000u);
    EXPECT_EQ(copied->id, id_of(*fs->stat_at(*dir, "copy.bin")));
    EXPECT_EQ(read(share / L"copy.bin"), std::string(300000, 'z'));
    // A limit of 1000 bytes is below the source size, so the copy stops with the over-limit error
    // and kind, and leaves no partial cut.bin.
    auto cut = fs->copy_file_at(*dir, "src.bin", *dir, "cut.bin", 1000);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), kCopyOverLimit);
    EXPECT_EQ(cut.kind(), kf::FailKind::OverLimit);
    EXPECT_FALSE(fsys::exists(share / L"cut.bin"));
    EXPECT_FALSE(fs->copy_file_at(*dir, "src.bin", *dir, "copy.bin", 1u << 20));  // taken
    // The refused copy onto the taken name left the existing copy at full size.
    EXPECT_EQ(fsys::file_size(share / L"copy.bin"), 300000u);
}

TEST_F(WinDisk, RemovalsTakeOnlyTheEntryThatWasChecked) {
    write(share / L"mine.txt", "mine");
    const EntryId mine = id_of(*fs->stat_at(*dir, "mine.txt"));
    // Another program moves it away and puts a different file under the same name (the
    // original kept, so its number cannot be reused for the newcomer).
    fsys::rename(share / L"mine.txt", outside / L"mine.txt");
    write(share / L"mine.txt", "theirs");
    EXPECT_FALSE(fs->remove_file_at(*dir, "mine.txt", mine));  // not the one made
    EXPECT_EQ(read(share / L"mine.txt"), "theirs");
    const EntryId theirs = id_of(*fs->stat_at(*dir, "mine.txt"));
    EXPECT_TRUE(fs->remove_file_at(*dir, "mine.txt", theirs));
    EXPECT_FALSE(fsys::exists(share / L"mine.txt"));

    auto made = fs->make_folder_at(*dir, "Empty");
    ASSERT_TRUE(made);
    EXPECT_FALSE(fs->remove_file_at(*dir, "Empty", *made));  // a folder is not a file
    // An empty folder is removed only through the folder call, with the id it was made with.
    EXPECT_TRUE(fs->remove_empty_folder_at(*dir, "Empty", *made));
    EXPECT_FALSE(fsys::exists(share / L"Empty"));
}

TEST_F(WinDisk, AJunctionIsNeverFollowed) {
    write(outside / L"secret.txt", "outside");
    // A junction that cannot be made is accepted only under Wine, where the test is skipped; on
    // Windows it fails.
    if (!make_junction(share / L"Out", outside)) {
        ASSERT_TRUE(kf::test::under_wine()) << "a junction could not be made";
        GTEST_SKIP() << "needs a real Windows machine: Wine's file system holds no junctions";
    }
    auto st = fs->stat_at(*dir, "Out");
    ASSERT_TRUE(st);
    // stat_at reports the junction as a link, not as the folder it points to.
    EXPECT_TRUE(is_symbolic_link(*st));
    EXPECT_FALSE(fs->open_dir(*dir, {"Out"}));
    // An empty component list opens the root itself, which still succeeds next to the refusals.
    auto out = fs->open_dir(*dir, {});
    ASSERT_TRUE(out);
    EXPECT_FALSE(fs->open_read_at(*dir, "Out"));
    auto listed = fs->list(*dir, 10);
    ASSERT_TRUE(listed);
    // The listing shows the junction as one link entry and never the target's contents.
    ASSERT_EQ(listed->entries.size(), 1u);
    EXPECT_TRUE(is_symbolic_link(*listed->entries[0]->attrs));
    // The list task is refused on the junction as well, and the file behind it stays unread and
    // unchanged.
    EXPECT_FALSE(run("files.list", {{"path", "Out"}}).ok());
    EXPECT_EQ(read(outside / L"secret.txt"), "outside");
}

// Names Windows opens as devices are never made, whatever their case or extension; names that
// only look like them are ordinary.
TEST_F(WinDisk, DeviceNamesAreNeverMade) {
    write(share / L"report.txt", "r");
    const std::string devices[] = {"COM\xc2\xb9",     "lpt\xc2\xb2", "Com\xc2\xb3.txt",
                                   "CONIN$",          "conout$.log", "CoNiN$.x.y",
                                   "LPT\xc2\xb3.tar", "COM0",        "lpt9.txt"};
    for (const auto& name : devices) {
        auto made = run("files.make_folder", {{"path", name}});
        ASSERT_FALSE(made.ok()) << name;
        // make_folder names the offending path in its refusal, while rename gives a fixed message
        // for the new name.
        EXPECT_EQ(made.error(), "\"" + name + "\" is not a path this helper may use.");
        auto renamed = run("files.rename", {{"path", "report.txt"}, {"new_name", name}});
        ASSERT_FALSE(renamed.ok()) << name;
        EXPECT_EQ(renamed.error(), "That new name is not allowed.");
    }
    std::set<std::wstring> names;
    // After every refused attempt only report.txt is in Share, so neither task created or renamed
    // anything.
    for (const auto& e : fsys::directory_iterator(share)) names.insert(e.path().filename().wstring());
    EXPECT_EQ(names, std::set<std::wstring>{L"report.txt"});
    // "COM¹0" is written in two parts so that the 0 is not read into the \xb9 escape.
    for (const std::string& name : std::vector<std::string>{"CONIN", "conout", std::string("COM\xc2\xb9") + "0",
                                                            "LPT\xc2\xb4", "COM\xc2\xb2x.txt"}) {
        auto made = run("files.make_folder", {{"path", name}});
        EXPECT_TRUE(made.ok()) << name << ": " << (made.ok() ? "" : made.error());
        EXPECT_TRUE(fsys::is_directory(share / kf::path_from_utf8(name))) << name;
    }
}

TEST_F(WinDisk, TasksRunOnTheRealFileSystem) {
    write(share / L"Reports" / L"q1.pdf", "same bytes");
    write(share / L"Reports" / L"q1 copy.pdf", "same bytes");
    write(share / L"notes.txt", "other");
    write(share / L".git-credentials", "secret");

    auto list = run("files.list", {});
    ASSERT_TRUE(list.ok()) << list.error();
    // The two items are the Reports folder and notes.txt.
    EXPECT_EQ(list.value().message, "Share has 2 items.");  // the key file is not listed

    auto dups = run("files.find_duplicates", {});
    ASSERT_TRUE(dups.ok()) << dups.error();
    // The only group is the two PDFs under Reports that hold the same bytes.
    EXPECT_EQ(dups.value().data["groups"].size(), 1u) << dups.value().data.dump();

    ASSERT_TRUE(run("files.make_folder", {{"path", "Archive"}}).ok());
    EXPECT_TRUE(fsys::is_directory(share / L"Archive"));
    auto rename = run("files.rename", {{"path", "notes.txt"}, {"new_name", "notes-old.txt"}});
    ASSERT_TRUE(rename.ok()) << rename.error();
    EXPECT_EQ(read(share / L"notes-old.txt"), "other");
    auto move = run("files.move", {{"from", "notes-old.txt"}, {"to_dir", "Archive"}});
    ASSERT_TRUE(move.ok()) << move.error();
    EXPECT_TRUE(fsys::exists(share / L"Archive" / L"notes-old.txt"));
    // Copying a folder copies its contents too, into Archive/Reports.
    auto copy = run("files.copy", {{"from", "Reports"}, {"to_dir", "Archive"}});
    ASSERT_TRUE(copy.ok()) << copy.error();
    EXPECT_EQ(read(share / L"Archive" / L"Reports" / L"q1.pdf"), "same bytes");
    // A path that climbs out of the share is refused, and the hidden key file can be neither
    // renamed nor altered.
    EXPECT_FALSE(run("files.list", {{"path", "..\\outside"}}).ok());
    EXPECT_FALSE(run("files.rename", {{"path", ".git-credentials"}, {"new_name", "x"}}).ok());
    EXPECT_EQ(read(share / L".git-credentials"), "secret");
}

}  // namespace
