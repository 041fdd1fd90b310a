/*
 * Builds the fixed table of which page command each window may call and from which page, and
 * decides each call against it. check_command refuses anything listed in denied or absent from
 * allowed. Otherwise it accepts the call when a grant names the calling window and the page fits
 * the grant's context: Local for the shell's own pages (kPageScheme and kPageHost), Remote for
 * pages on the service site. The scopes of all matching grants are returned, and
 * url_allowed_by_scopes applies them to open_url through a glob that knows only "*".
 */
#include "main/command_access.h"

#include <QUrl>

#include "main/page_table.h"

namespace kf::shell {

namespace {

// The helper commands, granted only to the shell's own page in the helper window.
const char* const kHelperCommands[] = {
    "helper_activity",      "helper_add_folder", "helper_decide",       "helper_dismiss_banner",
    "helper_enroll",        "helper_open_link",  "helper_pause",        "helper_preview",
    "helper_remove_folder", "helper_revoke",     "helper_set_consents", "helper_state",
};

// Key of the single scope, the site URL pattern, which only the opener grants carry.
constexpr std::uint32_t kSiteUrlScope = 1;

// QUrl reports -1 when no port is written; the scheme's default stands in, and any other scheme
// without a port stays -1, which is_service_url refuses.
int effective_port(const QUrl& u) {
    if (u.port() != -1) return u.port();
    if (u.scheme() == "https") return 443;
    if (u.scheme() == "http") return 80;
    return -1;
}

// "*" stands for any run of characters, slashes included; everything else matches itself.
bool glob_match(const std::string& pattern, const std::string& text) {
    // Matches with backtracking: after a mismatch past a star, the star absorbs one more text
    // character and matching resumes just after it. For pattern "a*c" and text "abbc", the star is
    // met at text 1, "c" fails against both b's as mark moves to 2 and then 3, and then "c"
    // matches the last character.
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Local means only a valid URL with exactly the shell's page scheme and host; its path and port
// are not looked at.
bool is_local_url(const std::string& url) {
    QUrl u(QString::fromStdString(url));
    return u.isValid() && u.scheme() == QLatin1String(kPageScheme) && u.host() == QLatin1String(kPageHost);
}

}  // namespace

// The page address is parsed in StrictMode, so a malformed one is invalid and refused; the site is
// parsed leniently. A site without a host matches nothing.
bool is_service_url(const std::string& site, const std::string& url) {
    QUrl s(QString::fromStdString(site));
    QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!s.isValid() || !u.isValid() || s.host().isEmpty()) return false;
    // The pattern names the site's scheme and host and no port: the default port only,
    // whether written out or not. A development site on its own port keeps that port.
    return u.scheme() == s.scheme() && u.host() == s.host() && effective_port(u) == effective_port(s) &&
           effective_port(u) != -1;
}

CommandAccess build_command_access(const std::string& site) {
    CommandAccess a;
    a.site = site;
    const std::string pattern = site + "/*";
    auto local = [](const char* window, std::optional<std::uint32_t> scope = std::nullopt) {
        return CommandGrant{GrantContext::Local, {}, window, scope};
    };
    auto remote = [&](const char* window, std::optional<std::uint32_t> scope = std::nullopt) {
        return CommandGrant{GrantContext::Remote, pattern, window, scope};
    };
    for (const char* c : kHelperCommands) a.allowed[c] = {local("helper")};
    for (const char* c : {"notes_setup", "notes_start"}) a.allowed[c] = {local("main"), remote("main")};
    // notes_status and notes_stop can also be called from the local notes page.
    for (const char* c : {"notes_status", "notes_stop"}) a.allowed[c] = {local("main"), remote("main"), local("notes")};
    for (const char* c : {kNotifyCommand, kNotifyPermissionCommand, kRequestNotifyPermissionCommand})
        a.allowed[c] = {local("main"), remote("main")};
    // Only open_url carries a scope, so run_shell_command can check the address it is asked to
    // open.
    a.allowed[kOpenUrlCommand] = {local("main", kSiteUrlScope), remote("main", kSiteUrlScope)};
    // Of the shell's own page calls the embedded pages use only event listening.
    for (const char* c : {kListenCommand, kUnlistenCommand})
        a.allowed[c] = {local("main"), local("helper"), local("notes")};
    // The scope allows the whole site pattern and denies nothing.
    a.scopes[kSiteUrlScope] = GrantScope{{json{{"url", pattern}}}, {}};
    return a;
}

AccessDecision check_command(const CommandAccess& access, const std::string& command, const std::string& window,
                             const std::string& page_url) {
    AccessDecision d;
    auto refuse = [&] {
        d.allowed = false;
        d.scopes.clear();
        d.error = command + " not allowed on window \"" + window + "\" for this page";
        return d;
    };
    // A command in denied is refused whatever allowed says.
    if (access.denied.count(command)) return refuse();
    auto it = access.allowed.find(command);
    if (it == access.allowed.end()) return refuse();
    // A Remote grant never matches a local page, even if the site's URL were local.
    const bool local = is_local_url(page_url);
    // Every grant is checked instead of stopping at the first match, so the decision gathers the
    // scopes of all matching grants.
    for (const auto& g : it->second) {
        if (g.window != window) continue;
        bool match = g.context == GrantContext::Local ? local : (!local && is_service_url(access.site, page_url));
        if (!match) continue;
        d.allowed = true;
        if (g.scope) {
            auto s = access.scopes.find(*g.scope);
            if (s != access.scopes.end()) d.scopes.push_back(&s->second);
        }
    }
    if (!d.allowed) return refuse();
    return d;
}

// A matching deny in any scope refuses at once; otherwise one matching allow in any scope
// suffices. An empty scope list allows nothing, and entries without a string "url" are skipped.
bool url_allowed_by_scopes(const std::vector<const GrantScope*>& scopes, const std::string& url) {
    bool allowed = false;
    for (const auto* s : scopes) {
        for (const auto& deny : s->deny)
            if (deny.contains("url") && deny["url"].is_string() && glob_match(deny["url"].get<std::string>(), url))
                return false;
        for (const auto& allow : s->allow)
            if (allow.contains("url") && allow["url"].is_string() && glob_match(allow["url"].get<std::string>(), url))
                allowed = true;
    }
    return allowed;
}

}  // namespace kf::shell
