// Registering the kelpford: scheme at start-up: the desktop entry and the default handler are
// made when missing or different, and a start that finds them in place leaves them alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "main/app_context.h"
#include "main/links.h"
#include "main/page_table.h"
#include "support/environment.h"
#include "support/fake_programs.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kf::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether a program started from `file` still runs. A detached start returns once the program
// has started, so when none is left every call made so far has run and been recorded.
bool still_running(const fs::path& file) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream cmdline(it->path() / "cmdline");
        std::string argv0;
        if (std::getline(cmdline, argv0, '\0') && fs::path(argv0).lexically_normal() == file.lexically_normal())
            return true;
    }
    return false;
}

TEST(LinkScheme, RegistersWhatIsMissingAndLeavesWhatIsInPlace) {
    testing::TempDir home("kf-scheme");
    testing::EnvGuard config("XDG_CONFIG_HOME", (home.path / "config").string());
    testing::EnvGuard data("XDG_DATA_HOME", (home.path / "data").string());
    testing::FakePrograms fakes;
    fakes.add("xdg-mime", {{""}});
    static AppContext context = build_app_context(compiled_page_table());
    App app;
    app.context = &context;
    app.exe_path = "/opt/kelpford/bin/kelpford";
    const fs::path entry = home.path / "data" / "applications" / "com.kelpford.desktop.desktop";
    const fs::path mimeapps = home.path / "config" / "mimeapps.list";
    const std::vector<std::string> make_default{"default", "com.kelpford.desktop.desktop", "x-scheme-handler/kelpford"};
    auto wait_calls = [&](size_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fakes.calls("xdg-mime").size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return fakes.calls("xdg-mime").size();
    };

    struct Case {
        const char* name;
        const char* mimeapps;  // nullptr: no file
        bool asks_xdg_mime;
    } cases[] = {
        {"a first start", nullptr, true},
        {"another program is the handler",
         "[Default Applications]\nx-scheme-handler/kelpford=other.desktop;com.kelpford.desktop.desktop;\n", true},
        {"only added, not the default",
         "[Added Associations]\nx-scheme-handler/kelpford=com.kelpford.desktop.desktop;\n", true},
        {"already the default, as xdg-mime leaves it",
         "[Added Associations]\nx-scheme-handler/kelpford=other.desktop;\n\n[Default Applications]\n"
         "text/html=firefox.desktop\nx-scheme-handler/kelpford=com.kelpford.desktop.desktop\n",
         false},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(mimeapps);
        if (c.mimeapps) write_bytes(mimeapps, c.mimeapps);
        register_link_scheme(app);
        if (c.asks_xdg_mime) ++expected;
    }
    // The last start asked nothing: the calls of the others are all there is, once they have run.
    EXPECT_EQ(wait_calls(expected), expected);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (still_running(fakes.dir() / "xdg-mime") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(still_running(fakes.dir() / "xdg-mime"));
    const auto calls = fakes.calls("xdg-mime");
    ASSERT_EQ(calls.size(), expected);
    for (const auto& call : calls) EXPECT_EQ(call, make_default);

    // The entry names the program; a start that finds it so leaves the file as it is, and one
    // from another place writes it anew.
    const std::string text = read_bytes(entry);
    EXPECT_NE(text.find("\nExec=\"/opt/kelpford/bin/kelpford\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/kelpford;\n"), std::string::npos) << text;
    const ino_t before = inode_of(entry);
    register_link_scheme(app);
    EXPECT_EQ(inode_of(entry), before) << "rewritten although nothing changed";
    app.exe_path = "/usr/local/bin/kelpford";
    register_link_scheme(app);
    EXPECT_NE(read_bytes(entry).find("\nExec=\"/usr/local/bin/kelpford\" %u\n"), std::string::npos);
}

}  // namespace
}  // namespace kf::shell
