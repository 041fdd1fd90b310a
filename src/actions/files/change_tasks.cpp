// New folder, rename, move and copy. None of them ever replaces an existing entry.
#include "actions/files/tasks.h"

namespace kf::actions::files {

namespace {

const char* const kTooMuch = "That is too much to copy at once (over 5,000 files or 2 GB).";

ActionResult done(std::string message, json data) {
    ActionOutput out;
    out.message = std::move(message);
    out.data = std::move(data);
    return ActionResult::success(std::move(out));
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

Checked<std::string> check_new_entry(const SharedRoot& shared, std::string_view folder, std::string_view name) {
    if (!is_allowed_name(name)) return refuse(in_quotes(name) + " is not a name this helper may use.");
    auto dir = resolve_in_folder(shared, folder);
    if (!dir) return refuse(dir.error());
    auto attrs = shared.fs->stat(*dir);
    if (!attrs || !attrs->directory) return refuse(in_quotes(folder) + " is not a folder.");
    auto path = join_path(*dir, name, shared.style());
    if (shared.fs->lstat(path)) return refuse(in_quotes(name) + " already exists there; nothing was overwritten.");
    return path;
}

Fault copy_tree(FileSystem& fs, const std::string& source, const std::string& destination, CopyCounters& counters) {
    struct Work {
        std::string from, to;
        int depth;
    };
    struct Made {
        std::string path;
        bool folder;
    };
    const auto style = fs.style();
    std::vector<Work> stack{{source, destination, 0}};
    std::vector<Made> made;
    Fault failure;
    while (!stack.empty() && !failure) {
        Work w = std::move(stack.back());
        stack.pop_back();
        auto attrs = fs.lstat(w.from);
        if (!attrs) {
            failure = attrs.error();
            break;
        }
        const auto& a = *attrs;
        // Links and junctions are left out, and so is anything that is neither file nor folder.
        if (is_reparse_point(a) || a.special) continue;
        if (a.directory) {
            if (w.depth > kCopyMaxDepth || ++counters.folders > kCopyFolderLimit) {
                failure = kTooMuch;
                break;
            }
            if (auto err = fs.make_folder(w.to)) {
                failure = err;
                break;
            }
            made.push_back({w.to, true});
            auto listing = fs.list(w.from, SIZE_MAX);
            if (!listing) {
                failure = listing.error();
                break;
            }
            auto& entries = listing->entries;
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                if (!*it || is_sensitive_name((*it)->name)) continue;
                stack.push_back({join_path(w.from, (*it)->name, style), join_path(w.to, (*it)->name, style),
                                 w.depth + 1});
            }
            continue;
        }
        ++counters.files;
        counters.bytes += a.size;
        if (counters.files > kCopyFileLimit || counters.bytes > kCopyByteLimit) {
            failure = kTooMuch;
            break;
        }
        if (auto err = fs.copy_file_no_replace(w.from, w.to)) {
            failure = err;
            break;
        }
        made.push_back({w.to, false});
    }
    if (failure) {
        // Undo only what this copy made, newest first; an entry someone else put in one of
        // our folders keeps that folder (its removal fails and is let be).
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            if (it->folder)
                fs.remove_empty_folder(it->path);
            else
                fs.remove_file(it->path);
        }
    }
    return failure;
}

ActionResult task_make_folder(const SharedRoot& shared, const json& args) {
    const auto path = arg_string(args, "path");
    auto parts = split_relative_path(path);
    if (!parts) return action_error(parts.error());
    if (parts->empty()) return action_error("Name the folder to create.");
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        if (!parent.empty()) parent += "/";
        parent += (*parts)[i];
    }
    auto target = check_new_entry(shared, parent, parts->back());
    if (!target) return action_error(target.error());
    if (auto err = shared.fs->make_folder(*target)) return action_error(*err);
    auto shown = relative_display(shared, *target);
    return done("Created the folder " + shown + ".", json{{"path", shown}});
}

ActionResult task_rename(const SharedRoot& shared, const json& args) {
    const auto path = arg_string(args, "path");
    const auto new_name = arg_string(args, "new_name");
    const auto style = shared.style();
    auto parts = split_relative_path(path);
    if (!parts) return action_error(parts.error());
    if (parts->empty()) return action_error("The shared folder itself cannot be renamed.");
    auto item = resolve_in_folder(shared, path);
    if (!item) return action_error(item.error());
    // A link inside the folder may lead back to the folder itself.
    if (components_below(shared.root, *item, style)->empty())
        return action_error("The shared folder itself cannot be renamed.");
    auto parent = parent_path(*item, style);
    if (!parent) return action_error("Cannot rename that.");
    if (!is_allowed_name(new_name)) return action_error("That new name is not allowed.");
    if (has_forbidden_extension(new_name))
        return action_error("A file cannot be renamed to a program or shortcut (.exe, .bat, .lnk, ...).");
    auto target = join_path(*parent, new_name, style);
    if (!path_inside(shared.root, target, style)) return action_error("That leads outside the shared folder.");
    if (shared.fs->lstat(target)) return action_error(in_quotes(new_name) + " already exists; nothing was overwritten.");
    if (auto err = shared.fs->rename_no_replace(*item, target)) return action_error(*err);
    auto from = relative_display(shared, *item);
    return done("Renamed " + from + " to " + new_name + ".",
                json{{"from", from}, {"to", relative_display(shared, target)}});
}

namespace {

ActionResult move_or_copy(const SharedRoot& shared, const json& args, bool copy) {
    const auto from = arg_string(args, "from");
    const auto to_dir = arg_string(args, "to_dir");
    const auto style = shared.style();
    auto parts = split_relative_path(from);
    if (!parts) return action_error(parts.error());
    if (parts->empty()) return action_error("The shared folder itself cannot be moved or copied.");
    auto item = resolve_in_folder(shared, from);
    if (!item) return action_error(item.error());
    if (components_below(shared.root, *item, style)->empty())
        return action_error("The shared folder itself cannot be moved or copied.");
    auto name = last_component(*item, style);
    if (!name) return action_error("Cannot use that.");
    auto destination = check_new_entry(shared, to_dir, *name);
    if (!destination) return action_error(destination.error());
    if (path_inside(*item, *destination, style)) return action_error("A folder cannot go inside itself.");
    if (copy) {
        CopyCounters counters;
        if (auto err = copy_tree(*shared.fs, *item, *destination, counters)) return action_error(*err);
    } else {
        if (auto err = shared.fs->rename_no_replace(*item, *destination)) return action_error(*err);
    }
    auto message = std::string(copy ? "Copied " : "Moved ") + lossy_utf8(*name) + " into " +
                   (to_dir.empty() ? shared.label : to_dir) + ".";
    return done(std::move(message), json{{"from", relative_display(shared, *item)},
                                         {"to", relative_display(shared, *destination)}});
}

}  // namespace

ActionResult task_move(const SharedRoot& shared, const json& args) { return move_or_copy(shared, args, false); }
ActionResult task_copy(const SharedRoot& shared, const json& args) { return move_or_copy(shared, args, true); }

}  // namespace kf::actions::files
