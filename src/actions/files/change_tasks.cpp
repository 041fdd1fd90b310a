// New folder, rename, move and copy. None of them ever replaces an existing entry.
#include <algorithm>
#include <list>

#include "actions/files/tasks.h"

namespace kf::actions::files {

Result<DirRef> open_or_make_folder(FileSystem& fs, const DirHandle& dir, const std::string& name) {
    if (!fs.stat_at(dir, name)) {
        // Another program may make it meanwhile; only when it is still missing does the
        // system's reason for not making it (a full disk, no inodes left) say what happened.
        auto made = fs.make_folder_at(dir, name);
        if (!made && !fs.stat_at(dir, name)) return made.failure();
    }
    return fs.open_dir(dir, {name});
}

Result<Place> check_new_entry(const SharedRoot& shared, std::string_view folder, std::string_view name) {
    if (!is_allowed_name(name)) return fail(not_a_usable_name(name));
    auto rel = resolve_below(shared, folder);
    if (!rel) return rel.failure();
    auto attrs = shared.fs->stat_at(*shared.handle, "");
    if (!rel->empty()) {
        auto parent = open_parent(shared, *rel);
        if (!parent) return parent.failure();
        attrs = shared.fs->stat_at(*parent->dir, parent->name);
    }
    if (!attrs || !is_folder(*attrs)) return fail(is_not_a_folder(folder));
    auto dir = open_below(shared, *rel);
    if (!dir) return dir.failure();
    const std::string entry(name);
    if (shared.fs->stat_at(**dir, entry)) return fail(already_exists_there(name));
    RelPath made = *rel;
    made.push_back(entry);
    return Place{*dir, entry, std::move(made)};
}

namespace {

// One entry a copy made, known by the identity it had when the copy made it.
struct Made {
    std::string name;
    EntryId id;
    bool folder = false;
    std::list<Made> children;  // what the copy made inside it (folders only); a list keeps records in place
};

// Removes what a failed copy made inside `dir`, newest first. An entry that no longer has
// the identity recorded for it (renamed, replaced, swapped for a link) is someone else's
// now and is left alone, and so is everything below it; a folder that holds entries the
// copy did not make keeps them and stays.
void roll_back(FileSystem& fs, const DirHandle& dir, std::list<Made>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (!it->folder) {
            (void)fs.remove_file_at(dir, it->name, it->id);
            continue;
        }
        if (!it->children.empty()) {
            auto sub = fs.open_dir(dir, {it->name});
            if (!sub || (*sub)->id() != it->id) continue;
            roll_back(fs, **sub, it->children);
        }
        (void)fs.remove_empty_folder_at(dir, it->name, it->id);
    }
}

}  // namespace

namespace {

// One entry to copy: the source and the new entry's folder are open handles, so nothing is
// looked up by a path that another program could redirect.
struct CopyWork {
    DirRef from_dir;
    std::string from_name;
    DirRef to_dir;
    std::string to_name;
    std::list<Made>* made_in;  // the record of the folder the new entry goes into
    int depth;
};

// Makes the new folder for `w` and queues the source folder's entries to be copied into it.
Result<void> copy_folder(FileSystem& fs, const CopyWork& w, CopyCounters& counters, std::vector<CopyWork>& stack) {
    if (w.depth > kCopyMaxDepth || ++counters.folders > kCopyFolderLimit) return fail(kTooMuchToCopy);
    auto source = fs.open_dir(*w.from_dir, {w.from_name});
    if (!source) return source.failure();
    auto id = fs.make_folder_at(*w.to_dir, w.to_name);
    if (!id) return id.failure();
    w.made_in->push_back(Made{w.to_name, *id, true, {}});
    auto target = fs.open_dir(*w.to_dir, {w.to_name});
    if (!target) return target.failure();
    if ((*target)->id() != *id) return fail(kCopyTargetReplaced);
    auto listing = fs.list(**source, SIZE_MAX);
    if (!listing) return listing.failure();
    auto* children = &w.made_in->back().children;
    auto& entries = listing->entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!*it || is_sensitive_name((*it)->name)) continue;
        stack.push_back({*source, (*it)->name, *target, (*it)->name, children, w.depth + 1});
    }
    return {};
}

Result<void> copy_file(FileSystem& fs, const CopyWork& w, const EntryAttrs& a, std::uint64_t byte_limit,
                       CopyCounters& counters) {
    ++counters.files;
    if (counters.files > kCopyFileLimit || a.size > byte_limit - std::min(byte_limit, counters.bytes))
        return fail(kTooMuchToCopy);
    auto copied = fs.copy_file_at(*w.from_dir, w.from_name, *w.to_dir, w.to_name, byte_limit - counters.bytes);
    if (!copied) return copied.kind() == FailKind::OverLimit ? fail(kTooMuchToCopy) : copied.failure();
    counters.bytes += copied->bytes;
    w.made_in->push_back(Made{w.to_name, copied->id, false, {}});
    return {};
}

}  // namespace

Result<void> copy_tree(FileSystem& fs, const DirRef& from_dir, const std::string& from_name, const DirRef& to_dir,
                       const std::string& to_name, std::uint64_t byte_limit, CopyCounters& counters) {
    std::list<Made> made;
    std::vector<CopyWork> stack{{from_dir, from_name, to_dir, to_name, &made, 0}};
    while (!stack.empty()) {
        CopyWork w = std::move(stack.back());
        stack.pop_back();
        auto attrs = fs.stat_at(*w.from_dir, w.from_name);
        Result<void> step = attrs.failure();
        if (attrs) {
            // Links and junctions inside a folder are left out, and so is anything that is
            // neither file nor folder. The item itself is what the copy was asked for: when it
            // is (or was swapped for) such an entry, nothing can be copied and the task fails.
            if (is_reparse_point(*attrs) || attrs->special) {
                if (w.depth > 0) continue;
                step = fail(not_file_or_folder(to_valid_utf8(w.from_name), "copied"));
            } else {
                step = attrs->directory ? copy_folder(fs, w, counters, stack)
                                        : copy_file(fs, w, *attrs, byte_limit, counters);
            }
        }
        if (!step) {
            roll_back(fs, *to_dir, made);
            return step;
        }
    }
    return {};
}

ActionResult task_make_folder(const SharedRoot& shared, const json& args) {
    const auto path = arg_string(args, "path");
    auto parts = split_relative_path(path);
    if (!parts) return fail(parts.error());
    if (parts->empty()) return fail(kNameTheFolder);
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        if (!parent.empty()) parent += "/";
        parent += (*parts)[i];
    }
    auto target = check_new_entry(shared, parent, parts->back());
    if (!target) return fail(target.error());
    if (auto made = shared.fs->make_folder_at(*target->dir, target->name); !made) return fail(made.error());
    auto shown = rel_display(shared, target->rel);
    return task_done(created_folder(shown), json{{"path", shown}});
}

ActionResult task_rename(const SharedRoot& shared, const json& args) {
    const auto path = arg_string(args, "path");
    const auto new_name = arg_string(args, "new_name");
    auto rel = resolve_item(shared, path, kRootCannotBeRenamed);
    if (!rel) return fail(rel.error());
    if (!is_allowed_name(new_name)) return fail(kNewNameNotAllowed);
    if (has_forbidden_extension(new_name)) return fail(kNoProgramNames);
    auto item = open_parent(shared, *rel);
    if (!item) return fail(item.error());
    if (shared.fs->stat_at(*item->dir, new_name)) return fail(already_exists(new_name));
    if (auto renamed = shared.fs->rename_at(*item->dir, item->name, *item->dir, new_name); !renamed)
        return fail(renamed.error());
    RelPath target(rel->begin(), rel->end() - 1);
    target.push_back(new_name);
    auto from = rel_display(shared, *rel);
    return task_done(renamed(from, new_name), json{{"from", from}, {"to", rel_display(shared, target)}});
}

namespace {

ActionResult move_or_copy(const SharedRoot& shared, const FileTaskEnv* env, const json& args) {
    const bool copy = env != nullptr;
    const auto from = arg_string(args, "from");
    const auto to_dir = arg_string(args, "to_dir");
    auto rel = resolve_item(shared, from, kRootCannotBeMoved);
    if (!rel) return fail(rel.error());
    const auto name = rel->back();
    auto destination = check_new_entry(shared, to_dir, name);
    if (!destination) return fail(destination.error());
    if (destination->rel.size() >= rel->size() && std::equal(rel->begin(), rel->end(), destination->rel.begin()))
        return fail(kFolderIntoItself);
    auto item = open_parent(shared, *rel);
    if (!item) return fail(item.error());
    if (copy) {
        CopyCounters counters;
        auto copied = copy_tree(*shared.fs, item->dir, item->name, destination->dir, destination->name,
                                env->copy_byte_limit, counters);
        if (!copied) return fail(copied.error());
    } else {
        auto moved = shared.fs->rename_at(*item->dir, item->name, *destination->dir, destination->name);
        if (!moved) return fail(moved.error());
    }
    return task_done(moved_or_copied(copy, to_valid_utf8(name), to_dir.empty() ? shared.label : to_dir),
                     json{{"from", rel_display(shared, *rel)}, {"to", rel_display(shared, destination->rel)}});
}

}  // namespace

ActionResult task_move(const SharedRoot& shared, const json& args) { return move_or_copy(shared, nullptr, args); }
ActionResult task_copy(const SharedRoot& shared, const FileTaskEnv& env, const json& args) {
    return move_or_copy(shared, &env, args);
}

}  // namespace kf::actions::files
