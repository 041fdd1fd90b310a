// The compiled page table: serving by path, per-load nonces matching the policy, and the
// script hashes recomputed from the embedded text.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QImage>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "build_config.h"
#include "main/content_security.h"
#include "main/page_table.h"

using namespace kf::shell;

namespace {

// Built once from the configured site and passed to every serve_page call below. Each served
// page's own policy is then checked against what this template, plus that load's nonce, should
// say.
const std::string kPolicy = content_security_policy(KF_SITE);

// Returns the body of the first script element: the text after the '>' that closes the first
// "<script" tag, up to the next "</script>". For example, "<script a>x()</script>" gives "x()".
std::string inline_script(const std::string& html) {
    size_t open = html.find('>', html.find("<script"));
    size_t close = html.find("</script>", open);
    return html.substr(open + 1, close - open - 1);
}

// Extracts the content attribute of the policy meta tag. A missing tag fails the test through
// EXPECT_TRUE and returns an empty string, because m then holds no capture group.
std::string meta_policy(const std::string& html) {
    std::smatch m;
    std::regex re("<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">");
    EXPECT_TRUE(std::regex_search(html, m, re));
    return m.size() > 1 ? m[1].str() : std::string();
}

// A leading slash is optional and ".html" may be left off. Any path that does not then equal a key
// exactly falls back to the start page. That includes a differently cased name, a nested path, and
// "icon", because only ".html" is tried as a suffix.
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
        // resolve_page_key and serve_page must agree on every path, so serving cannot pick a
        // different entry than resolution reports.
        EXPECT_EQ(resolve_page_key(t, c.path), c.key) << c.path;
        EXPECT_EQ(serve_page(t, c.path, kPolicy).key, c.key) << c.path;
    }
}

TEST(PageTable, EveryLoadGetsItsOwnNonceNamedByItsPolicy) {
    const PageTable t = compiled_page_table();
    std::set<std::string> seen;
    // index.html appears twice so that repeated loads of the same page are also checked for fresh
    // nonces, not only loads of different pages.
    for (const char* path : {"index.html", "index.html", "helper.html", "notes.html"}) {
        ServedPage p = serve_page(t, path, kPolicy);
        ASSERT_EQ(p.mime_type, "text/html");
        EXPECT_EQ(p.body.find(kStyleNoncePlaceholder), std::string::npos) << path;
        // Each HTML page carries exactly one nonce, the one for its single style element. It is 32
        // lowercase hex characters.
        ASSERT_EQ(p.nonces.size(), 1u) << path;
        const std::string& nonce = p.nonces[0];
        EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}"))) << nonce;
        // insert sets .second to false when the nonce is already in the set, which is how reuse
        // across the four loads is caught.
        EXPECT_TRUE(seen.insert(nonce).second) << "nonce reused: " << nonce;
        EXPECT_NE(p.body.find("<style nonce=\"" + nonce + "\""), std::string::npos) << path;
        // The policy goes first into <head> and names exactly this load's nonce.
        const std::string policy = meta_policy(p.body);
        EXPECT_EQ(policy, p.policy);
        // The policy meta must come before the charset meta.
        EXPECT_LT(p.body.find("<meta http-equiv=\"Content-Security-Policy\""), p.body.find("<meta charset"));
        EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "';"), std::string::npos) << policy;
        // A second search, starting one past the first "'nonce-", must find nothing, so the policy
        // names only this load's nonce.
        EXPECT_EQ(policy.find("'nonce-", policy.find("'nonce-") + 1), std::string::npos) << policy;
        // script-src must carry the page's compiled hash. at() throws if the page has no hash
        // entry, which fails the test.
        EXPECT_NE(policy.find("script-src 'self' 'unsafe-inline' " + t.script_hashes.at(p.key).at(0) + ";"),
                  std::string::npos)
            << policy;
    }
}

// Each page's inline-script hash is recomputed from its decompressed text and must equal the
// stored one. Editing a page's script without regenerating the table therefore fails here.
TEST(PageTable, CompiledHashesMatchTheEmbeddedScripts) {
    const PageTable t = compiled_page_table();
    for (const char* key : {"/index.html", "/helper.html", "/notes.html"}) {
        ASSERT_TRUE(t.pages.count(key)) << key;
        auto text = decompress_page(t.pages.at(key));
        ASSERT_TRUE(text) << key;
        EXPECT_EQ(text->size(), t.pages.at(key).plain_size);
        ASSERT_EQ(t.script_hashes.at(key).size(), 1u);
        const std::string& h = t.script_hashes.at(key)[0];
        // Every stored hash source has this fixed length, as script_hash_source produces it.
        EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_EQ(script_hash_source(inline_script(*text)), h) << key;
        // The stored page carries the placeholder in its one style element.
        EXPECT_NE(text->find(std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) + "\""),
                  std::string::npos);
    }
    // Images get no script-hash entry, and no hash is shared by all pages.
    EXPECT_FALSE(t.script_hashes.count("/icon.png"));
    EXPECT_TRUE(t.global_script_hashes.empty());
}

TEST(PageTable, StartPageNamesTheSiteAndIconIsServedUnchanged) {
    const PageTable t = compiled_page_table();
    const std::string start = *decompress_page(t.pages.at("/index.html"));
    // The start page's URLs are built from KF_SITE, so they follow whichever site the build was
    // configured for.
    EXPECT_NE(start.find(std::string("\"") + KF_SITE + "/api/health\""), std::string::npos);
    EXPECT_NE(start.find(std::string("\"") + KF_SITE + "/dashboard-welcome.html\""), std::string::npos);
    // The trailing bytes are the UTF-8 encoding of the horizontal ellipsis.
    EXPECT_NE(start.find("Connecting to your team\xE2\x80\xA6"), std::string::npos);

    std::ifstream in(std::string(KF_SOURCE_DIR) + "/pages/icon.png", std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    ServedPage icon = serve_page(t, "icon.png", kPolicy);
    EXPECT_EQ(icon.mime_type, "image/png");
    EXPECT_EQ(icon.body, file.str());
    // Non-HTML entries are served byte for byte as the source file, with no policy and no nonces.
    EXPECT_TRUE(icon.policy.empty());
    EXPECT_TRUE(icon.nonces.empty());
}

// The start page's image offers, beside the original, copies at the sizes it is drawn at; each
// is an entry of its own (not the start page by the fallback) and shows the original's design.
TEST(PageTable, StartPageOffersItsIconAtTheSizesItIsDrawn) {
    const PageTable t = compiled_page_table();
    const std::string start = *decompress_page(t.pages.at("/index.html"));
    std::smatch m;
    // Only the first img element of the start page is examined.
    ASSERT_TRUE(std::regex_search(start, m, std::regex("<img ([^>]*)>")));
    const std::string img = m[1].str();
    auto attribute = [&](const std::string& name) {
        std::smatch a;
        // The "(^| )" prefix keeps "src" from matching inside "srcset". A missing attribute yields
        // "?", which fails against any expected value, including the empty alt.
        return std::regex_search(img, a, std::regex("(^| )" + name + "=\"([^\"]*)\"")) ? a[2].str() : std::string("?");
    };
    EXPECT_EQ(attribute("src"), "icon.png");
    EXPECT_EQ(attribute("alt"), "");
    EXPECT_EQ(attribute("sizes"), "88px");

    const std::string srcset = attribute("srcset");
    std::vector<std::pair<std::string, int>> offered;
    // Each candidate is a URL, one space, a width followed by "w", then a comma or the end. So
    // "icon-88.png 88w, icon.png 1024w" yields two pairs.
    const std::regex candidate("\\s*([^ ,]+) ([0-9]+)w\\s*(,|$)");
    for (auto it = std::sregex_iterator(srcset.begin(), srcset.end(), candidate); it != std::sregex_iterator(); ++it)
        offered.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
    const std::vector<std::pair<std::string, int>> expected = {
        {"icon-88.png", 88}, {"icon-176.png", 176}, {"icon-264.png", 264}, {"icon.png", 1024}};
    // The whole vector is compared, so the copies must be listed in ascending width with the
    // original last at 1024.
    ASSERT_EQ(offered, expected) << srcset;

    QImage original;
    ASSERT_TRUE(original.loadFromData(QByteArray::fromStdString(serve_page(t, "icon.png", kPolicy).body), "PNG"));
    original = original.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (const auto& [path, width] : offered) {
        SCOPED_TRACE(path);
        // Resolving to "/" plus the path shows each copy has an entry of its own rather than
        // reaching the start page by fallback.
        ASSERT_EQ(resolve_page_key(t, path), "/" + path);
        const ServedPage served = serve_page(t, path, kPolicy);
        EXPECT_EQ(served.mime_type, "image/png");
        EXPECT_TRUE(served.policy.empty());
        EXPECT_FALSE(t.script_hashes.count("/" + path));
        QImage copy;
        ASSERT_TRUE(copy.loadFromData(QByteArray::fromStdString(served.body), "PNG"));
        EXPECT_EQ(copy.width(), width);
        EXPECT_EQ(copy.height(), width);
        EXPECT_TRUE(copy.hasAlphaChannel());
        // Pixel by pixel close to the original brought to the same size: the same design.
        const QImage reference = original.scaled(width, width, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                     .convertToFormat(QImage::Format_ARGB32);
        copy = copy.convertToFormat(QImage::Format_ARGB32);
        double difference = 0;
        for (int y = 0; y < width; ++y)
            for (int x = 0; x < width; ++x) {
                const QColor a = copy.pixelColor(x, y), b = reference.pixelColor(x, y);
                difference += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                              std::abs(a.blue() - b.blue()) + std::abs(a.alpha() - b.alpha());
            }
        // The mean absolute difference per channel sample must stay under 2. For the 88 copy that
        // is 88·88·4 = 30976 samples, so the summed difference must stay below 61952.
        EXPECT_LT(difference / (width * width * 4.0), 2.0);
        // The transparent corners and the opaque navy square of the design.
        EXPECT_EQ(copy.pixelColor(0, 0).alpha(), 0);
        // This point, one eighth across and half way down, lies inside the opaque square; for
        // width 88 it is (11, 44). Its colour must be within a summed distance of 3 from (8, 14,
        // 28).
        const QColor navy = copy.pixelColor(width / 8, width / 2);
        EXPECT_EQ(navy.alpha(), 255);
        EXPECT_LE(std::abs(navy.red() - 8) + std::abs(navy.green() - 14) + std::abs(navy.blue() - 28), 3)
            << navy.name().toStdString();
    }
    // Small enough to be worth it: the 1x copy is a tenth of the original's bytes, and a 135th of its pixels.
    EXPECT_LT(serve_page(t, "icon-88.png", kPolicy).body.size() * 10, serve_page(t, "icon.png", kPolicy).body.size());
}

TEST(PageTable, DamagedCompressedBytesAreReportedNotServedAsPages) {
    // Three arbitrary bytes with a claimed plain size of 10 do not decompress. decompress_page
    // reports that as an empty result instead of returning text.
    EmbeddedPage broken{"/x.html", std::string_view("\x01\x02\x03", 3), 10};
    EXPECT_FALSE(decompress_page(broken));
}

}  // namespace
