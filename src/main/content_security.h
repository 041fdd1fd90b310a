#pragma once
// The content security policy every embedded page is served under, and its per-load amendment.
#include <string>
#include <vector>

namespace kf::shell {

// The origin of the service's site ("https://host", or "scheme://host:port" when the site
// names a port), with no path and no closing slash.
std::string site_origin(const std::string& site);

// "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'
// 'unsafe-inline'; connect-src 'self' <origin of the site>"
std::string content_security_policy(const std::string& site);

// Adds one "'nonce-N'" per nonce to style-src and the given hash sources to script-src; a
// directive that gains nothing is left as it was.
std::string amend_policy(const std::string& policy, const std::vector<std::string>& style_nonces,
                         const std::vector<std::string>& script_hashes);

// A fresh nonce for one load: 16 bytes from the system's random source, as 32 lower-case hex digits.
std::string new_style_nonce();

// "'sha256-<base64 of SHA-256(text)>'", the hash source of an inline script.
std::string script_hash_source(const std::string& script_text);

}  // namespace kf::shell
