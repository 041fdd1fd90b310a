// Which addresses the program's own windows may load.
#include <gtest/gtest.h>

#include "main/web_window.h"

namespace kf::shell {
namespace {

// Any path, query or fragment on the kelpford-app scheme with host local is accepted; another
// host, web and loopback addresses, about:blank, data, file and the kelpford enrollment scheme are
// all refused.
TEST(IsAppUrl, OnlyTheEmbeddedPagesOrigin) {
    struct Case {
        const char* url;
        // What is_app_url must return for url.
        bool allowed;
    } cases[] = {
        {"kelpford-app://local/index.html", true},
        {"kelpford-app://local/helper.html?x=1#top", true},
        {"kelpford-app://local/notes.html", true},
        {"KELPFORD-APP://LOCAL/index.html", true},  // the parser lower-cases scheme and host
        {"kelpford-app://elsewhere/index.html", false},
        {"https://kelpford.com/dashboard-welcome.html", false},
        {"http://127.0.0.1:8765/", false},
        {"about:blank", false},
        {"data:text/html,<b>x</b>", false},
        {"file:///etc/passwd", false},
        {"kelpford://enroll?code=KP-ABCDE-FGHJK", false},
    };
    // Appending c.url names the failing address in the report, since the loop shares one assertion
    // for every case.
    for (const auto& c : cases) EXPECT_EQ(is_app_url(QUrl(QString::fromUtf8(c.url))), c.allowed) << c.url;
}

}  // namespace
}  // namespace kf::shell
