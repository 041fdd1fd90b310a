#pragma once
// What the single-instance guard needs from the system: a folder for its lock that only this
// user can reach, the name its local server listens on, and who is at the other end of a
// connection. One running program per user and session.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kf::platform {

// The guard's folder, created as needed. Linux: `<app-id>-<uid>` under $XDG_RUNTIME_DIR (or the
// temp folder), mode 0700 and owned by this user, else (squatted or open) `<app-id>/instance`
// in the user's cache folder. Windows: `instance-<session>` in the local application folder.
// Nothing when no such folder can be had.
std::optional<std::filesystem::path> instance_folder(const std::string& app_id);

// The name the guard's local server listens on (QLocalServer's form). Linux: a socket in
// `folder`. Windows: a pipe named by the application, the user and the session.
std::string instance_server_name(const std::filesystem::path& folder, const std::string& app_id);

// True when the peer of the connected local socket `native` (a descriptor on Linux, a pipe
// handle on Windows) runs as this user.
bool local_peer_is_this_user(std::intptr_t native);

}  // namespace kf::platform
