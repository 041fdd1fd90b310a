/*
 * Rules for which names and paths file tasks accept, plus path arithmetic for both Windows and
 * Posix styles. `check_shareable_folder` takes typed folder text and returns its trimmed,
 * normalised form, or nothing when the folder is refused. `split_relative_path` turns a job's
 * relative path into components, each passed through `is_allowed_name`. `split_root`,
 * `path_components` and `components_below` compare absolute paths component by component, so
 * containment is never judged by a string prefix. The file also holds wildcard matching and
 * conversions from Windows file times and day counts to dates.
 */
#include "actions/files/path_rules.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "actions/files/sentences.h"
#include "common/crypto.h"

namespace kf::actions::files {

namespace {

// C0 controls, DEL and the C1 range, tested on decoded code points rather than bytes.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// n separators always give n+1 parts, empty ones included: "a//b" gives "a", "", "b", and an empty
// input gives one empty part. Callers rely on getting at least one part.
std::vector<std::string> split_on(std::string_view s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Matched against the first component after ASCII lowering, so "C:\Windows" and "c:\WINDOWS" are
// refused alike.
constexpr std::array<std::string_view, 7> BLOCKED_TOP_FOLDERS = {
    "windows",  "program files", "program files (x86)",      "programdata",
    "recovery", "$recycle.bin",  "system volume information"};

// Unlike the Windows table, this one is compared with the component as typed, so case matters
// here.
constexpr std::array<std::string_view, 14> kPosixBlockedTop = {
    "bin", "boot", "dev", "etc", "lost+found", "opt", "proc", "root", "run", "sbin", "snap", "srv", "sys", "usr"};

// Compared with the text after the last dot, once `has_forbidden_extension` has trimmed and
// lowered the name.
constexpr std::array<std::string_view, 27> PROGRAM_EXTENSIONS = {
    "exe", "bat", "cmd", "ps1", "psm1", "vbs", "vbe",       "js",         "jse",
    "wsf", "wsh", "msi", "msp", "scr",  "lnk", "url",       "scf",        "hta",
    "com", "pif", "reg", "dll", "cpl",  "jar", "appref-ms", "library-ms", "settingcontent-ms"};

template <class C>
bool contains(const C& table, std::string_view v) {
    return std::find(table.begin(), table.end(), v) != table.end();
}

// The extended-length prefixes of Windows paths. `split_root` keeps them inside the root, and
// `display_path` strips them.
const std::string_view kExtendedPrefix = "\\\\?\\";
const std::string_view kExtendedUnc = "\\\\?\\UNC\\";

}  // namespace

// Lowers with the root locale, so the result does not depend on the user's locale.
// `wildcard_match` uses it to compare case-insensitively beyond ASCII.
std::string unicode_lower(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The name is lowered as ASCII, then checked for exact names, beginnings and endings. For example
// "ID_RSA.pub" matches a beginning and "Vault.KDBX" an ending.
bool is_secret_file_name(std::string_view name) {
    auto n = lower_ascii(name);
    static constexpr std::string_view kSecretNames[] = {".env", ".ssh", ".aws", ".gnupg", ".git-credentials"};
    static constexpr std::string_view kSecretBeginnings[] = {".env.", "id_rsa", "id_ed25519"};
    static constexpr std::string_view kSecretEndings[] = {".pem", ".key", ".p12", ".pfx", ".kdbx", ".ppk"};
    for (auto w : kSecretNames)
        if (n == w) return true;
    for (auto b : kSecretBeginnings)
        if (n.starts_with(b)) return true;
    for (auto e : kSecretEndings)
        if (n.ends_with(e)) return true;
    return false;
}

namespace {
// Settings, caches, the browser's and the mail program's profiles, and the folders of keys,
// keyrings and password stores.
constexpr std::array<std::string_view, 8> kLinuxAppDataNames = {
    ".config", ".local", ".cache", ".mozilla", ".thunderbird", ".pki", "keyrings", ".password-store"};
}  // namespace

// Expects text that is already lowered; `check_posix_folder` lowers each component before asking.
bool is_linux_app_data_name(std::string_view lowered) { return contains(kLinuxAppDataNames, lowered); }

// One test used for job paths, for resolved paths and for shareable folders.
bool is_sensitive_name(std::string_view name) {
    if (is_secret_file_name(name)) return true;
    const auto n = lower_ascii(name);
    return n == "appdata" || is_native_app_data_name(n);
}

// Refuses ".", "..", names over 120 code points, control and reserved characters, and a trailing
// space or dot. The stem before the first dot is checked against device names, so "con.txt" is
// refused, and so is any four-character stem that starts with "com" or "lpt".
bool is_allowed_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    auto cps = decode_utf8(name);
    if (cps.size() > 120) return false;
    for (char32_t c : cps) {
        if (is_control(c)) return false;
        switch (c) {
            case '\\':
            case '/':
            case ':':
            case '*':
            case '?':
            case '"':
            case '<':
            case '>':
            case '|': return false;
            default: break;
        }
    }
    if (cps.back() == ' ' || cps.back() == '.') return false;
    auto stem = lower_ascii(name.substr(0, name.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
    if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) return false;
    if (is_native_device_name(lower_ascii(name))) return false;
    return !is_sensitive_name(name);
}

// Trailing dots and spaces are dropped first, so "setup.EXE. " is judged as "setup.exe" and
// refused. "archive", which has no dot, passes.
bool has_forbidden_extension(std::string_view name) {
    auto n = lower_ascii(trim_white_space(name));
    while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.pop_back();
    auto dot = n.rfind('.');
    if (dot == std::string::npos) return false;
    return contains(PROGRAM_EXTENSIONS, std::string_view(n).substr(dot + 1));
}

namespace {

// Both callers pass false for `ban_colon`; the Windows check counts colons on its own.
bool has_banned_path_char(std::string_view text, bool ban_colon) {
    for (char32_t c : decode_utf8(text)) {
        if (is_control(c)) return true;
        if (c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') return true;
        if (ban_colon && c == ':') return true;
    }
    return false;
}

// Empty parts count as refused, so doubled separators in a folder path reject the whole path.
bool component_refused(std::string_view c) { return c.empty() || c == "." || c == ".." || is_sensitive_name(c); }

// Slashes become backslashes and trailing backslashes are dropped. The shortest accepted form is
// like "D:\x", with exactly one colon, the drive's. Under Users a path needs user and folder:
// "C:\Users\ann" is refused, "C:\Users\ann\Docs" is accepted, and "C:\Users\ann\OneDrive - Home"
// is refused.
std::optional<std::string> check_windows_folder(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    while (!text.empty() && text.back() == '\\') text.pop_back();
    if (text.empty()) return std::nullopt;
    if (text.size() < 4 || count_scalars(text) > 400) return std::nullopt;
    auto c0 = static_cast<unsigned char>(text[0]);
    bool letter = (c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z');
    if (!letter || text[1] != ':' || text[2] != '\\') return std::nullopt;
    if (std::count(text.begin(), text.end(), ':') != 1) return std::nullopt;
    if (has_banned_path_char(text, false)) return std::nullopt;
    auto parts = split_on(std::string_view(text).substr(3), '\\');
    for (auto& p : parts)
        if (component_refused(p)) return std::nullopt;
    auto top = lower_ascii(parts[0]);
    if (contains(BLOCKED_TOP_FOLDERS, top)) return std::nullopt;
    if (top == "users" || top == "documents and settings") {
        if (parts.size() < 3) return std::nullopt;
        if (parts.size() == 3 && lower_ascii(parts[2]).starts_with("onedrive")) return std::nullopt;
    }
    return text;
}

// The same idea for this platform: an absolute folder below the places the system and
// the applications own, and never a whole home folder.
std::optional<std::string> check_posix_folder(std::string text, const std::vector<std::string>& homes) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    // "/" alone, which is empty after trimming, fails here.
    if (text.size() < 2 || count_scalars(text) > 400) return std::nullopt;
    if (text[0] != '/') return std::nullopt;
    if (has_banned_path_char(text, false)) return std::nullopt;
    auto parts = split_on(std::string_view(text).substr(1), '/');
    for (auto& p : parts) {
        if (component_refused(p)) return std::nullopt;
        if (is_linux_app_data_name(lower_ascii(p))) return std::nullopt;
    }
    const auto& top = parts[0];
    // The prefix test covers "lib", "lib64", "lib32" and similar tops.
    if (contains(kPosixBlockedTop, top) || top == "var" || top.starts_with("lib")) return std::nullopt;
    // "/home/ann" has two parts and is refused; "/home/ann/photos" is accepted.
    if (top == "home" && parts.size() < 3) return std::nullopt;
    // Neither a home folder nor a folder that holds one: sharing /data would share /data/ann.
    for (const auto& h : homes) {
        std::string_view hv = h;
        while (hv.size() > 1 && hv.back() == '/') hv.remove_suffix(1);
        // A home's trailing slashes are ignored, and a home that is "/" or relative never matches.
        // With text "/data" and home "/data/ann", the home starts with "/data/", so the folder is
        // refused.
        if (hv.size() > 1 && hv.front() == '/' && (hv == text || hv.starts_with(text + "/"))) return std::nullopt;
    }
    return text;
}

}  // namespace

// White space is trimmed before either style's check, and the returned text is the form callers
// should keep.
std::optional<std::string> check_shareable_folder(std::string_view path, PathStyle style,
                                                  const std::vector<std::string>& homes) {
    auto text = trim_white_space(path);
    return style == PathStyle::Windows ? check_windows_folder(std::move(text))
                                       : check_posix_folder(std::move(text), homes);
}

// An empty `home` means no home is known, so only the other rules apply.
std::optional<std::string> check_shareable_folder(std::string_view path, PathStyle style, std::string_view home) {
    std::vector<std::string> homes;
    if (!home.empty()) homes.emplace_back(home);
    return check_shareable_folder(path, style, homes);
}

// "f" plus 10 hex characters of SHA-256 over the ASCII-lowered path, so paths that differ only in
// ASCII case share one key.
std::string folder_key(std::string_view normalised_path) {
    return "f" + sha256_hex(lower_ascii(normalised_path)).substr(0, 10);
}

// Backslashes count as separators, and outer and doubled slashes are ignored: "\docs//a.txt/"
// gives "docs", "a.txt". An empty path, only slashes, or "." give no components, meaning the root
// itself. Any refused component fails the whole path.
Result<std::vector<std::string>> split_relative_path(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::size_t b = p.find_first_not_of('/');
    if (b == std::string::npos) return std::vector<std::string>{};
    std::size_t e = p.find_last_not_of('/');
    std::string_view rest = std::string_view(p).substr(b, e - b + 1);
    if (rest == ".") return std::vector<std::string>{};
    std::vector<std::string> parts;
    for (auto& part : split_on(rest, '/')) {
        if (part.empty()) continue;
        if (!is_allowed_name(part)) return fail(not_a_usable_path(path));
        parts.push_back(std::move(part));
    }
    return parts;
}

char separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

// Adds a separator only when `base` does not end with one, so "/" plus "a" gives "/a", and an
// empty base gives "/a" too.
std::string join_path(std::string_view base, std::string_view name, PathStyle style) {
    std::string out(base);
    if (out.empty() || out.back() != separator(style)) out += separator(style);
    out += name;
    return out;
}

namespace {

// The root (drive, share or "/") and the rest of an absolute path.
std::pair<std::string, std::string> split_root(std::string_view path, PathStyle style) {
    // The root is the run of leading slashes: "//a/b" splits into "//" and "a/b". A path of
    // slashes only splits into "/" and "".
    if (style == PathStyle::Posix) {
        std::size_t b = path.find_first_not_of('/');
        if (b == std::string_view::npos) return {"/", ""};
        return {std::string(path.substr(0, b)), std::string(path.substr(b))};
    }
    // For "\\?\UNC\srv\share\x" the skip passes server and share, giving root "\\?\UNC\srv\share\"
    // and rest "x". "C:\x" gives "C:\", and "C:x" gives "C:".
    std::size_t skip = 0;
    if (path.starts_with(kExtendedUnc)) {
        skip = kExtendedUnc.size();
        // server and share belong to the root
        for (int k = 0; k < 2 && skip < path.size(); ++k) {
            auto pos = path.find('\\', skip);
            skip = pos == std::string_view::npos ? path.size() : pos + 1;
        }
    } else if (path.starts_with(kExtendedPrefix)) {
        skip = kExtendedPrefix.size();
        auto pos = path.find('\\', skip);
        skip = pos == std::string_view::npos ? path.size() : pos + 1;
    } else if (path.starts_with("\\\\")) {
        skip = 2;
        for (int k = 0; k < 2 && skip < path.size(); ++k) {
            auto pos = path.find('\\', skip);
            skip = pos == std::string_view::npos ? path.size() : pos + 1;
        }
    } else if (path.size() >= 2 && path[1] == ':') {
        skip = (path.size() >= 3 && path[2] == '\\') ? 3 : 2;
    }
    return {std::string(path.substr(0, skip)), std::string(path.substr(skip))};
}

}  // namespace

// Empty pieces are dropped, so doubled or trailing separators add no components.
std::vector<std::string> path_components(std::string_view path, PathStyle style) {
    auto [root, rest] = split_root(path, style);
    std::vector<std::string> out;
    for (auto& p : split_on(rest, separator(style)))
        if (!p.empty()) out.push_back(std::move(p));
    return out;
}

// Returns nothing for a root or a relative single name. "/a" gives "/", and "a" has an empty root,
// so it gives nothing.
std::optional<std::string> parent_path(std::string_view path, PathStyle style) {
    auto [root, rest] = split_root(path, style);
    auto comps = path_components(path, style);
    if (comps.empty()) return std::nullopt;
    std::string out = root;
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) out = join_path(out, comps[i], style);
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> last_component(std::string_view path, PathStyle style) {
    auto comps = path_components(path, style);
    if (comps.empty()) return std::nullopt;
    return comps.back();
}

// Roots must be equal as text, then the root's components must start the path's. Root "/srv/share"
// and path "/srv/share/a/b" give "a", "b". "/srv/sharex" differs in a component, so it gives
// nothing. The same path gives an empty list, so the root itself has no components below it.
std::optional<std::vector<std::string>> components_below(std::string_view root, std::string_view path,
                                                         PathStyle style) {
    std::string r(root), p(path);
    if (style == PathStyle::Windows) {
        // Compare the forms people see, so the extended and the plain form of one path agree.
        r = display_path(root, style);
        p = display_path(path, style);
    }
    auto [rr, rrest] = split_root(r, style);
    auto [pr, prest] = split_root(p, style);
    if (rr != pr) return std::nullopt;
    auto rc = path_components(r, style);
    auto pc = path_components(p, style);
    if (pc.size() < rc.size() || !std::equal(rc.begin(), rc.end(), pc.begin())) return std::nullopt;
    return std::vector<std::string>(pc.begin() + static_cast<std::ptrdiff_t>(rc.size()), pc.end());
}

bool path_inside(std::string_view root, std::string_view path, PathStyle style) {
    return components_below(root, path, style).has_value();
}

// "\\?\UNC\srv\s" is shown as "\\srv\s", and "\\?\C:\x" as "C:\x". Invalid UTF-8 is replaced in
// both styles.
std::string display_path(std::string_view path, PathStyle style) {
    std::string text = to_valid_utf8(path);
    if (style == PathStyle::Posix) return text;
    if (text.starts_with(kExtendedUnc)) return "\\\\" + text.substr(kExtendedUnc.size());
    if (text.starts_with(kExtendedPrefix)) return text.substr(kExtendedPrefix.size());
    return text;
}

// A path outside `root` is shown whole rather than refused.
std::string relative_display_path(std::string_view root, std::string_view path, PathStyle style) {
    auto below = components_below(root, path, style);
    if (!below) return display_path(path, style);
    std::string out;
    for (const auto& c : *below) {
        if (!out.empty()) out += separator(style);
        out += to_valid_utf8(c);
    }
    return out;
}

// Both texts are lowered, so matching ignores case; "?" takes one code point and "*" any run. On a
// mismatch, the last star takes one more character and matching resumes after it. With "*.txt" and
// "a.txt", the star first takes nothing and "." misses "a", so the star takes "a" and the rest
// matches.
bool wildcard_match(std::string_view pattern, std::string_view name) {
    auto p = decode_utf8(unicode_lower(pattern));
    auto n = decode_utf8(unicode_lower(name));
    std::size_t pi = 0, ni = 0;
    std::size_t star = std::u32string::npos, star_ni = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
            ++pi, ++ni;
        } else if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            star_ni = ni;
        } else if (star != std::u32string::npos) {
            pi = star + 1;
            ni = ++star_ni;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

// The two halves form a count of 100-nanosecond ticks. A value with the top bit set, or a time
// before 1970, gives 0.
std::int64_t filetime_to_unix(std::uint32_t high, std::uint32_t low) {
    auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    if (ticks < 0) return 0;
    constexpr std::int64_t kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970
    std::int64_t secs = ticks / 10000000 - kEpochDiff;
    return secs < 0 ? 0 : secs;
}

// `z` counts days from 1970-01-01. Tracing z=0: era 4, doe 135080, yoe 369, doy 306, mp 10, so
// m=1, d=1 and the year is 1969+1, giving 1970-01-01.
CivilDate civil_from_days(std::int64_t z) {
    // Howard Hinnant's days-to-civil algorithm.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{y + (m <= 2), m, d};
}

}  // namespace kf::actions::files
