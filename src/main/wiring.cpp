/*
 * Fills the App's page-command bodies and shell callbacks with lambdas that forward each call to
 * the Remote Helper or notes functions. Every lambda captures references to the helper state, the
 * notes state and app.services. It passes them first, then the caller's arguments in the same
 * order, and returns what the forwarded function returns. The helper and notes windows are
 * installed last, after every seam here is set.
 */
#include "main/wiring.h"

#include "main/helper_window.h"
#include "main/notes_window.h"

#include "helper/commands.h"
#include "helper/enrolment.h"
#include "helper/folders.h"
#include "helper/helper_state.h"
#include "helper/jobs.h"
#include "helper/state_view.h"
#include "notes/commands.h"
#include "notes/install.h"
#include "notes/notes_state.h"
#include "notes/start.h"

namespace kf::shell {

// Both `*app.helper` and `*app.notes` are dereferenced without a check, so both must be set before
// this runs and must outlive every function stored here.
void wire_subsystems(App& app) {
    auto& h = *app.helper;
    auto& n = *app.notes;
    const auto& s = app.services;
    auto& b = app.bodies;

    // The lambdas hold references rather than copies, so each body always works on the current
    // helper state and services, not a snapshot taken at wiring time.
    b.helper_state = [&h, &s] { return helper::helper_state(h, s); };
    b.helper_dismiss_banner = [&h, &s] { return helper::helper_dismiss_banner(h, s); };
    b.helper_open_link = [&h, &s](const std::string& which) { return helper::helper_open_link(h, s, which); };
    b.helper_preview = [&h, &s](const std::string& code) { return helper::helper_preview(h, s, code); };
    b.helper_enroll = [&h, &s](const std::string& code, const std::string& name, const std::string& workspace,
                               bool owner_approvals) {
        return helper::helper_enroll(h, s, code, name, workspace, owner_approvals);
    };
    b.helper_pause = [&h, &s](bool paused) { return helper::helper_pause(h, s, paused); };
    // Job and session stay optional: either may be absent, and the helper function decides what
    // that means.
    b.helper_decide = [&h, &s](std::optional<std::uint64_t> job, std::optional<std::uint64_t> session,
                               const std::string& decision, const std::optional<std::string>& mode) {
        return helper::helper_decide(h, s, job, session, decision, mode);
    };
    b.helper_revoke = [&h, &s] { return helper::helper_revoke(h, s); };
    b.helper_activity = [&h, &s] { return helper::helper_activity(h, s); };
    b.helper_set_consents = [&h, &s](bool fix, bool tasks, bool screen, bool auto_, bool owner) {
        return helper::helper_set_consents(h, s, fix, tasks, screen, auto_, owner);
    };
    b.helper_add_folder = [&h, &s] { return helper::helper_add_folder(h, s); };
    b.helper_remove_folder = [&h, &s](const std::string& key) { return helper::helper_remove_folder(h, s, key); };

    b.notes_status = [&n, &s] { return notes::notes_status(n, s); };
    b.notes_stop = [&n, &s] { return notes::notes_stop(n, s); };
    b.notes_setup = [&n, &s] { return notes::notes_setup(n, s); };
    b.notes_start = [&n, &s](std::uint64_t meeting_id, const std::string& token, const std::string& title) {
        return notes::notes_start(n, s, meeting_id, token, title);
    };

    // These shell seams return nothing and only forward; for example, a tray click on pause
    // reaches helper::tray_pause_clicked with the same state and services.
    app.set_pending_code = [&h, &s](const std::string& code) { helper::set_pending_code(h, s, code); };
    app.open_helper_window = [&h, &s] { helper::open_helper_window(h, s); };
    app.tray_pause_toggle = [&h, &s] { helper::tray_pause_clicked(h, s); };
    app.toggle_notes_from_tray = [&n, &s] { notes::toggle_notes_from_tray(n, s); };
    install_helper_window(app);
    install_notes_window(app);
}

}  // namespace kf::shell
