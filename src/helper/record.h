#pragma once
// The device record on disk (remote-helper.json), the protection of its two credentials,
// and the start-up step that loads it and starts checking in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helper/helper_state.h"
#include "platform/services.h"

namespace kf::helper {

inline constexpr const char* kRecordFileName = "remote-helper.json";

// The record's path; nothing when the data folder could not be resolved.
std::optional<std::filesystem::path> helper_state_path(const Helper& h);

// The file form: the eleven keys in field order, two-space indentation, no final line feed.
std::string record_to_text(const Saved& record);
// The strict reader: exactly one JSON value, no byte-order mark, no repeated keys, unknown
// keys skipped; each record may also be an array of its values in field order.
std::optional<Saved> record_from_text(std::string_view text);

// Reads remote-helper.json; nothing on any failure (missing, unreadable, malformed).
std::optional<Saved> load_helper_state(const Helper& h);

// Writes the record as it is now (or deletes the file when there is none). Atomic replace,
// ordered by Helper::save_mu; failures are ignored and the next save tries again.
void save_helper_state(Helper& h);
inline void save_record(Helper& h) { save_helper_state(h); }

// Protected form of a credential: base64 of the blob the platform's data protection gives.
std::optional<std::string> protect_secret(const platform::Services& app, const std::string& plain);
std::optional<std::string> unprotect_secret(const platform::Services& app, std::string_view protected_text);

// A record copy with both credentials in plain text; nothing when not connected or when
// either credential cannot be unprotected.
std::optional<DeviceCredentials> device_credentials(const Helper& h, const platform::Services& app);

// Removes temporary copies of the record that an interrupted save left behind.
void remove_stale_record_copies(const Helper& h);

// Start-up: removes stale copies, loads the record, sets the pause switch from it, emits the state and starts
// the check-in loop on app.runtime. Called once.
void init_helper(Helper& h, const platform::Services& app);

}  // namespace kf::helper
