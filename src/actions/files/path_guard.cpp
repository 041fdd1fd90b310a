#include "actions/files/path_guard.h"

namespace kf::actions::files {

Checked<std::string> resolve_in_folder(const SharedRoot& shared, std::string_view path) {
    auto parts = split_relative_path(path);
    if (!parts) return refuse(parts.error());
    const auto style = shared.style();
    std::string joined = shared.root;
    for (const auto& p : *parts) joined = join_path(joined, p, style);
    auto canon = shared.fs->canonical(joined);
    if (!canon) return refuse("\"" + std::string(path) + "\" was not found in " + shared.label + ".");
    auto below = components_below(shared.root, *canon, style);
    if (!below) return refuse("That path leads outside the shared folder.");
    // The job's words were checked above; the place they lead to is checked too, so a link
    // or a short alias inside the folder cannot reach a key file or application data.
    for (const auto& c : *below)
        if (is_sensitive_name(c)) return refuse("\"" + std::string(path) + "\" is not a path this helper may use.");
    return canon.value();
}

std::string relative_display(const SharedRoot& shared, std::string_view path) {
    return relative_display_path(shared.root, path, shared.style());
}

Checked<RelPath> resolve_below(const SharedRoot& shared, std::string_view path) {
    auto canon = resolve_in_folder(shared, path);
    if (!canon) return refuse(canon.error());
    auto below = components_below(shared.root, *canon, shared.style());
    if (!below) return refuse("That path leads outside the shared folder.");
    return *below;
}

Checked<DirRef> open_below(const SharedRoot& shared, const RelPath& rel) {
    return shared.fs->open_dir(*shared.handle, rel);
}

Checked<Place> open_parent(const SharedRoot& shared, const RelPath& rel) {
    if (rel.empty()) return refuse("The shared folder itself has no folder here.");
    auto dir = open_below(shared, RelPath(rel.begin(), rel.end() - 1));
    if (!dir) return refuse(dir.error());
    return Place{*dir, rel.back(), rel};
}

std::string rel_display(const SharedRoot& shared, const RelPath& rel) {
    std::string out;
    for (const auto& c : rel) {
        if (!out.empty()) out += separator(shared.style());
        out += lossy_utf8(c);
    }
    return out;
}

std::string rel_absolute(const SharedRoot& shared, const RelPath& rel) {
    std::string out = shared.root;
    for (const auto& c : rel) out = join_path(out, c, shared.style());
    return out;
}

}  // namespace kf::actions::files
