// Build step: turns the files of pages/ into the compiled-in page table. For each HTML page
// it adds the style nonce placeholder to the page's one <style> element, hashes the text of
// its one inline <script>, and stores every file Brotli-compressed.
//
// The service's site is written into the pages where they say "@KF_SITE@", before hashing.
//
//   kf_page_embed <output.cpp> <site> <file>...
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"

namespace {

constexpr const char* kPlaceholder = "KF-STYLE-NONCE-PLACEHOLDER";

bool read_all(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

size_t count_of(const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "kf_page_embed: " << why << "\n";
    std::exit(1);
}

// Adds nonce="<placeholder>" to the one <style> element and returns the inline script's text.
std::string prepare_html(const std::string& name, std::string& html) {
    if (count_of(html, "<style") != 1) fail(name + ": needs exactly one <style> element");
    if (count_of(html, "<script") != 1) fail(name + ": needs exactly one inline <script> element");
    size_t style = html.find("<style");
    size_t style_end = html.find('>', style);
    if (style_end == std::string::npos) fail(name + ": unterminated <style> tag");
    std::string tag = html.substr(style, style_end - style);
    if (tag.find("nonce") == std::string::npos) html.insert(style + 6, std::string(" nonce=\"") + kPlaceholder + "\"");
    size_t script = html.find("<script");
    size_t open_end = html.find('>', script);
    if (open_end == std::string::npos) fail(name + ": unterminated <script> tag");
    if (html.substr(script, open_end - script).find("src") != std::string::npos)
        fail(name + ": scripts from elsewhere are not allowed");
    size_t close = html.find("</script>", open_end);
    if (close == std::string::npos) fail(name + ": <script> without </script>");
    return html.substr(open_end + 1, close - open_end - 1);
}

std::string compress(const std::string& data) {
    size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    if (out_size == 0) out_size = data.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        fail("Brotli compression failed");
    out.resize(out_size);
    return out;
}

std::string c_bytes(const std::string& data) {
    std::string out;
    out.reserve(data.size() * 4);
    char buf[8];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(data[i]));
        out += buf;
        if (i % 32 == 31) out += '\n';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) fail("usage: kf_page_embed <output.cpp> <site> <file>...");
    std::string site = argv[2];
    while (!site.empty() && site.back() == '/') site.pop_back();
    std::ostringstream src;
    src << "// Generated from pages/ by kf_page_embed. Do not edit.\n"
        << "#include \"main/page_table.h\"\n\nnamespace kf::shell {\nnamespace {\n";
    std::ostringstream fill;
    for (int i = 3; i < argc; ++i) {
        std::string path = argv[i], name = base_name(path), data;
        if (!read_all(path, data)) fail("cannot read " + path);
        std::string key = "/" + name;
        std::string hash;
        bool html = name.size() > 5 && name.compare(name.size() - 5, 5, ".html") == 0;
        if (html)
            for (size_t p = data.find("@KF_SITE@"); p != std::string::npos; p = data.find("@KF_SITE@", p + site.size()))
                data.replace(p, 9, site);
        if (html) hash = "'sha256-" + kf::base64_encode(kf::sha256_bytes(prepare_html(name, data))) + "'";
        std::string packed = compress(data);
        src << "const unsigned char kPage" << i << "[] = {\n" << c_bytes(packed) << "};\n";
        fill << "    t.pages[\"" << key << "\"] = EmbeddedPage{\"" << key
             << "\", std::string_view(reinterpret_cast<const char*>(kPage" << i << "), " << packed.size() << "), "
             << data.size() << "};\n";
        if (html) fill << "    t.script_hashes[\"" << key << "\"] = {\"" << hash << "\"};\n";
    }
    src << "}  // namespace\n\nPageTable compiled_page_table() {\n    PageTable t;\n"
        << fill.str() << "    return t;\n}\n\n}  // namespace kf::shell\n";
    std::string out_path = argv[1];
    std::string old;
    if (read_all(out_path, old) && old == src.str()) return 0;
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out) fail("cannot write " + out_path);
    return 0;
}
