// The screen picture's private folder and file on the real Windows file system, and the
// screenshot action around them with a capture that writes a picture as the real one does.
#include "actions/picture_file.h"

#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "actions/screenshot.h"
#include "common/utf8_path.h"

namespace kf::actions {
namespace {

namespace fs = std::filesystem;

// Each PrivateFolder makes its own new folder. write_new_private_file returns nothing on success
// and an error text when the file already exists. Once the folders go out of scope, both the file
// and its folder are gone.
TEST(WindowsPictureFile, FolderIsNewEachTimeAndGoesWithItsFile) {
    std::string file_path;
    {
        PrivateFolder a, b;
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(b.ok());
        file_path = a.file("kp-shot.jpg");
        EXPECT_NE(path_from_utf8(b.file("kp-shot.jpg")).parent_path(), path_from_utf8(file_path).parent_path());
        ASSERT_FALSE(write_new_private_file(file_path, "picture"));
        // A file that is already there is never written over.
        auto again = write_new_private_file(file_path, "other");
        ASSERT_TRUE(again.has_value());
        EXPECT_FALSE(again->empty());
        std::string bytes;
        ASSERT_EQ(read_picture_file(file_path, 100, bytes), PictureRead::Ok);
        EXPECT_EQ(bytes, "picture");
    }
    EXPECT_FALSE(fs::exists(path_from_utf8(file_path)));
    EXPECT_FALSE(fs::exists(path_from_utf8(file_path).parent_path()));
}

// The size limit is inclusive: 101 bytes pass with max 101 and are TooLarge with max 100. A
// missing path and a folder both give Failed.
TEST(WindowsPictureFile, ReadRefusesWhatIsNotAPictureOfTheAllowedSize) {
    PrivateFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string path = folder.file("kp-shot.jpg");
    ASSERT_FALSE(write_new_private_file(path, std::string(101, 'x')));
    struct Case {
        const char* what;
        std::string path;
        std::uint64_t max;
        PictureRead expected;
    };
    const Case cases[] = {
        {"exactly the limit", path, 101, PictureRead::Ok},
        {"one byte over", path, 100, PictureRead::TooLarge},
        {"no such file", path + ".missing", 1000, PictureRead::Failed},
        {"a folder", path_to_utf8(path_from_utf8(path).parent_path()), 1000, PictureRead::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes;
        EXPECT_EQ(read_picture_file(c.path, c.max, bytes), c.expected);
    }
}

TEST(WindowsScreenshot, ThePictureWrittenByTheCaptureIsSentAndItsFolderRemoved) {
    platform::Services app;
    struct Case {
        const char* what;
        std::string picture;
        int exit_code;
        bool ok;
        std::string text;
    };
    const Case cases[] = {
        {"a picture", std::string("\xff\xd8\xff\xe0", 4) + std::string(2000, 'p'), 0, true,
         "Took a picture of the screen."},
        {"too large", std::string(kMaxPictureBytes + 1, 'p'), 0, false, "The picture was too large to send."},
        {"the capture failed", "", 1, false, "Could not take the picture. no screen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string seen_path;
        auto r = take_screenshot(app, [&](const std::string& path) {
            seen_path = path;
            ProgramOutput po;
            po.exit_code = c.exit_code;
            // An empty result from the write means the picture was written.
            if (c.exit_code == 0) EXPECT_FALSE(write_new_private_file(path, c.picture));
            else po.stderr_text = "no screen";
            return ProgramResult(po);
        });
        ASSERT_EQ(r.ok(), c.ok) << r.error();
        if (c.ok) {
            EXPECT_EQ(r.value().message, c.text);
            EXPECT_EQ(r.value().screenshot, c.picture);
            EXPECT_EQ(r.value().data["bytes"], c.picture.size());
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
        ASSERT_FALSE(seen_path.empty());
        EXPECT_FALSE(fs::exists(path_from_utf8(seen_path).parent_path()));
    }
}

}  // namespace
}  // namespace kf::actions
