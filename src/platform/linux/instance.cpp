// The single-instance guard's places on Linux: a private runtime folder and a socket in it.
#include "platform/instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/known_folders.h"

namespace kf::platform {

namespace {
// True when `dir` is a folder of this user that nobody else may enter: created here with
// mode 0700, or found so. A folder another user made first (a shared temp folder), a link,
// a file or a folder others can enter is refused and left as it is.
bool private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}
}  // namespace

std::optional<std::filesystem::path> instance_folder(const std::string& app_id) {
    std::filesystem::path base;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && r[0] == '/') base = r;
    else base = temp_dir();
    auto dir = base / (app_id + "-" + std::to_string(::getuid()));
    if (private_folder(dir)) return dir;
    // Squatted or unsafe: the user's own cache folder, which no one else can have made.
    // Every start of this user falls back the same way, so they still find each other.
    auto cache = cache_home();
    if (!cache) return std::nullopt;
    auto own = *cache / app_id / "instance";
    if (!ensure_private_dir(own.parent_path()) || !private_folder(own)) return std::nullopt;
    return own;
}

std::string instance_server_name(const std::filesystem::path& folder, const std::string&) {
    return (folder / "instance.sock").string();
}

bool local_peer_is_this_user(std::intptr_t native) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return ::getsockopt(static_cast<int>(native), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace kf::platform
