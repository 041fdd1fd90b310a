#pragma once
// The one background task that checks in with the service for the life of the process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "helper/helper_state.h"
#include "helper/sentences.h"
#include "platform/services.h"

namespace kf::helper {

// The loop: a plain 5 s first pause, then check_in_once and its wait, for ever. Returns
// only when the runtime's clock is stopped (shutdown).
void check_in_loop(Helper& h, const platform::Services& app);

// One pass of the loop (credentials, poll, any job and its report); returns the wait
// before the next pass.
std::chrono::milliseconds check_in_once(Helper& h, const platform::Services& app);

// The wait after a 200 check-in: `poll_seconds` clamped to 5..120, else 15 s.
std::chrono::seconds poll_interval(const json& reply);

// Ends the connection: forgets the record and the last reply, shows `sentence` as the
// error and in a notification. With `only_if_device`, does nothing unless the live record
// is still that device (a late answer about an old device never ends a newer connection).
// True when the record was forgotten.
bool forget_device(Helper& h, const platform::Services& app, const std::string& sentence,
                   std::optional<std::uint64_t> only_if_device = std::nullopt);

// Ends the check-in loop's current wait (after an enrolment, a decision, a pause).
void wake_check_in(Helper& h);

}  // namespace kf::helper
