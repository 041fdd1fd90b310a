// The main window's pop-up decisions and its navigation script.
#include <gtest/gtest.h>

#include "main/main_window.h"

using namespace kf;
using namespace kf::shell;

// In-app pop-ups are allowed only over https for the site's host and its subdomains (not lookalike
// hosts such as evilkelpford.com), for the sign-in host itself but not its subdomains, and for
// about:blank. Other https or http addresses and mailto open externally; any other scheme, the
// app's own included, is denied.
TEST(MainWindow, NewWindowDecisionTable) {
    const std::string site = "https://kelpford.com";
    using A = NewWindowAction;
    struct Case {
        const char* url;
        A action;
    } cases[] = {
        {"https://kelpford.com/room", A::AllowPopup},
        {"https://KELPFORD.com/room", A::AllowPopup},     // hosts compare as the parser lower-cases them
        {"http://kelpford.com/room", A::OpenExternally},  // in-app pop-ups only over https
        {"https://app.kelpford.com/x", A::AllowPopup},
        {"http://app.kelpford.com/x", A::OpenExternally},
        {"https://evilkelpford.com/x", A::OpenExternally},
        {"https://login.microsoftonline.com/oauth", A::AllowPopup},
        {"https://eu.login.microsoftonline.com/oauth", A::OpenExternally},
        {"about:blank", A::AllowPopup},
        {"mailto:help@kelpford.com", A::OpenExternally},
        {"https://example.com/", A::OpenExternally},
        {"ftp://kelpford.example/file", A::Deny},
        {"file:///etc/passwd", A::Deny},
        {"javascript:alert(1)", A::Deny},
        {"kelpford://enroll?code=1", A::Deny},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_new_window(QUrl(c.url), site, kSignInHost), c.action) << c.url;
}

TEST(MainWindow, NavigationScriptQuotesThePageAsAJsonString) {
    EXPECT_EQ(navigation_script("https://kelpford.com", "meetings.html?start=1"),
              "window.location.href = \"https://kelpford.com/meetings.html?start=1\";");
    // Quotes, backslashes and newlines are escaped as in a JSON string, so the page cannot end the
    // literal early.
    const std::string s = navigation_script("https://kelpford.com", "a\"b\\c</script>\n");
    EXPECT_EQ(s, "window.location.href = \"https://kelpford.com/a\\\"b\\\\c</script>\\n\";");
    // Cutting the prefix and the final ';' leaves a literal that JSON parsing turns back into the
    // exact joined URL.
    const std::string literal = s.substr(std::string("window.location.href = ").size());
    EXPECT_EQ(json::parse(literal.substr(0, literal.size() - 1)), "https://kelpford.com/a\"b\\c</script>\n");
}
