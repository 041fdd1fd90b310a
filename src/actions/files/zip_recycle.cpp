// Zip and recycle: a new archive in the shared folder, and items sent to the Recycle Bin.
// What the items are and where the archive goes is proved here alike on every platform;
// the archive itself and the bin are the platform's (linux/ and windows/ zip_recycle.cpp).
#include "actions/files/tasks.h"

namespace kf::actions::files {

const char* const kZipScript =
    "Compress-Archive -LiteralPath ($env:KP_PATHS -split \"`n\") -DestinationPath $env:KP_DEST";
const char* const kRecycleScript =
    "Add-Type -AssemblyName Microsoft.VisualBasic; foreach($p in ($env:KP_PATHS -split \"`n\")){ "
    "if(Test-Path -LiteralPath $p -PathType Container){ "
    "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteDirectory($p,'OnlyErrorDialogs','SendToRecycleBin') } else { "
    "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile($p,'OnlyErrorDialogs','SendToRecycleBin') } }";

namespace {

std::vector<std::string> text_paths(const json& args) {
    std::vector<std::string> out;
    const json* paths = find_member(args, "paths");
    if (!paths || !paths->is_array()) return out;
    for (const auto& v : *paths)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Whether the item in `place` is a folder holding keys, application data or links, which
// are never zipped; a folder that cannot be looked into counts as holding them.
bool holds_hidden_risk(FileSystem& fs, const Place& place) {
    auto a = fs.stat_at(*place.dir, place.name);
    if (!a || !is_folder(*a)) return false;
    auto folder = fs.open_dir(*place.dir, {place.name});
    return !folder || folder_holds_hidden_risk(fs, *folder, 0);
}

// Proves each item and opens the folder holding it; the first refusal ends the task.
// `root_sentence` refuses the shared folder itself.
Result<std::vector<Place>> resolve_items(const SharedRoot& shared, const std::vector<std::string>& paths,
                                         const std::string& root_sentence, bool check_risk) {
    std::vector<Place> items;
    for (const auto& p : paths) {
        auto rel = resolve_item(shared, p, root_sentence);
        if (!rel) return rel.failure();
        auto item = open_parent(shared, *rel);
        if (!item) return item.failure();
        if (check_risk && holds_hidden_risk(*shared.fs, *item)) return fail(hidden_risk_not_zipped(p));
        items.push_back(std::move(*item));
    }
    return items;
}

}  // namespace

bool folder_holds_hidden_risk(FileSystem& fs, const DirRef& folder, int depth) {
    struct Work {
        DirRef parent;  // nothing for the folder itself
        std::string name;
        int depth;
    };
    std::vector<Work> stack{{nullptr, {}, depth}};
    while (!stack.empty()) {
        Work w = std::move(stack.back());
        stack.pop_back();
        if (w.depth > kZipMaxNesting) return true;
        DirRef dir = folder;
        if (w.parent) {
            auto opened = fs.open_dir(*w.parent, {w.name});
            if (!opened) return true;
            dir = *opened;
        }
        auto listing = fs.list(*dir, SIZE_MAX);
        if (!listing) return true;
        for (const auto& entry : listing->entries) {
            if (!entry) continue;
            if (is_sensitive_name(entry->name) || !entry->attrs || is_reparse_point(*entry->attrs)) return true;
            if (entry->attrs->directory) stack.push_back({dir, entry->name, w.depth + 1});
        }
    }
    return false;
}

ActionResult task_zip(const SharedRoot& shared, const FileTaskEnv& env, const json& args) {
    auto paths = text_paths(args);
    if (paths.empty() || paths.size() > kItemLimit) return fail(kZipItemCount);
    auto items = resolve_items(shared, paths, kZipInsideTheFolder, true);
    if (!items) return fail(items.error());
    auto zip_name = arg_string(args, "zip_name");
    if (!lower_ascii(zip_name).ends_with(".zip")) zip_name += ".zip";
    auto dest = check_new_entry(shared, arg_string(args, "to_dir"), zip_name);
    if (!dest) return fail(dest.error());
    std::vector<std::string> left_out;
    if (auto made = write_zip(shared, env, *items, *dest, left_out); !made) return fail(made.error());
    auto attrs = shared.fs->stat_at(*dest->dir, dest->name);
    const std::uint64_t size = attrs ? attrs->size : 0;
    const auto shown = rel_display(shared, dest->rel);
    return task_done(made_zip(shown, format_size(size), paths.size()) + left_out_of_zip(left_out),
                     json{{"zip", shown}, {"size", size}});
}

ActionResult task_recycle(const SharedRoot& shared, const FileTaskEnv& env, const json& args) {
    auto paths = text_paths(args);
    if (paths.empty() || paths.size() > kItemLimit) return fail(kRecycleItemCount);
    auto items = resolve_items(shared, paths, kRootCannotBeDeleted, false);
    if (!items) return fail(items.error());
    if (auto sent = send_to_recycle_bin(shared, env, *items); !sent) return fail(sent.error());
    return task_done(moved_to_recycle_bin(paths.size()), json{{"recycled", paths}});
}

}  // namespace kf::actions::files
