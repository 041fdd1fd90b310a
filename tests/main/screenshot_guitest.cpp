// The screenshot action on real X servers started here: a wide screen, one just over the
// limit and a small one. The picture holds the whole desktop, at most 1,600 pixels wide,
// as a JPEG of quality 70.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// An X server of its own, on the display number it picks.
class XServer {
public:
    explicit XServer(const std::vector<std::string>& screen_args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp"};
        args.insert(args.end(), screen_args.begin(), screen_args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The first value of the first quantisation table: with the standard tables it is 10 at
// quality 70 (and 5 at 85, 8 at 75).
int first_quantisation_value(const std::string& jpeg) {
    for (std::size_t i = 2; i + 5 < jpeg.size();) {
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return -1;
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        const std::size_t len = (static_cast<unsigned char>(jpeg[i + 2]) << 8) |
                                static_cast<unsigned char>(jpeg[i + 3]);
        if (marker == 0xDB) return static_cast<unsigned char>(jpeg[i + 5]);
        i += 2 + len;
    }
    return -1;
}

bool reddish(QRgb p) { return qRed(p) > 180 && qGreen(p) < 80 && qBlue(p) < 80; }
bool darkish(QRgb p) { return qRed(p) < 60 && qGreen(p) < 60 && qBlue(p) < 60; }

TEST(Screenshot, TheWholeDesktopAtMostSixteenHundredWideAtQualitySeventy) {
    struct Case {
        const char* what;
        std::vector<std::string> server;
        int width, height;
    };
    const Case cases[] = {
        {"one wide screen", {"-screen", "0", "3200x900x24"}, 1600, 450},
        {"a screen just over the limit", {"-screen", "0", "1601x1000x24"}, 1600, 999},
        {"one small screen", {"-screen", "0", "1024x768x24"}, 1024, 768},
    };
    char tmpl[] = "/tmp/kf-screenshot-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        XServer x(c.server);
        ASSERT_FALSE(x.display().empty());
        const fs::path out = dir / "shot.jpg";
        fs::remove(out);
        kf::platform::ProcessSpec spec;
        spec.program = KF_SCREEN_DRIVER;
        spec.args = {out.string(), "mark"};
        spec.env = {{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", "xcb"}, {"TMPDIR", dir.string()}};
        spec.time_limit = std::chrono::seconds(30);
        auto r = kf::platform::run_process(spec);
        ASSERT_TRUE(r.exited()) << r.error_text;
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Took a picture of the screen."), std::string::npos) << r.out;

        std::ifstream in(out, std::ios::binary);
        const std::string jpeg((std::istreambuf_iterator<char>(in)), {});
        ASSERT_GT(jpeg.size(), 100u);
        EXPECT_EQ(first_quantisation_value(jpeg), 10);
        QImage image;
        ASSERT_TRUE(
            image.loadFromData(reinterpret_cast<const uchar*>(jpeg.data()), static_cast<int>(jpeg.size()), "JPEG"));
        EXPECT_EQ(image.width(), c.width);
        EXPECT_EQ(image.height(), c.height);
        // The left half is the bare desktop, the right half the red window: the picture holds
        // the whole width, not a part of it.
        const int y = image.height() / 2;
        EXPECT_TRUE(darkish(image.pixel(image.width() / 4, y)));
        EXPECT_TRUE(reddish(image.pixel(image.width() * 3 / 4, y)));
        EXPECT_TRUE(reddish(image.pixel(image.width() - 3, y)));
    }
    fs::remove_all(dir);
}

}  // namespace
