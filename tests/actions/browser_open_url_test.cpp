/*
 * Tests check_public_url on addresses it must refuse and on ones it must accept and rewrite, then
 * browser_open_url with a recording opener. The opener stands in for the browser, so the tests see
 * which address reached it and can make it report failure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "actions/browser.h"
#include "actions/operations.h"

namespace kf::actions {
namespace {

// Keeps every address it is asked to open and answers with `answer`, so a test can make opening
// fail.
struct RecordingOpener : platform::Opener {
    std::vector<std::string> opened;
    bool answer = true;
    bool open_url(const std::string& url) override {
        opened.push_back(url);
        return answer;
    }
};

struct BrowserTest : ::testing::Test {
    // Shared with the Services built by app(), so calls made through the action show up in this
    // fixture's list.
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    platform::Services app() {
        platform::Services s;
        s.opener = opener;
        return s;
    }
};

TEST(PublicUrlTest, RefusesAnythingButPublicHttpsDomains) {
    // Refused cases: schemes other than https, any user-info part (even an empty one), numeric and
    // bracketed hosts, localhost in any case or with a trailing dot, local-network suffixes,
    // single-label hosts, an empty host, a space in the host, a port out of range or not all
    // digits, no scheme, an empty string and an encoded NUL in the host.
    const char* refused[] = {
        "http://example.com/",
        "ftp://example.com/",
        "https://user@example.com/",
        "https://user:pw@example.com/",
        "https://:pw@example.com/",
        "https://@example.com/",
        "https://1.2.3.4/",
        "https://0x7f.1/",
        "https://2130706433/",
        "https://example.0x10/",
        "https://[::1]/",
        "https://LOCALHOST/",
        "https://localhost./",
        "https://printer.localhost/",
        "https://nas.local/",
        "https://nas.local./",
        "https://router.lan/",
        "https://db.internal/",
        "https://router/",
        "https://router./",
        "https://",
        "https:///",
        "https://exa mple.com/",
        "https://example.com:99999/",
        "https://example.com:8o/",
        "example.com",
        "",
        "https://ex%00ample.com/",
    };
    for (const char* url : refused) EXPECT_FALSE(check_public_url(url).has_value()) << url;
}

TEST(PublicUrlTest, AcceptsPublicPagesAndSerialisesThem) {
    struct Case {
        const char* in;
        const char* href;
        const char* host;
    };
    // Scheme and host are lower-cased but the path keeps its case, port 443 is dropped, spaces and
    // quotes are percent-encoded, backslashes act as slashes, dot segments (encoded ones too) are
    // resolved, surrounding whitespace is trimmed and a non-ASCII host becomes its xn-- form. A
    // public name with a trailing dot is kept, unlike the localhost case above.
    const Case cases[] = {
        {"https://a.lan.example.com/", "https://a.lan.example.com/", "a.lan.example.com"},
        {"https://Example.COM/Path", "https://example.com/Path", "example.com"},
        {"HTTPS://example.com", "https://example.com/", "example.com"},
        {"  https://example.com/a b\n ", "https://example.com/a%20b", "example.com"},
        {"https:\\\\example.com\\x\\..\\y", "https://example.com/y", "example.com"},
        {"https://example.com/a/./b/%2E%2e/c", "https://example.com/a/c", "example.com"},
        {"https://example.com:443/", "https://example.com/", "example.com"},
        {"https://example.com:8443/p?q=a b&x='1'#f g", "https://example.com:8443/p?q=a%20b&x=%271%27#f%20g",
         "example.com"},
        {"https://b\xC3\xBC"
         "cher.de/",
         "https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
        {"https://example.com./", "https://example.com./", "example.com."},
    };
    for (const auto& c : cases) {
        auto got = check_public_url(c.in);
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(got->href, c.href) << c.in;
        EXPECT_EQ(got->host, c.host) << c.in;
    }
}

TEST_F(BrowserTest, OpensTheCheckedAddressAndKeepsTheArgumentInData) {
    auto r = browser_open_url(json{{"url", "https://Example.COM/Docs"}}, app());
    ASSERT_TRUE(r.ok()) << r.error();
    // The message names only the host, data echoes the argument as given, and the opener receives
    // the serialised href.
    EXPECT_EQ(r.value().message, "Opened example.com in the browser.");
    EXPECT_EQ(r.value().data, (json{{"url", "https://Example.COM/Docs"}}));
    EXPECT_TRUE(r.value().details.empty());
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0], "https://example.com/Docs");
}

TEST_F(BrowserTest, ArgumentAndOpenerFailures) {
    // A missing key, a non-string value, and arguments that are not an object all give the same
    // sentence.
    for (const json& args : {json::object(), json{{"url", 5}}, json::array({"https://example.com"}), json(nullptr),
                             json("https://example.com")}) {
        auto r = browser_open_url(args, app());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "url is missing") << args.dump();
    }
    auto refused = browser_open_url(json{{"url", "https://nas.local/"}}, app());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Only public https:// web pages can be opened.");
    // The refused address never reached the opener.
    EXPECT_TRUE(opener->opened.empty());

    opener->answer = false;
    auto failed = browser_open_url(json{{"url", "https://example.com/"}}, app());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Could not open the browser.");
}

}  // namespace
}  // namespace kf::actions
