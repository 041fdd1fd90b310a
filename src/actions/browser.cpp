/*
 * Checks a web address the way a browser would parse it and, when it names a public https page,
 * has the desktop opener show the re-serialised form. check_public_url reads the text once, in
 * order: it trims the text and strips tabs and line breaks, then reads the scheme and splits the
 * authority into host and port. It then converts the host with ICU's UTS #46 mapping, refuses
 * numeric and local-only hosts, rebuilds the path with dot segments resolved, and re-encodes the
 * query and fragment. open_public_url runs that check before anything reaches the opener, and
 * browser_open_url only takes the url argument out for it.
 */
#include "actions/browser.h"

#include <unicode/uidna.h>

#include <cstdint>
#include <vector>

#include "actions/catalogue.h"
#include "actions/operations.h"
#include "actions/sentences.h"
#include "common/text.h"

namespace kf::actions {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Writes the byte as '%' and two uppercase hex digits, high nibble first, so 0xE9 becomes %E9.
void percent_encode_byte(std::string& out, unsigned char b) {
    static const char* hex = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
}

// The C0-control set plus the extra characters of each component's set.
bool in_c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
// Because bytes above 0x7E count as controls, each byte of a non-ASCII character is escaped on its
// own: é, sent as C3 A9, becomes %C3%A9.
bool in_path_set(unsigned char b) {
    return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
           b == '{' || b == '}';
}
// Unlike the path set, the query set escapes the apostrophe and leaves ?, `, { and } as they are.
bool in_special_query_set(unsigned char b) {
    return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
}
bool in_fragment_set(unsigned char b) {
    return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}

// Copies each byte outside the chosen set unchanged; '%' is in no set, so text that is already
// escaped is never escaped twice.
template <class Pred>
std::string encode(std::string_view s, Pred in_set) {
    std::string out;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (in_set(b)) percent_encode_byte(out, b);
        else out.push_back(c);
    }
    return out;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else; parses_as_ipv4_number
// also uses it to test digits against a radix.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower_ascii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Only a '%' followed by two hex digits becomes a byte, so "ex%41mple" gives "exAmple"; any other
// '%' is copied as it stands for the host checks to judge.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One dot, written plainly or as %2e in either case.
bool is_single_dot(std::string_view seg) { return seg == "." || lower_ascii(seg) == "%2e"; }
// Any mix of a plain dot and %2e, so "%2e." and ".%2E" both count as a step up.
bool is_double_dot(std::string_view seg) {
    std::string l = lower_ascii(seg);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A label read as an IPv4 number (decimal, 0x hex or 0 octal), as the URL rules allow.
bool parses_as_ipv4_number(std::string_view part) {
    if (part.empty()) return false;
    int radix = 10;
    // A 0x prefix selects hex and a lone leading zero selects octal. With the prefix stripped,
    // "0x" alone is read as zero and passes, while "08" fails because 8 is not an octal digit; "0"
    // on its own stays decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    for (char c : part) {
        int v = hex_value(c);
        if (v < 0 || v >= radix) return false;
    }
    return true;
}

// A host whose last label is a number is read as an IPv4 address (or refused).
bool ends_in_a_number(std::string_view host) {
    // Splits on every dot and keeps empty labels, so "a..b" gives a, an empty label, and b.
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is ignored, so "example.1." is judged by its "1"; an empty host is not a
    // number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return parses_as_ipv4_number(last);
}

// Checked on the converted ASCII form: bytes up to the space, DEL and the URL punctuation below
// can never stand in a host.
bool is_forbidden_domain_byte(unsigned char b) {
    if (b <= 0x20 || b == 0x7F) return true;
    switch (b) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// The domain in its ASCII form (UTS #46, non-transitional, hyphen and length rules off).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    // Opens a fresh converter on each call, with the Bidi and ContextJ checks on and
    // non-transitional mapping, so ß stays ß instead of becoming ss.
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Four bytes per input byte plus 64 is the first guess at room. On overflow ICU has put the
    // needed length in n, and the second call gets n+1 bytes.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<size_t>(n) + 1, '\0');
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    // The converter is closed before the status is judged, so the error returns below do not leave
    // it open.
    uidna_close(idna);
    if (U_FAILURE(status)) return std::nullopt;
    // Only the empty-label, length and hyphen errors are tolerated; empty labels must pass so that
    // a name with a trailing dot reaches the later checks.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    if (out.empty()) return std::nullopt;
    for (char c : out)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
    return out;
}

}  // namespace

std::optional<PublicUrl> check_public_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go, then every tab and line break.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    // Tabs, LF and CR inside the text are dropped, not escaped, so "exa<tab>mple.com" reads as
    // example.com.
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    // Scheme.
    if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
    // The scheme is a letter followed by letters, digits, '+', '-' or '.' up to the first colon,
    // and it must be https in any case: "HTTPS:" passes, while "http:" or text with no colon
    // fails.
    size_t i = 1;
    while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    if (lower_ascii(std::string_view(input).substr(0, i)) != "https") return std::nullopt;
    ++i;
    // A special scheme skips any run of slashes and backslashes before the authority.
    while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;

    size_t auth_end = i;
    while (auth_end < input.size() && input[auth_end] != '/' && input[auth_end] != '\\' && input[auth_end] != '?' &&
           input[auth_end] != '#')
        ++auth_end;
    std::string_view authority = std::string_view(input).substr(i, auth_end - i);
    // Any user info at all (even an empty one) is refused: it only serves to disguise the host.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    if (authority.empty() || authority.front() == '[') return std::nullopt;  // no host, or an IPv6 address

    std::string_view host_text = authority;
    std::string port;
    // Only the first colon splits host from port; any later colon is a non-digit in the port text
    // and is refused.
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host_text = authority.substr(0, colon);
        std::string_view port_text = authority.substr(colon + 1);
        // The value is tested after each digit, so it stays within 32 bits however many digits
        // follow, and anything above 65535 is refused.
        uint32_t value = 0;
        for (char c : port_text) {
            if (!is_ascii_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        // An empty port and the default 443 are both left out of the href, so "example.com:0443"
        // is written as example.com.
        if (!port_text.empty() && value != 443) port = std::to_string(value);
    }
    if (host_text.empty()) return std::nullopt;
    // The host is decoded before conversion, and the UTS #46 mapping lower-cases it, so
    // "Ex%41mple.com" is checked as example.com.
    auto host = domain_to_ascii(percent_decode(host_text));
    if (!host || ends_in_a_number(*host)) return std::nullopt;

    // Local-only names, also when written with the trailing dot of a fully qualified name.
    std::string bare = *host;
    // Dropping one trailing dot first means "intranet." still has a single label and is refused.
    if (!bare.empty() && bare.back() == '.') bare.pop_back();
    if (bare.empty() || bare.find('.') == std::string::npos) return std::nullopt;
    if (bare == "localhost" || bare.ends_with(".localhost") || bare.ends_with(".local") ||
        bare.ends_with(".internal") || bare.ends_with(".lan"))
        return std::nullopt;

    // Path, with dot segments resolved.
    size_t pos = auth_end;
    std::vector<std::string> segments;
    // With no slash after the authority the segment list stays empty and the path becomes "/";
    // backslashes separate segments just as slashes do.
    if (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) {
        ++pos;
        std::string buffer;
        for (;; ++pos) {
            bool at_end = pos >= input.size() || input[pos] == '?' || input[pos] == '#';
            bool slash = !at_end && (input[pos] == '/' || input[pos] == '\\');
            if (at_end || slash) {
                // ".." drops the previous segment (there is none at the root) and, at the end of
                // the path, leaves an empty last segment, so "/a/b/.." gives "/a/"; "." does the
                // same without dropping anything.
                if (is_double_dot(buffer)) {
                    if (!segments.empty()) segments.pop_back();
                    if (!slash) segments.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!slash) segments.emplace_back();
                } else {
                    // Segments are escaped with the path set but never decoded, so "%2F" stays as
                    // written and does not become a separator.
                    segments.push_back(encode(buffer, in_path_set));
                }
                buffer.clear();
                if (at_end) break;
            } else {
                buffer.push_back(input[pos]);
            }
        }
    }
    std::string path;
    for (const auto& s : segments) path += "/" + s;
    if (path.empty()) path = "/";

    std::string href = "https://" + *host + (port.empty() ? "" : ":" + port) + path;
    // The query runs to the first # or to the end; the fragment is everything after that #,
    // including any further # characters.
    if (pos < input.size() && input[pos] == '?') {
        size_t q_end = input.find('#', pos);
        href += "?" + encode(std::string_view(input).substr(pos + 1, q_end == std::string::npos ? std::string::npos
                                                                                                : q_end - pos - 1),
                             in_special_query_set);
        pos = q_end == std::string::npos ? input.size() : q_end;
    }
    if (pos < input.size() && input[pos] == '#')
        href += "#" + encode(std::string_view(input).substr(pos + 1), in_fragment_set);
    return PublicUrl{href, *host};
}

ActionResult open_public_url(const platform::Services& app, const std::string& url) {
    auto checked = check_public_url(url);
    if (!checked) return fail(kOnlyPublicPages);
    // The checked, serialised address is what the browser gets: the raw text might be read
    // differently by the desktop's opener than it was read here.
    if (!app.opener || !app.opener->open_url(checked->href)) return fail(kCouldNotOpenBrowser);
    ActionOutput out;
    // The message names the ASCII host, so a non-ASCII name appears in its xn-- form, while data
    // keeps the url text as it was given.
    out.message = "Opened " + checked->host + " in the browser.";
    out.data = json{{"url", url}};
    return ActionResult(std::move(out));
}

// A url that is missing or not a JSON text gets kUrlMissing; every other refusal comes from
// open_public_url.
ActionResult browser_open_url(const json& args, const platform::Services& app) {
    auto url = text_argument(args, "url");
    if (!url) return action_error(kUrlMissing);
    return open_public_url(app, *url);
}

}  // namespace kf::actions
