// The frame every file task runs in: the folder the job names is proved to be a shared
// folder that may be shared, opened once, and handed to the task.
#include <algorithm>

#include "actions/catalogue.h"
#include "actions/files/tasks.h"

namespace kf::actions::files {

std::string arg_string(const json& args, std::string_view key) { return string_member(args, key).value_or(""); }

ActionResult task_done(std::string message, json data) {
    ActionOutput out;
    out.message = std::move(message);
    out.data = std::move(data);
    return ActionResult(std::move(out));
}

std::vector<std::string> homes_of(const FileTaskEnv& env) {
    std::vector<std::string> homes = env.other_homes;
    if (!env.home.empty()) homes.push_back(env.home);
    return homes;
}

std::optional<FolderToShare> check_folder_to_share(const FileTaskEnv& env, std::string_view path) {
    const auto homes = homes_of(env);
    auto normalised = check_shareable_folder(path, env.fs->style(), homes);
    if (!normalised) return std::nullopt;
    auto opened = open_shareable_root(*env.fs, homes, *normalised, *normalised, std::nullopt);
    if (!opened) return std::nullopt;
    return FolderToShare{*normalised, opened->identity()};
}

namespace {

// The shared folder the job names, proved to be one that may be shared and opened once.
Result<SharedRoot> open_shared_folder(const FileTaskEnv& env, const json& args, const std::vector<Folder>& folders) {
    const auto style = env.fs->style();
    const auto named = string_member(args, "folder");
    if (!named) return fail(kNoFolderNamed);
    const std::string& key = *named;
    auto folder = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.key == key; });
    if (folder == folders.end()) return fail(kFolderNotShared);
    const auto homes = homes_of(env);
    auto normalised = check_shareable_folder(folder->path, style, homes);
    if (!normalised) return fail(kFolderCannotBeShared);
    if (folder_key(*normalised) != key) return fail(kFolderNotShared);
    auto opened = open_shareable_root(*env.fs, homes, *normalised, folder->path, folder->identity);
    if (!opened) return opened.failure();
    return SharedRoot{opened->root, folder->label, env.fs, opened->handle};
}

}  // namespace

ActionResult run_file_action_in(const FileTaskEnv& env, const std::string& id, const json& args,
                                const std::vector<Folder>& folders) {
    auto opened = open_shared_folder(env, args, folders);
    if (!opened) return fail(opened.error());
    const SharedRoot& shared = *opened;

    // The catalogue is the one list of the tasks: a row without a file task is not one.
    const CatalogueEntry* row = find_action(id);
    if (!row || !row->in_folder) return fail(not_something_this_computer_does(id));
    return row->in_folder(shared, env, args);
}

}  // namespace kf::actions::files

namespace kf::actions {

ActionResult run_file_action(const std::string& id, const json& args, const std::vector<Folder>& folders,
                             const platform::Services&) {
    return files::run_file_action_in(files::system_file_task_env(), id, args, folders);
}

}  // namespace kf::actions
