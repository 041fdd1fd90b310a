#pragma once
// What the person sees of the Remote Helper: one JSON view built from the Helper state,
// sent to the Remote Helper window and mirrored in the tray.
#include <string>

#include "common/json.h"
#include "helper/helper_state.h"
#include "platform/services.h"

namespace kf::helper {

// Tray item ids and window label the helper relabels and opens.
inline constexpr const char* kHelperWindow = "helper";
inline constexpr const char* kHelperStateEvent = "helper-state";
inline constexpr const char* kTrayHelperStatus = "helper_status";
inline constexpr const char* kTrayHelperPause = "helper_pause";
inline constexpr const char* kTrayHelperPauseText = "Pause Remote Helper";

// What `helper_state` answers and the "helper-state" event carries.
using HelperStateView = json;

// A snapshot of the state. Without a device: exactly `enrolled` (false), `pending_code`
// and `error`. With one: the record's fields, the work in progress, and the lists of the
// last check-in reply (empty when there was none).
HelperStateView helper_state_view(Helper& helper);

// The five consent flags as the page and the service see them.
json consents_to_json(const Consents& consents);

// The text of the tray's status item for a view (pure; exposed for tests).
std::string helper_tray_status_text(const json& view);

// Sends the view to the Remote Helper window and relabels the tray items and tooltip.
// Callable from any thread. Holds no lock while calling the shell; when emits overlap, the
// last view delivered is built after the last call, so the page never keeps a stale one.
void emit_helper_state(Helper& helper, const platform::Services& app);

// Opens the Remote Helper window, or brings it forward when it is already open.
void open_helper_window(const platform::Services& app);
// The same, followed by a fresh view so an open page repaints at once.
void open_helper_window(Helper& helper, const platform::Services& app);

}  // namespace kf::helper
