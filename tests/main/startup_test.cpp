// The program's start: its one option, and which painter composites the windows (the raster
// one whenever the web engine runs without the GPU, unless the environment chose a backend).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "main/startup.h"

namespace kf::shell {
namespace {

TEST(Compositing, RasterPainterWithoutTheGpu) {
    struct Case {
        const char* flags;   // QTWEBENGINE_CHROMIUM_FLAGS, nullptr: unset
        const char* libgl;   // LIBGL_ALWAYS_SOFTWARE
        const char* chosen;  // QT_QUICK_BACKEND before
        const char* want;    // QT_QUICK_BACKEND after, nullptr: unset
    } cases[] = {
        {"--disable-gpu", nullptr, nullptr, "software"},
        {"--foo --disable-gpu --bar", nullptr, nullptr, "software"},
        {nullptr, "1", nullptr, "software"},
        {nullptr, nullptr, nullptr, nullptr},
        {"--disable-gpu-rasterization", nullptr, nullptr, nullptr},
        {"--disable-gpu", nullptr, "opengl", "opengl"},
    };
    auto set = [](const char* name, const char* v) {
        if (v) setenv(name, v, 1);
        else unsetenv(name);
    };
    for (const auto& c : cases) {
        set("QTWEBENGINE_CHROMIUM_FLAGS", c.flags);
        set("LIBGL_ALWAYS_SOFTWARE", c.libgl);
        set("QT_QUICK_BACKEND", c.chosen);
        unsetenv("QT_QUICKWIDGET_BACKEND");
        use_software_compositing_without_gpu();
        const char* got = getenv("QT_QUICK_BACKEND");
        EXPECT_EQ(got ? std::optional<std::string>(got) : std::nullopt,
                  c.want ? std::optional<std::string>(c.want) : std::nullopt)
            << (c.flags ? c.flags : "-") << " " << (c.libgl ? c.libgl : "-");
    }
    unsetenv("QT_QUICK_BACKEND");
    unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

TEST(ScanHidden, ExactWholeArgumentAnywhere) {
    struct Case {
        std::vector<const char*> args;
        bool hidden;
    } cases[] = {
        {{"kelpford"}, false},
        {{"kelpford", "--hidden"}, true},
        {{"--hidden"}, true},  // the program's own path is scanned too
        {{"kelpford", "--Hidden"}, false},
        {{"kelpford", "--hidden=1"}, false},
        {{"kelpford", " --hidden"}, false},
        {{"kelpford", "kelpford://auth?x", "--hidden"}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scan_hidden(static_cast<int>(c.args.size()), c.args.data()), c.hidden) << c.args.back();
}

}  // namespace
}  // namespace kf::shell
