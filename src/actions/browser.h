#pragma once
// Opening a public web page in the default browser.
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.h"

namespace kf::actions {

// An address that passed the public-page checks: the serialised form (what is opened) and its host.
struct PublicUrl {
    std::string href;
    std::string host;
};

// Parses `text` the way browsers do (WHATWG URL rules, https only) and keeps it only when it
// names a public web page: https, no user info, a domain name host of at least two labels that
// is not a local-only name, and no IP address.
std::optional<PublicUrl> check_public_url(std::string_view text);

ActionResult open_public_url(const platform::Services& app, const std::string& url);

}  // namespace kf::actions
