#include "main/page_table.h"

#include <brotli/decode.h>

#include "main/content_security.h"

namespace kf::shell {

namespace {

std::string mime_type_for(const std::string& key) {
    auto ends = [&](std::string_view s) {
        return key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

// Each occurrence gets a nonce of its own.
void fill_nonces(std::string& s, std::string_view from, std::vector<std::string>* made) {
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        std::string nonce = new_style_nonce();
        s.replace(pos, from.size(), nonce);
        pos += nonce.size();
        made->push_back(std::move(nonce));
    }
}

std::string html_escape_attr(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"') out += "&quot;";
        else if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

// Puts the policy in as the first element of <head>, so no script or style precedes it.
void insert_policy_meta(std::string& html, const std::string& policy) {
    const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content=")" + html_escape_attr(policy) +
                             R"(">)";
    size_t head = html.find("<head");
    if (head != std::string::npos) {
        size_t close = html.find('>', head);
        if (close != std::string::npos) {
            html.insert(close + 1, meta);
            return;
        }
    }
    // No <head>: a meta element before anything else still opens the head.
    size_t after_doctype = 0;
    if (html.rfind("<!", 0) == 0 || html.rfind("<!DOCTYPE", 0) == 0) {
        size_t e = html.find('>');
        if (e != std::string::npos) after_doctype = e + 1;
    }
    html.insert(after_doctype, meta);
}

}  // namespace

std::string resolve_page_key(const PageTable& table, std::string_view path) {
    std::string p(path);
    if (!p.empty() && p.front() == '/') p.erase(0, 1);
    if (p.empty()) p = "index.html";
    for (const std::string& candidate : {"/" + p, "/" + p + ".html", "/" + p + "/index.html"})
        if (table.pages.count(candidate)) return candidate;
    return "/index.html";
}

std::optional<std::string> decompress_page(const EmbeddedPage& page) {
    std::string out(page.plain_size, '\0');
    size_t out_size = out.size();
    BrotliDecoderResult r = BrotliDecoderDecompress(page.compressed.size(),
                                                    reinterpret_cast<const uint8_t*>(page.compressed.data()), &out_size,
                                                    reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != page.plain_size) return std::nullopt;
    return out;
}

ServedPage serve_page(const PageTable& table, std::string_view path, const std::string& policy) {
    ServedPage s;
    s.key = resolve_page_key(table, path);
    auto it = table.pages.find(s.key);
    if (it == table.pages.end()) {
        // Only an empty table gets here (the start page is always compiled in).
        s.mime_type = "text/plain";
        return s;
    }
    s.mime_type = mime_type_for(s.key);
    auto body = decompress_page(it->second);
    s.body = body ? std::move(*body) : std::string();
    if (s.mime_type == "text/html") {
        fill_nonces(s.body, kStyleNoncePlaceholder, &s.nonces);
        PageScriptHashes hashes = table.global_script_hashes;
        if (auto h = table.script_hashes.find(s.key); h != table.script_hashes.end())
            hashes.insert(hashes.end(), h->second.begin(), h->second.end());
        s.policy = amend_policy(policy, s.nonces, hashes);
        insert_policy_meta(s.body, s.policy);
    }
    return s;
}

}  // namespace kf::shell
