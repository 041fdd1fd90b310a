#pragma once
// The pages compiled into the program, and how a request path is answered from them.
// The table is generated when the program is built (pages/ -> Brotli + script hashes).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kf::shell {

// The token the build step writes into each page's <style nonce="..."> attribute; every
// load replaces it with a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "KF-STYLE-NONCE-PLACEHOLDER";

// The local origin the pages are served from: kelpford-app://local/<path>. Not the link
// scheme "kelpford".
inline constexpr const char* kPageScheme = "kelpford-app";
inline constexpr const char* kPageHost = "local";

struct EmbeddedPage {
    std::string key;              // "/index.html": the path with its leading "/"
    std::string_view compressed;  // Brotli bytes, compiled into the program
    std::size_t plain_size = 0;   // size once decompressed
};

// CSP source expressions "'sha256-<base64>'" of a page's inline script.
using PageScriptHashes = std::vector<std::string>;

struct PageTable {
    std::map<std::string, EmbeddedPage> pages;
    std::map<std::string, PageScriptHashes> script_hashes;
    PageScriptHashes global_script_hashes;  // hashes that apply to every page (none)
};

// The table generated from pages/ at build time.
PageTable compiled_page_table();

// The key served for a request path (with or without its leading "/"): the exact entry,
// then ".html", then "/index.html" inside it, and finally the start page.
std::string resolve_page_key(const PageTable& table, std::string_view path);

// The whole page, decompressed afresh. None only if the compiled bytes are damaged.
std::optional<std::string> decompress_page(const EmbeddedPage& page);

struct ServedPage {
    std::string key;                  // the entry served
    std::string mime_type;            // "text/html", "image/png", ...
    std::string body;                 // for HTML: nonces filled in, policy as the first element of <head>
    std::string policy;               // the amended policy this load is served under (HTML only)
    std::vector<std::string> nonces;  // the nonces written into this load, in order
};

// Answers one request of the local origin; never fails while the start page exists.
ServedPage serve_page(const PageTable& table, std::string_view path, const std::string& policy);

}  // namespace kf::shell
