// Recycle into the freedesktop Trash on the real disk: names at the length limit, and a
// file system that has no room left.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "actions/files/real_disk.h"
#include "common/utf8.h"
#include "support/files.h"

namespace fsys = std::filesystem;
using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;
using kf::testing::read_bytes;
using kf::testing::write_bytes;

namespace {

// The Path line of an info file, its %XX escapes undone.
std::string info_path(const std::string& info) {
    const auto at = info.find("\nPath=");
    if (at == std::string::npos) return {};
    const auto end = info.find('\n', at + 1);
    const std::string escaped = info.substr(at + 6, end - at - 6);
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size()) {
            out += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

class Trash : public kf::file_test::RealShare {
protected:
    void TearDown() override {
        if (!mount_point.empty()) ::umount2(mount_point.c_str(), MNT_DETACH);
        RealShare::TearDown();
    }

    fsys::path mount_point;  // a file system of the test's own, unmounted at its end
};

TEST_F(Trash, ANameAtTheLengthLimitGetsAShorterUniqueNameInTheTrash) {
    // 250 bytes in 86 characters: a name a job may use, too long for ".trashinfo" after it.
    std::string name;
    for (int i = 0; i < 82; ++i) name += "\u65E5";
    name += ".txt";
    ASSERT_EQ(name.size(), 250u);
    write_bytes(share / name, "first");
    write_bytes(share / "again" / name, "second");
    write_bytes(share / "short.txt", "short");
    auto r = run("files.recycle", {{"paths", {name, "again/" + name, "short.txt"}}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "Moved 3 items to the Recycle Bin (you can restore them from there).");
    EXPECT_FALSE(fsys::exists(share / name));
    EXPECT_FALSE(fsys::exists(share / "again" / name));

    // Each item lies in the Trash beside an info file of its name that says where it came from.
    std::map<std::string, std::string> origin_of_content;
    std::set<std::string> names;
    for (const auto& entry : fsys::directory_iterator(trash / "files")) {
        const auto in_trash = entry.path().filename().string();
        names.insert(in_trash);
        EXPECT_TRUE(kf::valid_utf8(in_trash)) << "cut inside a character";
        const auto info = read_bytes(trash / "info" / (in_trash + ".trashinfo"));
        ASSERT_FALSE(info.empty()) << in_trash;
        origin_of_content[read_bytes(entry.path())] = info_path(info);
    }
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(origin_of_content["first"], (share / name).string());
    EXPECT_EQ(origin_of_content["second"], (share / "again" / name).string());
    EXPECT_EQ(origin_of_content["short"], (share / "short.txt").string());
    EXPECT_TRUE(names.count("short.txt"));
}

TEST_F(Trash, AFileSystemWithNoInodesLeftGivesTheSystemsReason) {
    // A small file system of our own: the share and the Trash on it, every inode then taken.
    const auto disk = base / "disk";
    fsys::create_directory(disk);
    if (::mount("kf-trash-test", disk.c_str(), "tmpfs", 0, "size=4m,nr_inodes=64") != 0)
        GTEST_SKIP() << "a private tmpfs cannot be mounted here: " << std::strerror(errno);
    mount_point = disk;
    share_under(disk);
    write_bytes(share / "a.txt", "a");
    fsys::create_directories(trash);
    for (int i = 0;; ++i) {
        std::ofstream f(disk / ("fill" + std::to_string(i)));
        if (!f) break;
        ASSERT_LT(i, 1000);
    }
    auto r = run("files.recycle", {{"paths", {"a.txt"}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not move everything to the Recycle Bin. " + std::string(std::strerror(ENOSPC)));
    EXPECT_EQ(read_bytes(share / "a.txt"), "a");
}

}  // namespace
