#pragma once
// Connecting this computer to a business with a code: look the code up first, then
// connect once the person has confirmed whom it belongs to.
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "helper/helper_state.h"
#include "helper/sentences.h"
#include "platform/services.h"

namespace kf::helper {

// Keeps a code handed over by an enrol link (already checked and normalised) for the
// page, replacing any earlier one, and opens the Remote Helper window.
void set_pending_code(Helper& h, const platform::Services& app, const std::string& code);

// Asks the service whom `code` belongs to; answers the service's reply unchanged.
// Blocking (a request): run on a task.
Result<json> helper_preview(Helper& h, const platform::Services& app, const std::string& code);

// Connects this computer: the service's credentials are protected and stored in a fresh
// record with every kind of work switched off. Answers the new state view. Only one
// enrolment runs at a time. Blocking: run on a task.
Result<json> helper_enroll(Helper& h, const platform::Services& app, const std::string& code,
                           const std::string& device_name, const std::string& confirmed_workspace,
                           bool owner_approvals);

}  // namespace kf::helper
