// The frame every file task runs in: the folder the job names is proved to be a shared
// folder that may be shared, opened once, and handed to the task.
#include <algorithm>

#include "actions/files/tasks.h"

namespace kf::actions::files {

std::string arg_string(const json& args, std::string_view key) {
    if (!args.is_object()) return {};
    auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

ActionResult task_done(std::string message, json data) {
    ActionOutput out;
    out.message = std::move(message);
    out.data = std::move(data);
    return ActionResult(std::move(out));
}

std::string plural(std::size_t n, std::string_view suffix) { return n == 1 ? std::string() : std::string(suffix); }

namespace {

// The shared folder the job names, proved to be one that may be shared and opened once.
Result<SharedRoot> open_shared_folder(const FileTaskEnv& env, const json& args, const std::vector<Folder>& folders) {
    const auto style = env.fs->style();
    if (!args.is_object() || !args.contains("folder") || !args["folder"].is_string()) return fail(kNoFolderNamed);
    const auto key = args["folder"].get<std::string>();
    auto folder = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.key == key; });
    if (folder == folders.end()) return fail(kFolderNotShared);
    std::vector<std::string> homes = env.other_homes;
    if (!env.home.empty()) homes.push_back(env.home);
    auto normalised = check_shareable_folder(folder->path, style, homes);
    if (!normalised) return fail(kFolderCannotBeShared);
    if (folder_key(*normalised) != key) return fail(kFolderNotShared);
    auto canon = env.fs->canonical(*normalised);
    if (!canon) return fail(shared_folder_not_found(folder->path));
    if (!check_shareable_folder(display_path(*canon, style), style, homes)) return fail(kFolderLeadsElsewhere);
    // From here on the task reaches everything through this handle, never by the path again.
    auto handle = env.fs->open_root(*canon);
    if (!handle) return fail(shared_folder_not_found(folder->path));
    return SharedRoot{*canon, folder->label, env.fs, *handle};
}

}  // namespace

ActionResult run_file_action_in(const FileTaskEnv& env, const std::string& id, const json& args,
                                const std::vector<Folder>& folders) {
    auto opened = open_shared_folder(env, args, folders);
    if (!opened) return fail(opened.error());
    const SharedRoot& shared = *opened;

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
    return fail(not_something_this_computer_does(id));
}

}  // namespace kf::actions::files

namespace kf::actions {

ActionResult run_file_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                             const platform::Services&) {
    return files::run_file_action_in(files::system_file_task_env(), id, args, folders);
}

}  // namespace kf::actions
