#include "main/app_context.h"

#include <QImage>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "build_config.h"
#include "common/crypto.h"
#include "main/command_access.h"
#include "main/content_security.h"
#include "main/page_api.h"
#include "main/page_table.h"

// The icon lives in a static library, whose resources are not registered on their own.
static void init_shell_resources() { Q_INIT_RESOURCE(resources); }
namespace kf::shell {
void init_shell_resources_once() {
    static const bool done = [] {
        init_shell_resources();
        return true;
    }();
    (void)done;
}
}  // namespace kf::shell

namespace kf::shell {

namespace {
bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    size_t start = 0;
    while (start <= s.size()) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
            if (!std::isdigit(static_cast<unsigned char>(c))) all_digits = false;
        }
        if (numeric_no_leading_zero && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}
}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        core = core.substr(0, dash);
    }
    auto d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(core.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version without a pre-release ranks above the same version with one.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    std::string_view pa = a.pre, pb = b.pre;
    for (;;) {
        auto da = pa.find('.'), db = pb.find('.');
        auto ia = pa.substr(0, da), ib = pb.substr(0, db);
        // Numeric identifiers have no leading zeros but may be longer than any integer type:
        // the longer one is the larger, the same length compares digit by digit.
        auto numeric = [](std::string_view id) {
            return std::all_of(id.begin(), id.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        };
        bool num_a = numeric(ia), num_b = numeric(ib);
        int c = 0;
        if (num_a && num_b)
            c = ia.size() != ib.size() ? cmp(ia.size(), ib.size()) : (ia < ib ? -1 : (ia > ib ? 1 : 0));
        else if (num_a != num_b)
            c = num_a ? -1 : 1;
        else
            c = ia < ib ? -1 : (ia > ib ? 1 : 0);
        if (c) return c;
        bool end_a = da == std::string_view::npos, end_b = db == std::string_view::npos;
        if (end_a || end_b) return end_a == end_b ? 0 : (end_a ? -1 : 1);
        pa = pa.substr(da + 1);
        pb = pb.substr(db + 1);
    }
}

std::string format_semver(const SemVer& v) {
    std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    if (!v.pre.empty()) out += "-" + v.pre;
    if (!v.build.empty()) out += "+" + v.build;
    return out;
}

ordered_json plugin_settings(const std::string& site, const std::string& pubkey) {
    ordered_json p = ordered_json::object();
    p["deep-link"] = ordered_json::object();
    p["deep-link"]["desktop"] = ordered_json::object();
    p["deep-link"]["desktop"]["schemes"] = ordered_json::array({"kelpford"});
    p["updater"] = ordered_json::object();
    p["updater"]["endpoints"] = ordered_json::array({site + "/desktop/latest.json"});
    p["updater"]["pubkey"] = pubkey;
    p["updater"]["windows"] = ordered_json::object();
    p["updater"]["windows"]["installMode"] = "passive";
    return p;
}

std::optional<MinisignPublicKey> parse_update_pubkey(std::string_view text, std::string* why) {
    auto fail = [&](const char* w) -> std::optional<MinisignPublicKey> {
        if (why) *why = w;
        return std::nullopt;
    };
    // The setting is the base64 of the key file exactly as `minisign -G` writes it; copied
    // keys arrive with or without the base64 padding and with stray white space around.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (text.size() > 1024) return fail("the key text is too long");
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) text.remove_suffix(1);
    auto file = base64_decode_unpadded(text);
    if (!file) return fail("the key text is not base64");
    // Two lines: an untrusted comment and the key; the last line break may be missing.
    std::string_view f = *file;
    if (!f.empty() && f.back() == '\n') f.remove_suffix(1);
    auto nl = f.find('\n');
    if (nl == std::string_view::npos) return fail("the key file does not have two lines");
    std::string_view comment = f.substr(0, nl);
    std::string_view key_line = f.substr(nl + 1);
    if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
    if (!key_line.empty() && key_line.back() == '\r') key_line.remove_suffix(1);
    if (comment.rfind("untrusted comment:", 0) != 0) return fail("the first line is not an untrusted comment");
    if (key_line.find('\n') != std::string_view::npos) return fail("the key file has more than two lines");
    if (key_line.size() != 56) return fail("the key line is not 56 characters");
    auto key = base64_decode(key_line);
    if (!key || key->size() != 42) return fail("the key line is not 42 bytes");
    if (key->substr(0, 2) != "Ed") return fail("the key is not an Ed25519 key");
    MinisignPublicKey k{key->substr(2, 8), key->substr(10, 32)};
    // minisign names the key id in the comment as a little-endian number in upper-case hex
    // ("minisign public key: 9FB3..." or, in later versions, without the colon), printed
    // without leading zeros: an id whose top digit is 0 is written with 15 digits or fewer.
    std::string id_hex;
    static const char* digits = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        auto c = static_cast<unsigned char>(k.key_id[static_cast<size_t>(i)]);
        id_hex.push_back(digits[c >> 4]);
        id_hex.push_back(digits[c & 15]);
    }
    std::string named(comment.substr(comment.find_last_of(" :") + 1));
    for (char& ch : named) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto without_leading_zeros = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
    };
    if (named.empty() || without_leading_zeros(named) != without_leading_zeros(id_hex))
        return fail("the comment does not name the key's id");
    return k;
}

std::vector<std::string> AppContext::schemes() const {
    std::vector<std::string> out;
    for (auto& s : config.plugins["deep-link"]["desktop"]["schemes"]) out.push_back(s.get<std::string>());
    return out;
}

std::vector<std::string> AppContext::update_endpoints() const {
    std::vector<std::string> out;
    for (auto& s : config.plugins["updater"]["endpoints"]) out.push_back(s.get<std::string>());
    return out;
}

std::string AppContext::update_pubkey() const { return config.plugins["updater"]["pubkey"].get<std::string>(); }

std::optional<IconImage> load_default_window_icon() {
    // The icon is built into the program as a resource; rendered at the usual icon size.
    init_shell_resources();
    QImage img(QStringLiteral(":/kelpford/icons/128x128.png"));
    if (img.isNull()) return std::nullopt;
    img = img.convertToFormat(QImage::Format_RGBA8888);
    IconImage icon;
    icon.width = static_cast<std::uint32_t>(img.width());
    icon.height = static_cast<std::uint32_t>(img.height());
    icon.rgba.resize(static_cast<size_t>(img.width()) * static_cast<size_t>(img.height()) * 4);
    for (int y = 0; y < img.height(); ++y) {
        const uchar* line = img.constScanLine(y);
        std::copy(line, line + img.width() * 4, icon.rgba.begin() + static_cast<std::ptrdiff_t>(y) * img.width() * 4);
    }
    return icon;
}

AppContext build_app_context(PageTable table) {
    AppContext ctx;
    std::string site = KF_SITE;
    while (!site.empty() && site.back() == '/') site.pop_back();
    ctx.config.product_name = std::string(kProductName);
    ctx.config.version = std::string(kVersion);
    ctx.config.identifier = std::string(kAppIdentifier);
    ctx.config.content_security_policy = content_security_policy(site);
    ctx.config.pages_folder = "../src";
    ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                               "icons/icon.ico"};
    ctx.config.plugins = plugin_settings(site, KF_UPDATE_PUBKEY);
    ctx.config.site = site;
    ctx.page_table = std::make_shared<const PageTable>(std::move(table));
    ctx.default_icon = load_default_window_icon();
    ctx.identity.name = std::string(kProductName);
    ctx.identity.version = *parse_semver(kVersion);
    ctx.identity.authors = "Kelpford Ltd";
    ctx.identity.description = "Your team's companion for this computer and its meetings";
    ctx.identity.package_name = "kelpford";
    ctx.command_access = std::make_shared<const CommandAccess>(build_command_access(site));
    ctx.page_api_scripts = page_api_scripts();
    return ctx;
}

}  // namespace kf::shell
