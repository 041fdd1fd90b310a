// The compiled page table: serving by path, per-load nonces matching the policy, and the
// script hashes recomputed from the embedded text.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "build_config.h"
#include "main/content_security.h"
#include "main/page_table.h"

using namespace kf::shell;

namespace {

const std::string kPolicy = content_security_policy(KF_SITE);

std::string inline_script(const std::string& html) {
    size_t open = html.find('>', html.find("<script"));
    size_t close = html.find("</script>", open);
    return html.substr(open + 1, close - open - 1);
}

std::string meta_policy(const std::string& html) {
    std::smatch m;
    std::regex re("<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">");
    EXPECT_TRUE(std::regex_search(html, m, re));
    return m.size() > 1 ? m[1].str() : std::string();
}

TEST(PageTable, ServesEachPathFromItsEntryOrFallback) {
    const PageTable t = compiled_page_table();
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"index.html", "/index.html"},
        {"/helper.html", "/helper.html"},
        {"helper", "/helper.html"},
        {"notes", "/notes.html"},
        {"icon.png", "/icon.png"},
        {"missing.png", "/index.html"},
        {"Helper.html", "/index.html"},  // keys match letter case exactly
        {"a/b/c", "/index.html"},
        {"icon", "/index.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_page_key(t, c.path), c.key) << c.path;
        EXPECT_EQ(serve_page(t, c.path, kPolicy).key, c.key) << c.path;
    }
}

TEST(PageTable, EveryLoadGetsItsOwnNonceNamedByItsPolicy) {
    const PageTable t = compiled_page_table();
    std::set<std::string> seen;
    for (const char* path : {"index.html", "index.html", "helper.html", "notes.html"}) {
        ServedPage p = serve_page(t, path, kPolicy);
        ASSERT_EQ(p.mime_type, "text/html");
        EXPECT_EQ(p.body.find(kStyleNoncePlaceholder), std::string::npos) << path;
        ASSERT_EQ(p.nonces.size(), 1u) << path;
        const std::string& nonce = p.nonces[0];
        EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
        EXPECT_TRUE(seen.insert(nonce).second) << "nonce reused: " << nonce;
        EXPECT_NE(p.body.find("<style nonce=\"" + nonce + "\""), std::string::npos) << path;
        // The policy goes first into <head> and names exactly this load's nonce.
        const std::string policy = meta_policy(p.body);
        EXPECT_EQ(policy, p.policy);
        EXPECT_LT(p.body.find("<meta http-equiv=\"Content-Security-Policy\""), p.body.find("<meta charset"));
        EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "';"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("'nonce-", policy.find("'nonce-") + 1), std::string::npos) << policy;
        EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' " + t.script_hashes.at(p.key).at(0) + ";"),
                  std::string::npos)
            << policy;
    }
}

TEST(PageTable, CompiledHashesMatchTheEmbeddedScripts) {
    const PageTable t = compiled_page_table();
    for (const char* key : {"/index.html", "/helper.html", "/notes.html"}) {
        ASSERT_TRUE(t.pages.count(key)) << key;
        auto text = decompress_page(t.pages.at(key));
        ASSERT_TRUE(text) << key;
        EXPECT_EQ(text->size(), t.pages.at(key).plain_size);
        ASSERT_EQ(t.script_hashes.at(key).size(), 1u);
        const std::string& h = t.script_hashes.at(key)[0];
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_EQ(script_hash_source(inline_script(*text)), h) << key;
        // The stored page carries the placeholder in its one style element.
        EXPECT_NE(text->find(std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\""),
                  std::string::npos);
    }
    EXPECT_FALSE(t.script_hashes.count("/icon.png"));
    EXPECT_TRUE(t.global_script_hashes.empty());
}

TEST(PageTable, StartPageNamesTheSiteAndIconIsServedUnchanged) {
    const PageTable t = compiled_page_table();
    const std::string start = *decompress_page(t.pages.at("/index.html"));
    EXPECT_NE(start.find(std::string("\"") + KF_SITE + "/api/health\""), std::string::npos);
    EXPECT_NE(start.find(std::string("\"") + KF_SITE + "/dashboard-welcome.html\""), std::string::npos);
    EXPECT_NE(start.find("Connecting to your team\xE2\x80\xA6"), std::string::npos);

    std::ifstream in(std::string(KF_SOURCE_DIR) + "/pages/icon.png", std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    ServedPage icon = serve_page(t, "icon.png", kPolicy);
    EXPECT_EQ(icon.mime_type, "image/png");
    EXPECT_EQ(icon.body, file.str());
    EXPECT_TRUE(icon.policy.empty());
    EXPECT_TRUE(icon.nonces.empty());
}

TEST(PageTable, DamagedCompressedBytesAreReportedNotServedAsPages) {
    EmbeddedPage broken{"/x.html", std::string_view("\x01\x02\x03", 3), 10};
    EXPECT_FALSE(decompress_page(broken));
}

}  // namespace
