#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <pwd.h>
#endif

#include "actions/files/tasks.h"
#include "common/known_folders.h"
#include "common/utf8_path.h"

namespace kf::actions::files {

std::string arg_string(const json& args, std::string_view key) {
    if (!args.is_object()) return {};
    auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string plural(std::size_t n, std::string_view suffix) { return n == 1 ? std::string() : std::string(suffix); }

#ifndef _WIN32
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
#endif

FileTaskEnv system_file_task_env() {
    FileTaskEnv env;
    env.fs = system_file_system().get();
#ifndef _WIN32
    // Compared in canonical form: a $HOME that is a link must not let the real folder through.
    if (auto home = kf::home_dir()) {
        auto canon = env.fs->canonical(home->string());
        env.home = canon ? *canon : home->string();
    }
    env.other_homes = people_home_folders(*env.fs);
    // The freedesktop home Trash: $XDG_DATA_HOME/Trash, by default ~/.local/share/Trash.
    if (auto data = kf::data_home()) env.trash_dir = path_to_utf8(*data / "Trash");
#endif
    return env;
}

ActionResult run_file_action_in(const FileTaskEnv& env, const std::string& id, const json& args,
                                const std::vector<Folder>& folders) {
    const auto style = env.fs->style();
    if (!args.is_object() || !args.contains("folder") || !args["folder"].is_string())
        return action_error("No folder was named.");
    const auto key = args["folder"].get<std::string>();
    const Folder* folder = nullptr;
    for (const auto& f : folders) {
        if (f.key == key) {
            folder = &f;
            break;
        }
    }
    if (!folder) return action_error("That folder is not shared on this computer (any more).");
    std::vector<std::string> homes = env.other_homes;
    if (!env.home.empty()) homes.push_back(env.home);
    auto normalised = check_shareable_folder(folder->path, style, homes);
    if (!normalised) return action_error("That folder cannot be shared.");
    if (folder_key(*normalised) != key) return action_error("That folder is not shared on this computer (any more).");
    auto canon = env.fs->canonical(*normalised);
    if (!canon) return action_error("The shared folder " + folder->path + " cannot be found.");
    if (!check_shareable_folder(display_path(*canon, style), style, homes))
        return action_error("That folder leads somewhere that cannot be shared.");
    // From here on the task reaches everything through this handle, never by the path again.
    auto handle = env.fs->open_root(*canon);
    if (!handle) return action_error("The shared folder " + folder->path + " cannot be found.");
    SharedRoot shared{*canon, folder->label, env.fs, *handle};

    if (id == "files.list") return task_list(shared, args);
    if (id == "files.search") return task_search(shared, args);
    if (id == "files.find_duplicates") return task_find_duplicates(shared, args);
    if (id == "files.sort_preview") return task_sort_preview(shared, args);
    if (id == "files.sort") return task_sort(shared, args);
    if (id == "files.make_folder") return task_make_folder(shared, args);
    if (id == "files.rename") return task_rename(shared, args);
    if (id == "files.move") return task_move(shared, args);
    if (id == "files.copy") return task_copy(shared, env, args);
    if (id == "files.zip") return task_zip(shared, env, args);
    if (id == "files.recycle") return task_recycle(shared, env, args);
    return action_error("'" + id + "' is not something this computer does.");
}

}  // namespace kf::actions::files

namespace kf::actions {

ActionResult run_file_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                             const platform::Services&) {
    return files::run_file_action_in(files::system_file_task_env(), id, args, folders);
}

}  // namespace kf::actions
