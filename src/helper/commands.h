#pragma once
// The person's controls of the Remote Helper: the state view, pause and resume (page and
// tray), consents, answers to waiting work, the service's history, the banner, outside
// help links and disconnecting. The blocking ones make a request: run them on a task.
#include <cstdint>
#include <optional>
#include <string>

#include "build_config.h"
#include "common/json.h"
#include "common/result.h"
#include "helper/enrolment.h"
#include "helper/helper_state.h"
#include "helper/sentences.h"
#include "platform/services.h"

namespace kf::helper {

// Outside pages the page may open. Fixed texts of the build, not built from the address
// the requests use.
inline constexpr const char* kHelpLinkUrl = KF_SITE "/remote-enroll.html#help";
inline constexpr const char* kRemoteDesktopSupportUrl = "https://remotedesktop.google.com/support";

// Main thread, answered at once.
Result<json> helper_state(Helper& h, const platform::Services& app);
Result<json> helper_dismiss_banner(Helper& h, const platform::Services& app);
Result<json> helper_open_link(Helper& h, const platform::Services& app, const std::string& which);

// Pause or resume: takes effect here at once and is kept even when the service does not
// confirm it (the answer then says so). Answers the state view.
Result<json> set_helper_paused(Helper& h, const platform::Services& app, bool paused);
Result<json> helper_pause(Helper& h, const platform::Services& app, bool paused);

// The tray's pause item: flips the live switch's value as read now, on a background task.
void tray_pause_clicked(Helper& h, const platform::Services& app);
// The task itself (answer dropped).
void tray_pause_task(Helper& h, const platform::Services& app, bool paused);

// Relays the person's answer to work (`job_id`) or a visit (`session_id`) waiting for them.
Result<json> helper_decide(Helper& h, const platform::Services& app, std::optional<std::uint64_t> job_id,
                           std::optional<std::uint64_t> session_id, const std::string& decision,
                           const std::optional<std::string>& mode);

// The service's full history for this computer, unchanged.
Result<json> helper_activity(Helper& h, const platform::Services& app);

// Saves what the person allows, once the service has confirmed it.
Result<json> helper_set_consents(Helper& h, const platform::Services& app, bool fix, bool tasks, bool screen,
                                 bool auto_, bool owner_approvals);

// Disconnects: tells the service when it can, and forgets the record whatever it answers.
Result<json> helper_revoke(Helper& h, const platform::Services& app);

}  // namespace kf::helper
