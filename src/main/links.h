#pragma once
// Links of the program's own scheme: sign-in and enrolment.
#include <optional>
#include <string>
#include <vector>

#include <QUrl>

#include "main/app.h"
#include "main/single_instance.h"

namespace kf::shell {

// The value of the first query pair named `key` (form-decoded), or "".
std::string query_param(const QUrl& url, const std::string& key);

// What a link asks for, once checked.
struct LinkAction {
    enum class Kind { None, Enroll, SignIn } kind = Kind::None;
    std::string code;  // cleaned enrolment code, or the sign-in page with its query
};
LinkAction decide_deep_link(const QUrl& url);
// Upper-cases and trims an enrolment code; nothing when it is not of the form KP-ABCDE-FGHJK.
std::optional<std::string> clean_enrolment_code(const std::string& raw);

// A link as text (an argument, a link event): ends trimmed, inner spaces read as "%20";
// nothing when it is no valid address with a scheme or longer than kMaxLinkBytes.
std::optional<QUrl> parse_link(const std::string& text);

void handle_deep_link(App& app, const QUrl& url);
// A link-event payload: a JSON array of URL strings; anything else is ignored whole.
void on_open_url_listener(App& app, const std::string& payload);
// The second start's argument list is a link only as [program, link].
std::optional<QUrl> link_from_args(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// Registers the `kelpford` link scheme for the current user (best effort).
void register_link_scheme(App& app);
// Registers the link scheme, listens for links and replays the start's own link.
void setup_links(App& app, const std::vector<std::string>& start_args);
// What the running program does when a second start hands over.
void single_instance_callback(App& app, const Handover& h);

// Links are kept short: anything longer is not one the service hands out.
inline constexpr size_t kMaxLinkBytes = 4096;

}  // namespace kf::shell
