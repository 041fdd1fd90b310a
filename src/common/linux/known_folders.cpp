/*
 * Finds per-user folders on Linux the XDG way. Each folder comes from its environment variable
 * when that holds an absolute path, and otherwise from the home folder, which comes from HOME or
 * else the password database. The application folders append app_id to the config or data folder,
 * so they are absent only when no home can be found. ensure_private_dir walks a path component by
 * component and creates what is missing.
 */
#include "common/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kf {

namespace {
// Unset, empty and relative values all read as absent.
std::optional<std::filesystem::path> env_abs(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    // XDG says relative values are invalid and must be ignored.
    if (!p.is_absolute()) return std::nullopt;
    return p;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (auto h = env_abs("HOME")) return h;
    // getpwuid_r fills this caller-owned buffer instead of the static storage getpwuid shares; an
    // entry larger than 4096 bytes makes the call fail, and no home is found.
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && out->pw_dir[0] == '/')
        return std::filesystem::path(out->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> config_home() {
    if (auto x = env_abs("XDG_CONFIG_HOME")) return x;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
    if (auto x = env_abs("XDG_DATA_HOME")) return x;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> cache_home() {
    if (auto x = env_abs("XDG_CACHE_HOME")) return x;
    if (auto h = home_dir()) return *h / ".cache";
    return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_dir(const std::string& app_id) {
    if (auto c = config_home()) return *c / app_id;
    return std::nullopt;
}

std::optional<std::filesystem::path> local_app_dir(const std::string& app_id) {
    if (auto d = data_home()) return *d / app_id;
    return std::nullopt;
}

std::filesystem::path temp_dir() {
    if (auto t = env_abs("TMPDIR")) return *t;
    // A relative or empty TMPDIR falls back to /tmp.
    return "/tmp";
}

bool ensure_private_dir(const std::filesystem::path& dir) {
    std::filesystem::path cur;
    // Iterating "/a/b" yields "/", "a", "b", so cur becomes "/", "/a", "/a/b" and each parent
    // exists before its child.
    for (const auto& part : dir) {
        cur /= part;
        if (cur == cur.root_path()) continue;
        // EEXIST is accepted so existing parents pass; they keep their own mode, and 0700,
        // narrowed by umask, applies only to folders made here.
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    // mkdir also gives EEXIST when a non-folder has the name, so the final stat confirms `dir` is
    // a folder.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kf
