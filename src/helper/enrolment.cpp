/*
 * Connects this computer to a business with a code. helper_preview sends the code to the service
 * and answers its reply. helper_enroll allows one enrolment at a time through the `enrolling` flag
 * under `h.mu`, and EnrollingGuard clears that flag on every early return. On success it installs
 * the record and clears the flag in a single locked step. It then saves the record, logs the
 * connection, wakes the check-in loop and emits the state. set_pending_code only keeps a code for
 * the page and opens the window.
 */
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

// Text made only of white space counts as blank, so "  " is refused like "".
bool blank(std::string_view s) { return kf::trim_white_space(s).empty(); }

// Clears the enrolment-under-way flag however the enrolment ends.
class EnrollingGuard {
public:
    explicit EnrollingGuard(Helper& h) : h_(h) {}
    ~EnrollingGuard() {
        // After released(), the flag was already cleared together with the record under the same
        // lock, so nothing is left to do.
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

Result<json> helper_preview(Helper& h, const platform::Services& app, const std::string& code) {
    auto r = accepted_reply(helper_post(h, kPreviewPath, preview_body(code), std::nullopt), kCodeDidNotWork);
    if (!r) return fail(r.error());
    return *r;
}

Result<json> helper_enroll(Helper& h, const platform::Services& app, const std::string& code,
                           const std::string& device_name, const std::string& confirmed_workspace,
                           bool owner_approvals) {
    {
        std::lock_guard lock(h.mu);
        if (h.device) return fail(kAlreadyConnected);
    }
    if (blank(confirmed_workspace)) return fail(kConfirmWorkspace);
    {
        // A second enrolment while one waits for the service would register a second
        // device and orphan the first one's live credentials.
        std::lock_guard lock(h.mu);
        // Checked again because the lock was dropped after the first check, and another enrolment
        // may have finished in between.
        if (h.device) return fail(kAlreadyConnected);
        if (h.enrolling) return fail(kAlreadyConnecting);
        h.enrolling = true;
    }
    // Built only after this call set the flag, so the returns above can never clear a flag that
    // another enrolment owns.
    EnrollingGuard guard(h);

    auto r = accepted_reply(
        helper_post(h, kEnrollPath, enroll_body(code, device_name, confirmed_workspace, owner_approvals), std::nullopt),
        kCodeDidNotWork);
    if (!r) return fail(r.error());

    const json& reply = *r;
    if (!reply.is_object()) return fail(kServerAnsweredBadly);
    const auto device_token = string_member(reply, "device_token");
    const auto signing_secret = string_member(reply, "signing_secret");
    // Both credentials are required; without either, nothing is stored and the guard clears the
    // flag.
    if (!device_token || !signing_secret) return fail(kServerAnsweredBadly);

    // Protection happens before any state changes, so a failure leaves the computer unconnected.
    auto token = protect_secret(app, *device_token);
    if (!token) return fail(kCouldNotProtectKey);
    auto secret = protect_secret(app, *signing_secret);
    if (!secret) return fail(kCouldNotProtectKey);

    // A fresh Saved has every consent off. A reply without `device_id` leaves it at 0.
    Saved fresh;
    if (auto id = uint_member(reply, "device_id")) fresh.device_id = *id;
    if (auto name = string_member(reply, "name")) fresh.name = std::move(*name);
    const auto workspace = string_member(reply, "workspace");
    if (workspace) fresh.workspace = *workspace;
    if (auto hint = string_member(reply, "owner_hint")) fresh.owner_hint = std::move(*hint);
    // A missing or non-object `consents` yields null, so `owner_approvals` stays false unless the
    // reply gives a boolean.
    if (const json& oa = member_or_null(member_or_null(reply, "consents"), "owner_approvals"); oa.is_boolean())
        fresh.consents.owner_approvals = oa.get<bool>();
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
    // Saved only after the lock is released, since a save takes `save_mu` and then `mu` itself.
    save_helper_state(h);
    record_activity(h, app, "Connected this computer to " + workspace.value_or("Kelpford"), "done", "", std::nullopt);
    // Starts the first check-in with the new credentials without waiting out the loop's current
    // pause.
    wake_check_in(h);
    emit_helper_state(h, app);
    return helper_state_view(h);
}

}  // namespace kf::helper
