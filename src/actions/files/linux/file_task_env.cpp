// Where the file tasks of this platform find the people's home folders (never shareable)
// and the freedesktop home Trash.
#include <pwd.h>

#include <cstdio>

#include "actions/files/tasks.h"
#include "common/known_folders.h"
#include "common/utf8_path.h"

namespace kf::actions::files {

namespace {

// The canonical home folders of the people of this computer (accounts from the first
// ordinary user id on; system accounts' homes such as / or /nonexistent are left out).
std::vector<std::string> people_home_folders(FileSystem& fs) {
    std::vector<std::string> homes;
    std::FILE* f = std::fopen("/etc/passwd", "re");
    if (!f) return homes;
    struct passwd pw {};
    struct passwd* got = nullptr;
    std::vector<char> buf(16384);
    while (::fgetpwent_r(f, &pw, buf.data(), buf.size(), &got) == 0 && got) {
        if (got->pw_uid < 1000 || got->pw_uid == 65534 || !got->pw_dir || got->pw_dir[0] != '/') continue;
        auto canon = fs.canonical(got->pw_dir);
        if (canon && *canon != "/") homes.push_back(*canon);
    }
    std::fclose(f);
    return homes;
}

}  // namespace

FileTaskEnv system_file_task_env() {
    FileTaskEnv env;
    env.fs = system_file_system().get();
    // Compared in canonical form: a $HOME that is a link must not let the real folder through.
    if (auto home = kf::home_dir()) {
        auto canon = env.fs->canonical(home->string());
        env.home = canon ? *canon : home->string();
    }
    env.other_homes = people_home_folders(*env.fs);
    // The freedesktop home Trash: $XDG_DATA_HOME/Trash, by default ~/.local/share/Trash.
    if (auto data = kf::data_home()) env.trash_dir = path_to_utf8(*data / "Trash");
    return env;
}

}  // namespace kf::actions::files
