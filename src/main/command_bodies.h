#pragma once
// The bodies behind the sixteen page commands, as typed functions. The dispatcher reads
// and checks the arguments, then calls these; the app wiring fills them from the Remote
// Helper and notes subsystems. An empty function means the feature is not available.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace kf::shell {

struct CommandBodies {
    // Synchronous (main thread).
    std::function<Result<json>()> helper_state;
    std::function<Result<json>()> helper_dismiss_banner;
    std::function<Result<json>(const std::string& which)> helper_open_link;
    std::function<Result<json>()> notes_status;
    std::function<Result<json>()> notes_stop;
    std::function<Result<json>()> notes_setup;
    // Asynchronous (runtime task).
    std::function<Result<json>(const std::string& code)> helper_preview;
    std::function<Result<json>(const std::string& code, const std::string& device_name,
                               const std::string& confirmed_workspace, bool owner_approvals)>
        helper_enroll;
    std::function<Result<json>(bool paused)> helper_pause;
    std::function<Result<json>(std::optional<std::uint64_t> job_id, std::optional<std::uint64_t> session_id,
                               const std::string& decision, const std::optional<std::string>& mode)>
        helper_decide;
    std::function<Result<json>()> helper_revoke;
    std::function<Result<json>()> helper_activity;
    std::function<Result<json>(bool fix, bool tasks, bool screen, bool auto_, bool owner_approvals)>
        helper_set_consents;
    std::function<Result<json>()> helper_add_folder;
    std::function<Result<json>(const std::string& key)> helper_remove_folder;
    std::function<Result<json>(std::uint64_t meeting_id, const std::string& token, const std::string& title)>
        notes_start;
};

}  // namespace kf::shell
