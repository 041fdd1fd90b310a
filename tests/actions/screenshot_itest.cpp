#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "actions/operations.h"
#include "actions/screenshot.h"

namespace fs = std::filesystem;

namespace kf::actions {
namespace {

struct Events {
    std::mutex mu;
    std::vector<std::string> log;
    void add(std::string e) {
        std::lock_guard lk(mu);
        log.push_back(std::move(e));
    }
};

struct FakeNotifier : platform::Notifier {
    std::shared_ptr<Events> events;
    void notify(const std::string& title, const std::string& body) override {
        events->add("notify " + title + "|" + body);
    }
};

struct FakeScreen : platform::Screen {
    std::shared_ptr<Events> events;
    std::optional<std::string> picture;
    std::string error = "The display could not be read.";
    std::optional<platform::ScreenImage> grab_primary(std::string* err) override {
        events->add("grab");
        if (!picture) {
            *err = error;
            return std::nullopt;
        }
        return platform::ScreenImage{*picture, 1600, 900};
    }
};

struct ScreenshotTest : ::testing::Test {
    fs::path tmp;
    std::string saved_tmpdir, saved_path;
    bool had_tmpdir = false;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    platform::Services app;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kf-shot-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        tmp = tmpl;
        const char* t = std::getenv("TMPDIR");
        had_tmpdir = t;
        saved_tmpdir = t ? t : "";
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("TMPDIR", (tmp / "temp").c_str(), 1);
        fs::create_directories(tmp / "temp");
        auto n = std::make_shared<FakeNotifier>();
        n->events = events;
        screen->events = events;
        app.notifier = n;
        app.screen = screen;
    }
    void TearDown() override {
        if (had_tmpdir) setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        else unsetenv("TMPDIR");
        setenv("PATH", saved_path.c_str(), 1);
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    bool temp_is_empty() { return fs::is_empty(tmp / "temp"); }
};

TEST_F(ScreenshotTest, TellsThePersonThenReturnsThePicture) {
    screen->picture = std::string("\xFF\xD8\xFF\xE0 picture", 12);
    auto r = screen_screenshot(json::array(), app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().message, "Took a picture of the screen.");
    EXPECT_EQ(r.value().data, (json{{"bytes", 12}}));
    ASSERT_TRUE(r.value().screenshot);
    EXPECT_EQ(*r.value().screenshot, *screen->picture);
    EXPECT_EQ(events->log,
              (std::vector<std::string>{"notify Kelpford|Your helper is taking a picture of your screen.", "grab"}));
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(ScreenshotTest, SizeLimitAndFailuresLeaveNothingBehind) {
    screen->picture = std::string(kMaxPictureBytes, 'j');
    auto exact = screen_screenshot(json::object(), app);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact.value().data["bytes"], kMaxPictureBytes);
    EXPECT_TRUE(temp_is_empty());

    screen->picture = std::string(kMaxPictureBytes + 1, 'j');
    auto big = screen_screenshot(json::object(), app);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "The picture was too large to send.");
    EXPECT_TRUE(temp_is_empty());

    screen->picture.reset();
    auto failed = screen_screenshot(json::object(), app);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Could not take the picture. The display could not be read.");
    EXPECT_TRUE(temp_is_empty());

    app.screen.reset();
    EXPECT_EQ(screen_screenshot(json::object(), app).error(), "Could not take the picture. No screen is available.");
}

TEST_F(ScreenshotTest, TheScriptWritesWhereKpOutSays) {
    // A stand-in for PowerShell that writes a picture to $KP_OUT, reports its file's folder
    // mode, then fails or not as told.
    fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    {
        std::ofstream s(bin / "powershell.exe");
        s << "#!/bin/sh\n"
             "printf 'JPEGDATA' > \"$KP_OUT\"\n"
             "echo \"$KP_OUT\" > '"
          << (tmp / "kp_out").string()
          << "'\n"
             "stat -c %a \"$(dirname \"$KP_OUT\")\" > '"
          << (tmp / "mode").string()
          << "'\n"
             "if [ -e '"
          << (tmp / "fail").string() << "' ]; then echo 'Exception calling CopyFromScreen' >&2; exit 1; fi\n";
    }
    chmod((bin / "powershell.exe").c_str(), 0755);
    setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

    auto r = take_screenshot(app, capture_with_powershell);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r.value().screenshot, "JPEGDATA");
    std::ifstream kp(tmp / "kp_out"), mode(tmp / "mode");
    std::string kp_out, m;
    std::getline(kp, kp_out);
    std::getline(mode, m);
    EXPECT_EQ(fs::path(kp_out).parent_path().parent_path(), tmp / "temp");
    EXPECT_EQ(fs::path(kp_out).filename().string().rfind("kp-shot-", 0), 0u);
    EXPECT_EQ(m, "700");
    EXPECT_TRUE(temp_is_empty());

    std::ofstream(tmp / "fail") << "";
    auto failed = take_screenshot(app, capture_with_powershell);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Could not take the picture. Exception calling CopyFromScreen");
    EXPECT_TRUE(temp_is_empty());
}

}  // namespace
}  // namespace kf::actions
