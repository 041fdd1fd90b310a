#include "helper/enrolment.h"

#include <string_view>

#include "common/utf8.h"
#include "common/text.h"
#include "helper/activity.h"
#include "helper/checkin.h"
#include "helper/record.h"
#include "helper/requests.h"
#include "helper/state_view.h"

namespace kf::helper {

namespace {

bool blank(std::string_view s) { return kf::trim_white_space(s).empty(); }

// Clears the enrolment-under-way flag however the enrolment ends.
class EnrollingGuard {
public:
    explicit EnrollingGuard(Helper& h) : h_(h) {}
    ~EnrollingGuard() {
        if (!released_) {
            std::lock_guard lock(h_.mu);
            h_.enrolling = false;
        }
    }
    // Called with h.mu held, when the flag has been cleared together with the record.
    void released() { released_ = true; }

private:
    Helper& h_;
    bool released_ = false;
};

}  // namespace

void set_pending_code(Helper& h, const platform::Services& app, const std::string& code) {
    {
        std::lock_guard lock(h.mu);
        h.pending_code = code;
    }
    open_helper_window(h, app);
}

CommandResult helper_preview(Helper& h, const platform::Services& app, const std::string& code) {
    auto r = accepted_reply(helper_post(h, kPreviewPath, preview_body(code), std::nullopt), kCodeDidNotWork);
    if (!r) return CommandResult::failure(r.error());
    return CommandResult::success(*r);
}

CommandResult helper_enroll(Helper& h, const platform::Services& app, const std::string& code,
                            const std::string& device_name, const std::string& confirmed_workspace,
                            bool owner_approvals) {
    {
        std::lock_guard lock(h.mu);
        if (h.device) return CommandResult::failure(kAlreadyConnected);
    }
    if (blank(confirmed_workspace)) return CommandResult::failure(kConfirmWorkspace);
    {
        // A second enrolment while one waits for the service would register a second
        // device and orphan the first one's live credentials.
        std::lock_guard lock(h.mu);
        if (h.device) return CommandResult::failure(kAlreadyConnected);
        if (h.enrolling) return CommandResult::failure(kAlreadyConnecting);
        h.enrolling = true;
    }
    EnrollingGuard guard(h);

    auto r = accepted_reply(
        helper_post(h, kEnrollPath, enroll_body(code, device_name, confirmed_workspace, owner_approvals), std::nullopt),
        kCodeDidNotWork);
    if (!r) return CommandResult::failure(r.error());

    const json& reply = *r;
    if (!reply.is_object()) return CommandResult::failure(kServerAnsweredBadly);
    auto token_it = reply.find("device_token");
    auto secret_it = reply.find("signing_secret");
    if (token_it == reply.end() || !token_it->is_string() || secret_it == reply.end() || !secret_it->is_string())
        return CommandResult::failure(kServerAnsweredBadly);

    auto token = protect_secret(app, token_it->get<std::string>());
    if (!token) return CommandResult::failure(kCouldNotProtectKey);
    auto secret = protect_secret(app, secret_it->get<std::string>());
    if (!secret) return CommandResult::failure(kCouldNotProtectKey);

    Saved fresh;
    if (auto it = reply.find("device_id"); it != reply.end() && it->is_number_unsigned())
        fresh.device_id = it->get<std::uint64_t>();
    if (auto it = reply.find("name"); it != reply.end() && it->is_string()) fresh.name = it->get<std::string>();
    const auto ws = reply.find("workspace");
    const bool has_workspace = ws != reply.end() && ws->is_string();
    if (has_workspace) fresh.workspace = ws->get<std::string>();
    if (auto it = reply.find("owner_hint"); it != reply.end() && it->is_string())
        fresh.owner_hint = it->get<std::string>();
    if (auto c = reply.find("consents"); c != reply.end() && c->is_object()) {
        if (auto oa = c->find("owner_approvals"); oa != c->end() && oa->is_boolean())
            fresh.consents.owner_approvals = oa->get<bool>();
    }
    fresh.token = std::move(*token);
    fresh.secret = std::move(*secret);
    fresh.paused = false;

    {
        std::lock_guard lock(h.mu);
        h.device = std::move(fresh);
        h.pending_code.reset();
        h.error.reset();
        // The live switch changes with the record, so no pause can fall between the two.
        h.paused.store(false);
        h.enrolling = false;
        guard.released();
    }
    save_helper_state(h);
    record_activity(h, app, "Connected this computer to " + (has_workspace ? ws->get<std::string>() : "Kelpford"),
                    "done", "", std::nullopt);
    wake_check_in(h);
    emit_helper_state(h, app);
    return CommandResult::success(helper_state_view(h));
}

}  // namespace kf::helper
