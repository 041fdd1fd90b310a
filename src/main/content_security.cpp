/*
 * Builds the fixed content security policy for the embedded pages and amends it for each load with
 * style nonces and script hashes. site_origin reduces the site to the origin that goes into
 * connect-src. amend_policy splits a policy on semicolons and appends sources to every style-src
 * and script-src directive it finds.
 */
#include "main/content_security.h"

#include <sstream>
#include <utility>

#include "common/crypto.h"

namespace kf::shell {

namespace {

// Trims only spaces and tabs; an all-blank part becomes empty and amend_policy drops it.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string site_origin(const std::string& site) {
    // scheme "://" authority, cut at the first "/", "?" or "#" after the authority starts.
    size_t sep = site.find("://");
    // Without "://" the input is returned unchanged.
    if (sep == std::string::npos) return site;
    size_t start = sep + 3;
    size_t end = site.find_first_of("/?#", start);
    std::string origin = site.substr(0, end == std::string::npos ? site.size() : end);
    // A default port written out adds nothing to the origin.
    std::string scheme = site.substr(0, sep);
    // Only the scheme's own default port is removed: https with ":80" keeps it.
    if (scheme == "https" && origin.size() > 4 && origin.compare(origin.size() - 4, 4, ":443") == 0)
        origin.resize(origin.size() - 4);
    if (scheme == "http" && origin.size() > 3 && origin.compare(origin.size() - 3, 3, ":80") == 0)
        origin.resize(origin.size() - 3);
    return origin;
}

std::string content_security_policy(const std::string& site) {
    return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
           "script-src 'self' 'unsafe-inline'; connect-src 'self' " +
           site_origin(site);
}

// Parts are rejoined with "; ", so blank parts and extra spacing around them disappear even when
// nothing is added; a directive repeated in the policy gets the additions on each copy.
std::string amend_policy(const std::string& policy, const std::vector<std::string>& style_nonces,
                         const std::vector<std::string>& script_hashes) {
    std::vector<std::string> directives;
    std::string part;
    std::istringstream in(policy);
    while (std::getline(in, part, ';')) {
        std::string d = trim(part);
        if (!d.empty()) directives.push_back(std::move(d));
    }
    for (auto& d : directives) {
        // The name is the text before the first space, or the whole directive when it has none.
        std::string name = d.substr(0, d.find(' '));
        if (name == "style-src") {
            for (const auto& n : style_nonces) d += " 'nonce-" + n + "'";
        } else if (name == "script-src") {
            for (const auto& h : script_hashes) d += " " + h;
        }
    }
    std::string out;
    for (size_t i = 0; i < directives.size(); ++i) {
        if (i) out += "; ";
        out += directives[i];
    }
    return out;
}

std::string new_style_nonce() { return hex_lower(random_bytes(16)); }

// The hash covers the script's bytes exactly as given, so it matches only a served text identical
// to them byte for byte.
std::string script_hash_source(const std::string& script_text) {
    return "'sha256-" + base64_encode(sha256_bytes(script_text)) + "'";
}

}  // namespace kf::shell
