// Copy and zip of an item that is no file or folder (a FIFO, a socket, a device, or a link
// swapped in while the task runs), on the real disk: the task either made what it says, or
// fails and made nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "actions/files/real_disk.h"
#include "actions/files/zip_entries.h"
#include "support/files.h"

namespace fsys = std::filesystem;
using namespace kf::actions;
using namespace kf::actions::files;
using kf::json;
using kf::testing::read_bytes;
using kf::testing::write_bytes;

namespace {

// Makes the entry `p` of the given kind; false when this system does not let us (a device
// needs privileges).
bool make_special(const fsys::path& p, const std::string& kind) {
    if (kind == "fifo") return ::mkfifo(p.c_str(), 0644) == 0;
    if (kind == "device") return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return bound;
}

class SpecialItems : public kf::file_test::RealShare {
protected:
    void SetUp() override {
        RealShare::SetUp();
        fsys::create_directories(share / "dst");
    }
};

TEST_F(SpecialItems, AnItemThatIsNoFileOrFolderIsNeitherCopiedNorZipped) {
    for (const std::string kind : {"fifo", "socket", "device"}) {
        SCOPED_TRACE(kind);
        if (!make_special(share / kind, kind)) {
            std::cout << "[special] no " << kind << " can be made here; left out\n";
            continue;
        }
        auto copied = run("files.copy", {{"from", kind}, {"to_dir", "dst"}});
        ASSERT_FALSE(copied.ok()) << copied.value().message;
        EXPECT_EQ(copied.error(), "\"" + kind +
                                      "\" is not a file or a folder (a link, pipe, socket or device), so it was "
                                      "not copied.");
        EXPECT_FALSE(fsys::exists(fsys::symlink_status(share / "dst" / kind)));

        auto zipped = run("files.zip", {{"paths", {kind}}, {"zip_name", "z"}});
        ASSERT_FALSE(zipped.ok()) << zipped.value().message;
        EXPECT_EQ(zipped.error(), "Could not make the zip. \"" + kind +
                                      "\" is not a file or a folder (a link, pipe, socket or device), so it was "
                                      "not zipped.");
        EXPECT_FALSE(fsys::exists(share / "z.zip"));

        // Beside a real file it still spoils the whole archive: the count would name it.
        write_bytes(share / "real.txt", "real");
        zipped = run("files.zip", {{"paths", {"real.txt", kind}}, {"zip_name", "z"}});
        EXPECT_FALSE(zipped.ok());
        EXPECT_FALSE(fsys::exists(share / "z.zip"));
    }
}

// The file "f.txt" keeps trading places with a FIFO or with a link to another file of the
// share. Whatever the timing, a copy or zip that answers success made what it says.
TEST_F(SpecialItems, AnItemSwappedForAFifoOrALinkNeverGivesAnEmptySuccess) {
    constexpr int kTries = 150;
    write_bytes(share / "other.txt", "other bytes");
    struct Case {
        const char* swapped_in;
        const char* task;
    };
    for (const Case c : {Case{"fifo", "files.copy"}, Case{"fifo", "files.zip"}, Case{"link", "files.copy"},
                         Case{"link", "files.zip"}}) {
        SCOPED_TRACE(std::string(c.swapped_in) + " " + c.task);
        const auto file = share / "f.txt";
        const auto other = share / "swap";
        fsys::remove_all(file);
        fsys::remove_all(other);
        write_bytes(file, "file bytes");
        if (std::string(c.swapped_in) == "fifo") ASSERT_EQ(::mkfifo(other.c_str(), 0644), 0);
        else fsys::create_symlink("other.txt", other);
        int empty_successes = 0, successes = 0, failures = 0;
        kf::file_test::Swapper swapper(file, other);
        for (int i = 0; i < kTries; ++i) {
            fsys::remove_all(share / "dst");
            fsys::create_directory(share / "dst");
            fsys::remove(share / "z.zip");
            swapper.start();
            auto r = std::string(c.task) == "files.copy" ? run(c.task, {{"from", "f.txt"}, {"to_dir", "dst"}})
                                                         : run(c.task, {{"paths", {"f.txt"}}, {"zip_name", "z"}});
            swapper.stop();
            if (!r.ok()) {
                ++failures;
                // A failed task leaves nothing behind.
                if (!fsys::is_empty(share / "dst") || fsys::exists(share / "z.zip")) ++empty_successes;
                continue;
            }
            ++successes;
            bool made = false;
            if (std::string(c.task) == "files.copy") {
                // "Copied {name} into dst.": the name resolved may be the link's target.
                for (const char* name : {"f.txt", "other.txt"}) {
                    const auto to = share / "dst" / name;
                    if (r.value().message == "Copied " + std::string(name) + " into dst." &&
                        fsys::is_regular_file(fsys::symlink_status(to)) && !read_bytes(to).empty())
                        made = true;
                }
            } else {
                const auto entries = kf::file_test::zip_entries(share / "z.zip");
                made = r.value().message.ends_with(" with 1 item.") && entries.size() == 1 &&
                       (entries[0].second == "file bytes" || entries[0].second == "other bytes");
            }
            if (!made) ++empty_successes;
        }
        std::cout << "[special swap] " << c.swapped_in << " " << c.task << ": " << successes << " succeeded, "
                  << failures << " failed, " << empty_successes << " answered what was not made\n";
        EXPECT_EQ(empty_successes, 0);
        EXPECT_GT(successes, 0);
    }
}

}  // namespace
