#include "actions/files/path_guard.h"

namespace kf::actions::files {

namespace {

// Whether `canonical`, the canonical form of `normalised`, is the entry named by the last
// component of `normalised` itself rather than where a link of that name leads.
bool names_itself(FileSystem& fs, const std::string& normalised, const std::string& canonical) {
    const auto style = fs.style();
    auto parent = parent_path(normalised, style);
    auto name = last_component(normalised, style);
    if (!parent || !name) return false;
    auto parent_canon = fs.canonical(*parent);
    if (!parent_canon) return false;
    std::string expected = join_path(*parent_canon, *name, style);
    std::string got = canonical;
    // Names differ in case only where the file system ignores it.
    if (style == PathStyle::Windows) {
        expected = lower_ascii(display_path(expected, style));
        got = lower_ascii(display_path(got, style));
    }
    return expected == got;
}

}  // namespace

FolderIdentity OpenedRoot::identity() const {
    const EntryId id = handle->id();
    return FolderIdentity{root, id.device, id.file_id};
}

Result<OpenedRoot> open_shareable_root(FileSystem& fs, const std::vector<std::string>& homes,
                                       const std::string& normalised, std::string_view shown,
                                       const std::optional<FolderIdentity>& was) {
    const auto style = fs.style();
    auto canon = fs.canonical(normalised);
    if (!canon) return fail(shared_folder_not_found(shown));
    if (!check_shareable_folder(display_path(*canon, style), style, homes)) return fail(kFolderLeadsElsewhere);
    // A shared folder is a folder, not a link to one: whoever can write beside it could
    // otherwise point it anywhere between two tasks.
    if (!names_itself(fs, normalised, *canon)) return fail(kFolderLeadsElsewhere);
    // From here on a task reaches everything through this handle, never by the path again.
    auto handle = fs.open_root(*canon);
    if (!handle) return fail(shared_folder_not_found(shown));
    OpenedRoot opened{*canon, *handle};
    // Swapped, replaced or moved since it was shared: no longer the folder the person chose.
    if (was && opened.identity() != *was) return fail(kFolderLeadsElsewhere);
    return opened;
}

Result<std::string> resolve_in_folder(const SharedRoot& shared, std::string_view path) {
    auto parts = split_relative_path(path);
    if (!parts) return parts.failure();
    const auto style = shared.style();
    std::string joined = shared.root;
    for (const auto& p : *parts) joined = join_path(joined, p, style);
    auto canon = shared.fs->canonical(joined);
    if (!canon) return fail(not_found_in(path, shared.label));
    auto below = components_below(shared.root, *canon, style);
    if (!below) return fail(kLeadsOutside);
    // The job's words were checked above; the place they lead to is checked too, so a link
    // or a short alias inside the folder cannot reach a key file or application data.
    for (const auto& c : *below)
        if (is_sensitive_name(c)) return fail(not_a_usable_path(path));
    return canon.value();
}

std::string relative_display(const SharedRoot& shared, std::string_view path) {
    return relative_display_path(shared.root, path, shared.style());
}

Result<RelPath> resolve_below(const SharedRoot& shared, std::string_view path) {
    auto canon = resolve_in_folder(shared, path);
    if (!canon) return canon.failure();
    auto below = components_below(shared.root, *canon, shared.style());
    if (!below) return fail(kLeadsOutside);
    return *below;
}

Result<RelPath> resolve_item(const SharedRoot& shared, std::string_view path, std::string_view root_sentence) {
    auto parts = split_relative_path(path);
    if (!parts) return parts.failure();
    if (parts->empty()) return fail(std::string(root_sentence));
    auto rel = resolve_below(shared, path);
    if (!rel) return rel.failure();
    // A link inside the folder may lead back to the shared folder itself.
    if (rel->empty()) return fail(std::string(root_sentence));
    return rel;
}

Result<DirRef> open_below(const SharedRoot& shared, const RelPath& rel) {
    return shared.fs->open_dir(*shared.handle, rel);
}

Result<Place> open_parent(const SharedRoot& shared, const RelPath& rel) {
    if (rel.empty()) return fail(kRootHasNoParent);
    auto dir = open_below(shared, RelPath(rel.begin(), rel.end() - 1));
    if (!dir) return dir.failure();
    return Place{*dir, rel.back(), rel};
}

std::string rel_display(const SharedRoot& shared, const RelPath& rel) {
    std::string out;
    for (const auto& c : rel) {
        if (!out.empty()) out += separator(shared.style());
        out += to_valid_utf8(c);
    }
    return out;
}

std::string rel_absolute(const SharedRoot& shared, const RelPath& rel) {
    std::string out = shared.root;
    for (const auto& c : rel) out = join_path(out, c, shared.style());
    return out;
}

}  // namespace kf::actions::files
