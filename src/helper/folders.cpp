#include "helper/folders.h"

#include <algorithm>
#include <exception>

#include "actions/files/path_rules.h"
#include "actions/files/tasks.h"
#include "common/known_folders.h"
#include "helper/activity.h"
#include "helper/record.h"
#include "helper/requests.h"
#include "helper/state_view.h"

namespace kf::helper {

namespace files = kf::actions::files;

namespace {

// The name of a folder after its last separator (the whole path when it has none).
std::string last_name(const std::string& normalised) {
    if (auto name = files::last_component(normalised, files::native_style())) return *name;
    return normalised;
}

// The keys of the reply's `folders` when it reads as a list of folder records (all three
// members texts); an empty list for anything else, as for a missing member.
std::vector<std::string> reply_keys(const json& reply) {
    std::vector<std::string> keys;
    const json* folders = find_member(reply, "folders");
    if (!folders || !folders->is_array()) return keys;
    for (const auto& f : *folders) {
        auto key = string_member(f, "key");
        if (!key || !string_member(f, "path") || !string_member(f, "label")) return {};
        keys.push_back(std::move(*key));
    }
    return keys;
}

std::vector<Folder> folders_now(Helper& h) {
    std::lock_guard lock(h.mu);
    return h.device ? h.device->folders : std::vector<Folder>{};
}

// The person's folder picker, run on the blocking pool for `helper_add_folder`.
platform::PickedFolder pick_shared_folder_dialog(platform::Dialogs& dialogs) {
    return dialogs.pick_folder(kPickFolderTitle);
}

}  // namespace

std::string folder_refused_sentence(const std::string& path) {
    return path +
           " cannot be shared. Choose a folder of your own files (not Windows, program folders, AppData or a whole "
           "user folder).";
}

Result<json> sync_folders(Helper& h, const platform::Services& app, const std::vector<Folder>& wanted) {
    auto creds = device_credentials(h, app);
    if (!creds) return fail(kNotConnected);

    const files::FileTaskEnv env = files::system_file_task_env();
    const std::vector<std::string> homes = files::homes_of(env);
    const std::vector<Folder> shared_now = creds->record.folders;
    std::vector<Folder> list;
    for (const auto& w : wanted) {
        auto normalised = files::check_shareable_folder(w.path, env.fs->style(), homes);
        if (!normalised) return fail(folder_refused_sentence(w.path));
        std::string key = files::folder_key(*normalised);
        if (std::any_of(list.begin(), list.end(), [&](const Folder& f) { return f.key == key; })) continue;
        std::string label = trim_white_space(w.label).empty() ? last_name(*normalised) : w.label;
        // A folder shared before keeps what it was then. A new one must pass every check a
        // file task makes, on the folder as it is now, or no task could ever run in it.
        auto before = std::find_if(shared_now.begin(), shared_now.end(), [&](const Folder& f) { return f.key == key; });
        std::optional<FolderIdentity> identity;
        if (before != shared_now.end()) {
            identity = before->identity;
        } else {
            auto now = files::check_folder_to_share(env, w.path);
            if (!now) return fail(folder_refused_sentence(w.path));
            identity = now->identity;
        }
        list.push_back(Folder{std::move(key), std::move(*normalised), std::move(label), std::move(identity)});
    }

    auto r = accepted_reply(helper_post(h, kDevicePath, folders_body(list), creds->token), kCouldNotSaveFolders);
    if (!r) return fail(r.error());

    std::vector<std::string> ours;
    ours.reserve(list.size());
    for (const auto& f : list) ours.push_back(f.key);
    auto theirs = reply_keys(*r);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    if (ours != theirs) return fail(kFoldersNotConfirmed);

    {
        std::lock_guard lock(h.mu);
        // Only onto the record the request was made for: a computer removed (or connected
        // anew) meanwhile does not inherit these folders, and nothing was changed here.
        if (!h.device) return fail(kNotConnected);
        if (h.device->device_id != creds->record.device_id || h.device->token != creds->record.token)
            return fail(kFoldersNotConfirmed);
        h.device->folders = list;
    }
    save_helper_state(h);
    emit_helper_state(h, app);
    return helper_state_view(h);
}

Result<json> helper_add_folder(Helper& h, const platform::Services& app) {
    platform::PickedFolder picked;
    try {
        if (!app.dialogs || !app.runtime) throw std::runtime_error("no folder picker");
        auto dialogs = app.dialogs;
        // The picker holds a blocking-pool thread while the person chooses; this task only waits.
        picked = app.runtime->run_blocking([dialogs] { return pick_shared_folder_dialog(*dialogs); }).get();
    } catch (...) {
        return fail(kPickerClosed);
    }
    if (picked.kind == platform::PickedFolder::Kind::Cancelled) return helper_state_view(h);
    if (picked.kind != platform::PickedFolder::Kind::Chosen || picked.path.empty()) return fail(kFolderNotUsable);
    const std::string path = to_valid_utf8(picked.path);

    auto wanted = folders_now(h);
    wanted.push_back(Folder{"", path, "", std::nullopt});
    auto result = sync_folders(h, app, wanted);
    if (!result.ok()) return result;
    // After the emit: the entry reaches the page with the next view.
    record_activity(h, app, kFolderShared + path, "done", "", std::nullopt);
    return result;
}

Result<json> helper_remove_folder(Helper& h, const platform::Services& app, const std::string& key) {
    auto wanted = folders_now(h);
    std::erase_if(wanted, [&](const Folder& f) { return f.key == key; });
    auto result = sync_folders(h, app, wanted);
    if (!result.ok()) return result;
    record_activity(h, app, kFolderUnshared, "done", "", std::nullopt);
    return result;
}

}  // namespace kf::helper
