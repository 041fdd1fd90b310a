#include <cstdlib>

#include "actions/files/tasks.h"
#include "common/known_folders.h"

namespace kf::actions::files {

std::string arg_string(const json& args, std::string_view key) {
    if (!args.is_object()) return {};
    auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string plural(std::size_t n, std::string_view suffix) { return n == 1 ? std::string() : std::string(suffix); }

FileTaskEnv system_file_task_env() {
    FileTaskEnv env;
    env.fs = system_file_system().get();
#ifndef _WIN32
    if (auto home = kf::home_dir()) env.home = home->string();
    // The freedesktop home Trash: $XDG_DATA_HOME/Trash, by default ~/.local/share/Trash.
    if (auto data = kf::data_home()) env.trash_dir = (*data / "Trash").string();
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
    auto normalised = check_shareable_folder(folder->path, style, env.home);
    if (!normalised) return action_error("That folder cannot be shared.");
    if (folder_key(*normalised) != key) return action_error("That folder is not shared on this computer (any more).");
    auto canon = env.fs->canonical(*normalised);
    if (!canon) return action_error("The shared folder " + folder->path + " cannot be found.");
    if (!check_shareable_folder(display_path(*canon, style), style, env.home))
        return action_error("That folder leads somewhere that cannot be shared.");
    SharedRoot shared{*canon, folder->label, env.fs};

    if (id == "files.list") return task_list(shared, args);
    if (id == "files.search") return task_search(shared, args);
    if (id == "files.find_duplicates") return task_find_duplicates(shared, args);
    if (id == "files.sort_preview") return task_sort_preview(shared, args);
    if (id == "files.sort") return task_sort(shared, args);
    if (id == "files.make_folder") return task_make_folder(shared, args);
    if (id == "files.rename") return task_rename(shared, args);
    if (id == "files.move") return task_move(shared, args);
    if (id == "files.copy") return task_copy(shared, args);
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
