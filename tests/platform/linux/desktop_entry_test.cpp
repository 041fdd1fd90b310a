#include <gtest/gtest.h>

#include "platform/linux/desktop_entry.h"

namespace kf::platform {
namespace {

TEST(QuoteExecArgument, SurvivesBothLayersOfADesktopEntry) {
    struct Case {
        const char* path;
        const char* quoted;
    } cases[] = {
        {"/usr/bin/kelpford", R"("/usr/bin/kelpford")"},
        {"/opt/Kelp ford/bin/kelpford", R"("/opt/Kelp ford/bin/kelpford")"},
        {"/opt/kelp\"ford", R"("/opt/kelp\"ford")"},
        {"/opt/$HOME/`x`", R"("/opt/\$HOME/\`x\`")"},
        // A '%' would otherwise be read as a field code and swallow the closing quote.
        {"/opt/100%/kelpford", R"("/opt/100%%/kelpford")"},
        {"/opt/a\\b", R"("/opt/a\\\\b")"},
        {"/opt/a\\", R"("/opt/a\\\\")"},
        // A line break must not start a new key of the entry.
        {"/opt/a\nHidden=true", R"("/opt/a\nHidden=true")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.path), c.quoted) << c.path;
}

}  // namespace
}  // namespace kf::platform
