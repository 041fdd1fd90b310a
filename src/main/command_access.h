#pragma once
// Which window, from which page origin, may make which page call. Built once at start-up
// and never changed; every call is checked against it before any handler runs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace kf::shell {

enum class GrantContext { Local, Remote };

struct CommandGrant {
    GrantContext context = GrantContext::Local;
    std::string url_pattern;             // Remote only: the site followed by "/*"
    std::string window;                  // the one window label this grant is for
    std::optional<std::uint32_t> scope;  // key into CommandAccess::scopes
};

struct GrantScope {
    std::vector<json> allow;
    std::vector<json> deny;
};

struct CommandAccess {
    std::string site;  // the service's site, e.g. "https://app.example.com"
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint32_t, GrantScope> scopes;
};

// Keys of the shell's own page calls (besides the program's sixteen commands).
inline constexpr const char* kListenCommand = "plugin:event|listen";
inline constexpr const char* kUnlistenCommand = "plugin:event|unlisten";
inline constexpr const char* kNotifyCommand = "plugin:notification|notify";
inline constexpr const char* kNotifyPermissionCommand = "plugin:notification|is_permission_granted";
inline constexpr const char* kRequestNotifyPermissionCommand = "plugin:notification|request_permission";
inline constexpr const char* kOpenUrlCommand = "plugin:opener|open_url";

CommandAccess build_command_access(const std::string& site);

struct AccessDecision {
    bool allowed = false;
    std::vector<const GrantScope*> scopes;  // of every matching grant
    std::string error;                      // when refused
};

// page_url is the calling document's URL as the web view reports it; local_scheme is the
// scheme of the shell's own pages.
AccessDecision check_command(const CommandAccess& access, const std::string& command, const std::string& window,
                             const std::string& page_url);

// Does `url` lie on the service's site: https, exactly the site's host, default port?
// (For a development site that is not https, its own scheme, host and port.)
bool is_service_url(const std::string& site, const std::string& url);

// The opener's scope: the whole URL must match "<site>/*" (case-sensitive, "*" any run).
bool url_allowed_by_scopes(const std::vector<const GrantScope*>& scopes, const std::string& url);

}  // namespace kf::shell
