#include "helper/commands.h"

#include "helper/activity.h"
#include "helper/checkin.h"
#include "helper/record.h"
#include "helper/requests.h"
#include "helper/state_view.h"

namespace kf::helper {

namespace {

// Whether the live record is still the one `creds` were made from: an answer about a
// record that was forgotten (or replaced) in the meantime must not land on its successor.
bool same_record(const Saved& live, const Saved& asked) {
    return live.device_id == asked.device_id && live.token == asked.token;
}

}  // namespace

Result<json> helper_state(Helper& h, const platform::Services&) { return helper_state_view(h); }

Result<json> helper_dismiss_banner(Helper& h, const platform::Services&) {
    {
        std::lock_guard lock(h.mu);
        if (h.device) h.device->banner_dismissed = true;
    }
    save_helper_state(h);
    return helper_state_view(h);
}

Result<json> helper_open_link(Helper&, const platform::Services& app, const std::string& which) {
    const char* url = nullptr;
    if (which == "help") url = kHelpLinkUrl;
    else if (which == "crd") url = kRemoteDesktopSupportUrl;
    else return fail(kUnknownLink);
    if (!app.opener || !app.opener->open_url(url)) return fail(kCouldNotOpenLink);
    return Result<json>(nullptr);
}

Result<json> set_helper_paused(Helper& h, const platform::Services& app, bool paused) {
    // At once, before anything else: no job starts from this moment.
    h.paused.store(paused);
    {
        // Again together with the stored copy, so two pauses racing each other can never
        // leave the file saying the opposite of the live switch.
        std::lock_guard lock(h.mu);
        h.paused.store(paused);
        if (h.device) h.device->paused = paused;
    }
    save_helper_state(h);
    emit_helper_state(h, app);

    auto creds = device_credentials(h, app);
    if (!creds) {
        wake_check_in(h);
        return helper_state_view(h);
    }
    auto r = accepted_reply(helper_post(h, kDevicePath, pause_body(paused), creds->token), kPauseNotConfirmed);
    if (!r) return fail(r.error());
    wake_check_in(h);
    return helper_state_view(h);
}

Result<json> helper_pause(Helper& h, const platform::Services& app, bool paused) {
    return set_helper_paused(h, app, paused);
}

void tray_pause_task(Helper& h, const platform::Services& app, bool paused) { (void)set_helper_paused(h, app, paused); }

void tray_pause_clicked(Helper& h, const platform::Services& app) {
    const bool wanted = !h.paused.load();
    if (!app.runtime) return;
    Helper* helper = &h;  // lives until the process ends
    app.runtime->spawn([helper, app, wanted] { tray_pause_task(*helper, app, wanted); });
}

Result<json> helper_decide(Helper& h, const platform::Services& app, std::optional<std::uint64_t> job_id,
                           std::optional<std::uint64_t> session_id, const std::string& decision,
                           const std::optional<std::string>& mode) {
    if (decision != "approve" && decision != "decline") return fail(kChooseDecision);
    std::optional<std::string> chosen_mode;
    if (mode && !mode->empty()) {
        if (*mode != "fix" && *mode != "show") return fail(kChooseMode);
        chosen_mode = *mode;
    }
    auto creds = device_credentials(h, app);
    if (!creds) return fail(kNotConnected);
    // A mode means something only for a visit; with a job alone it is not sent.
    if (!session_id) chosen_mode.reset();
    auto r = accepted_reply(helper_post(h, kDevicePath, decide_body(job_id, session_id, decision, chosen_mode),
                                        creds->token),
                            kCouldNotRecordAnswer);
    if (!r) return fail(r.error());
    wake_check_in(h);
    return *r;
}

Result<json> helper_activity(Helper& h, const platform::Services& app) {
    auto creds = device_credentials(h, app);
    if (!creds) return fail(kNotConnected);
    auto r = accepted_reply(helper_post(h, kDevicePath, activity_body(), creds->token), kCouldNotLoadActivity);
    if (!r) return fail(r.error());
    return *r;
}

Result<json> helper_set_consents(Helper& h, const platform::Services& app, bool fix, bool tasks, bool screen,
                                 bool auto_, bool owner_approvals) {
    auto creds = device_credentials(h, app);
    if (!creds) return fail(kNotConnected);
    Consents wanted;
    wanted.fix = fix;
    wanted.tasks = tasks;
    wanted.screen = screen;
    wanted.auto_ = auto_;
    // Owner approvals mean nothing without an owner to approve.
    wanted.owner_approvals = owner_approvals && creds->record.owner_hint.has_value();
    auto r = accepted_reply(helper_post(h, kDevicePath, consent_body(wanted), creds->token), kCouldNotSaveChoices);
    if (!r) return fail(r.error());
    {
        std::lock_guard lock(h.mu);
        if (h.device && same_record(*h.device, creds->record)) h.device->consents = wanted;
    }
    save_helper_state(h);
    record_activity(h, app, kConsentsChanged, "done", "", std::nullopt);
    emit_helper_state(h, app);
    return helper_state_view(h);
}

Result<json> helper_revoke(Helper& h, const platform::Services& app) {
    h.paused.store(true);
    auto creds = device_credentials(h, app);
    std::optional<std::uint64_t> device;
    if (creds) {
        // Best effort: the computer forgets its record whatever the service answers.
        (void)helper_post(h, kDevicePath, revoke_body(), creds->token);
        device = creds->record.device_id;
    }
    forget_device(h, app, kRemovedByPerson, device);
    h.paused.store(false);
    return helper_state_view(h);
}

}  // namespace kf::helper
