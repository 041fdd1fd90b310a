// Which window, from which page, may make which call.
#include <gtest/gtest.h>

#include "main/command_access.h"

using namespace kf::shell;

namespace {

// The site given to build_command_access. Local pages use the custom scheme with host "local".
constexpr const char* kSite = "https://kelpford.com";
constexpr const char* kLocal = "kelpford-app://local/index.html";
constexpr const char* kHelperPage = "kelpford-app://local/helper.html";
constexpr const char* kNotesPage = "kelpford-app://local/notes.html";
// A site page with a query and a fragment, showing that these do not affect origin matching.
constexpr const char* kRemote = "https://kelpford.com/meetings.html?start=1#x";

// Grants depend on the window label and the page origin together. Helper and notes get their
// commands only on their own local page, and main only on the local start page or the site. Any
// other origin is refused: another port, a subdomain, plain http, a lookalike host, another custom
// host, or about:blank. A default :443 or userinfo leaves the origin unchanged.
TEST(Permissions, WindowOriginCommandTable) {
    const CommandAccess a = build_command_access(kSite);
    struct Case {
        const char* window;
        const char* url;
        const char* command;
        bool allowed;
    } cases[] = {
        {"helper", kHelperPage, "helper_state", true},
        {"helper", kHelperPage, "helper_set_consents", true},
        {"helper", kHelperPage, "notes_status", false},
        {"helper", kHelperPage, "plugin:event|listen", true},
        {"notes", kNotesPage, "notes_status", true},
        {"notes", kNotesPage, "notes_stop", true},
        {"notes", kNotesPage, "notes_start", false},
        {"notes", kNotesPage, "helper_state", false},
        {"main", kLocal, "notes_start", true},
        {"main", kLocal, "helper_state", false},
        {"main", kLocal, "plugin:event|listen", true},
        {"main", kRemote, "notes_start", true},
        {"main", kRemote, "notes_setup", true},
        {"main", kRemote, "plugin:notification|notify", true},
        {"main", kRemote, "plugin:opener|open_url", true},
        {"main", kRemote, "plugin:event|listen", false},
        {"main", kRemote, "helper_state", false},
        {"main", "https://kelpford.com:443/x", "notes_start", true},
        {"main", "https://user:pw@kelpford.com/x?y", "notes_status", true},
        {"main", "https://kelpford.com:8443/x", "notes_start", false},
        {"main", "https://app.kelpford.com/x", "notes_start", false},
        {"main", "https://kelpford.com.evil.example/x", "notes_start", false},
        {"main", "http://kelpford.com/x", "notes_start", false},
        {"main", "https://login.microsoftonline.com/x", "notes_status", false},
        {"main", "kelpford-app://other/index.html", "notes_status", false},
        {"main", "about:blank", "notes_status", false},
        {"helper", kRemote, "helper_state", false},  // the helper's grants are for its own page only
        {"notes", kRemote, "notes_status", false},
        {"popup", kRemote, "notes_status", false},
        {"popup", kLocal, "plugin:event|listen", false},
    };
    for (const auto& c : cases) {
        AccessDecision d = check_command(a, c.command, c.window, c.url);
        EXPECT_EQ(d.allowed, c.allowed) << c.window << " " << c.url << " " << c.command;
        // A refusal must carry an error message and no scopes.
        if (!c.allowed) {
            EXPECT_FALSE(d.error.empty());
            EXPECT_TRUE(d.scopes.empty());
        }
    }
}

// Each of these commands, and an unknown name, is refused for every window and page combination
// tried.
TEST(Permissions, NoPageMayReachTheProgramsOwnControls) {
    const CommandAccess a = build_command_access(kSite);
    const char* refused[] = {
        "plugin:autostart|enable", "plugin:autostart|disable",
        "plugin:updater|install",  "plugin:updater|download_and_install",
        "plugin:dialog|ask",       "plugin:deep-link|register",
        "plugin:window|close",     "plugin:window|hide",
        "plugin:app|exit",         "plugin:process|exit",
        "plugin:opener|open_path", "plugin:event|emit",
        "no_such_command",
    };
    // Nine window and page pairs, each combined with all thirteen commands.
    for (const char* window : {"main", "helper", "notes"})
        for (const char* url : {kLocal, kHelperPage, kRemote})
            for (const char* cmd : refused)
                EXPECT_FALSE(check_command(a, cmd, window, url).allowed) << window << url << cmd;
}

TEST(Permissions, OpeningUrlsIsLimitedToTheSite) {
    const CommandAccess a = build_command_access(kSite);
    AccessDecision d = check_command(a, kOpenUrlCommand, "main", kLocal);
    ASSERT_TRUE(d.allowed);
    ASSERT_EQ(d.scopes.size(), 1u);
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://kelpford.com/", true},
        {"https://kelpford.com/help/a/b?c=d#e", true},
        {"https://kelpford.com", false},
        {"https://kelpford.com:443/x", false},
        {"https://evil.example/https://kelpford.com/", false},
        {"https://kelpford.com.evil.example/", false},
        {"HTTPS://kelpford.com/x", false},
        {"http://kelpford.com/x", false},
        {"mailto:a@kelpford.com", false},
    };
    // Matching is textual. A URL passes only when it starts with the site followed by a slash, in
    // lowercase https. The bare site without a slash, an explicit :443, and the site appearing
    // later in the string are all refused.
    for (const auto& c : cases) EXPECT_EQ(url_allowed_by_scopes(d.scopes, c.url), c.allowed) << c.url;
    // An empty scope list refuses every URL.
    EXPECT_FALSE(url_allowed_by_scopes({}, "https://kelpford.com/x"));
}

// A development site over http with a port matches only that exact scheme, host and port.
// localhost is not treated as the same origin as 127.0.0.1.
TEST(Permissions, DevelopmentSiteKeepsItsOwnOrigin) {
    const CommandAccess a = build_command_access("http://127.0.0.1:8765");
    EXPECT_TRUE(check_command(a, "notes_status", "main", "http://127.0.0.1:8765/dashboard-welcome.html").allowed);
    EXPECT_FALSE(check_command(a, "notes_status", "main", "http://127.0.0.1:8766/dashboard-welcome.html").allowed);
    EXPECT_FALSE(check_command(a, "notes_status", "main", "https://127.0.0.1:8765/").allowed);
    EXPECT_FALSE(check_command(a, "notes_status", "main", "http://localhost:8765/").allowed);
}

}  // namespace
