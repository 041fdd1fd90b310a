// Sorting the loose files of one folder into subfolders.
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "actions/files/tasks.h"

namespace kf::actions::files {

namespace {

// One destination folder and the extensions, lowercase and without the dot, that send a file into
// it.
struct TypeRow {
    const char* folder;
    std::initializer_list<const char*> extensions;
};

// Takes the text after the last dot, lowercases its ASCII letters, and returns the first row
// holding that extension. "Report.PDF" gives "pdf", so "PDFs"; "backup.tar.gz" gives "gz", so
// "Archives".
const char* type_folder(const std::string& name) {
    static const TypeRow SORT_TYPE_FOLDERS[] = {
        {"Installers", {"exe", "msi"}},
        {"Archives", {"zip", "rar", "tar", "7z", "gz"}},
        {"Music", {"mp3", "wav", "m4a", "aac", "ogg", "wma", "flac"}},
        {"Videos", {"mp4", "mov", "avi", "mkv", "wmv", "m4v", "webm"}},
        {"Images", {"jpg", "png", "gif", "bmp", "tif", "svg", "raw", "cr2", "nef", "jpeg", "tiff", "heic", "webp"}},
        {"Presentations", {"ppt", "odp", "pptx"}},
        {"Spreadsheets", {"xls", "csv", "ods", "xlsx", "numbers"}},
        {"Documents", {"md", "doc", "txt", "rtf", "odt", "docx", "pages"}},
        {"PDFs", {"pdf"}},
    };
    auto dot = name.rfind('.');
    // No dot, or a name ending in a dot such as "notes.", has no extension and goes to "Other".
    if (dot == std::string::npos || dot + 1 == name.size()) return "Other";
    auto ext = lower_ascii(name.substr(dot + 1));
    for (const auto& row : SORT_TYPE_FOLDERS)
        for (const char* e : row.extensions)
            if (ext == e) return row.folder;
    return "Other";
}

std::string month_folder(std::int64_t modified) {
    // A negative modification time is treated as 0. Whole seconds are divided by 86400 to get the
    // day count since the Unix epoch, which civil_from_days turns into a year and month.
    auto date = civil_from_days((modified < 0 ? 0 : modified) / 86400);
    char buf[32];
    // Writes a four-digit year and two-digit month joined by a dash (YYYY-MM); the cast fits the
    // year to the %lld format whatever its own type.
    std::snprintf(buf, sizeof buf, "%04lld-%02u", static_cast<long long>(date.year), date.month);
    return buf;
}

json render_moves(const SharedRoot& shared, const RelPath& folder, const std::vector<PlannedMove>& moves) {
    json out = json::array();
    // At most kSortMovesShown rows are rendered; moves past that are still carried out, only not
    // listed.
    for (std::size_t i = 0; i < moves.size() && i < kSortMovesShown; ++i) {
        RelPath file = folder;
        file.push_back(moves[i].name);
        out.push_back(json{{"file", rel_display(shared, file)}, {"into", moves[i].into}});
    }
    return out;
}

// Keeps the resolved path, the open folder handle and the plan together, so the folder that was
// planned is the same handle the moves act on.
struct OpenPlan {
    RelPath rel;
    DirRef dir;
    SortPlan plan;
};

Result<OpenPlan> plan_for(const SharedRoot& shared, const json& args) {
    // The "path" argument is resolved below the shared root first; a path that leaves it fails
    // here with the resolver's sentence.
    auto rel = resolve_below(shared, arg_string(args, "path"));
    if (!rel) return rel.failure();
    auto dir = open_below(shared, *rel);
    if (!dir) return fail(kNotAFolder);
    auto plan = build_sort_plan(shared, *dir, args);
    if (!plan) return plan.failure();
    return OpenPlan{*rel, *dir, std::move(*plan)};
}

}  // namespace

Result<SortPlan> build_sort_plan(const SharedRoot& shared, const DirRef& folder, const json& args) {
    const auto rule = arg_string(args, "rule");
    const auto pattern = arg_string(args, "pattern");
    const auto into = arg_string(args, "into");
    // This is checked before the listing, so a bad pattern request never touches the disk.
    if (rule == "by_pattern" && (pattern.empty() || !is_allowed_name(into))) return fail(kPatternSortNeeds);
    FileSystem& fs = *shared.fs;
    // SIZE_MAX asks for every entry; the number of moves is capped later by kSortMoveLimit
    // instead.
    auto listing = fs.list(*folder, SIZE_MAX);
    if (!listing) return listing.failure();
    // Subfolders already there, opened beneath the folder: one that is a link (or anything
    // but a folder) is never looked into, so the plan cannot tell what lies behind it.
    std::map<std::string, std::optional<DirRef>> subfolders;
    // Each subfolder is opened once and cached, a failed open cached as nullopt. A name counts as
    // taken only when the subfolder opened and already holds an entry of that name, so a subfolder
    // that does not exist yet takes nothing.
    auto taken = [&](const std::string& sub, const std::string& name) {
        auto it = subfolders.find(sub);
        if (it == subfolders.end()) {
            auto opened = fs.open_dir(*folder, {sub});
            it = subfolders.emplace(sub, opened ? std::optional<DirRef>(*opened) : std::nullopt).first;
        }
        return it->second && fs.stat_at(**it->second, name).ok();
    };
    SortPlan plan;
    for (const auto& entry : listing->entries) {
        // Entries the listing could not deliver, or delivered without attributes, are left out of
        // the plan.
        if (!entry || !entry->attrs) continue;
        const auto& a = *entry->attrs;
        if (!is_regular_file(a) || is_reparse_point(a)) continue;
        // The UTF-8 form is used for filters and for what is shown; entry->name, the raw name, is
        // kept for the file operations.
        const auto name = to_valid_utf8(entry->name);
        const auto lower = lower_ascii(name);
        // Dot files, thumbs.db, desktop.ini and secret-looking files stay where they are and are
        // not reported as skipped.
        if (name.empty() || name[0] == '.' || lower == "thumbs.db" || lower == "desktop.ini" ||
            is_secret_file_name(name))
            continue;
        std::string sub;
        if (rule == "by_type") {
            sub = type_folder(name);
        } else if (rule == "by_month") {
            sub = month_folder(a.modified);
        } else if (rule == "by_pattern") {
            if (!wildcard_match(pattern, name)) continue;
            sub = into;
        } else {
            return fail(kUnknownSortRule);
        }
        // A file whose name already exists in its target subfolder is reported as skipped and is
        // not planned.
        if (taken(sub, entry->name)) {
            plan.skipped.push_back(name);
            continue;
        }
        plan.moves.push_back(PlannedMove{entry->name, sub});
        // Planning stops at kSortMoveLimit moves; files after that are neither moved nor reported
        // as skipped.
        if (plan.moves.size() >= kSortMoveLimit) break;
    }
    return plan;
}

ActionResult task_sort_preview(const SharedRoot& shared, const json& args) {
    auto open = plan_for(shared, args);
    if (!open) return fail(open.error());
    const auto& plan = open->plan;
    std::set<std::string> folders;
    // Counts distinct target folders, since many moves share one.
    for (const auto& m : plan.moves) folders.insert(m.into);
    const auto n = plan.moves.size();
    return task_done(sorting_would_move(n, folders.size(), plan.skipped.size()),
                     json{{"plan", render_moves(shared, open->rel, plan.moves)}, {"skipped", plan.skipped}});
}

ActionResult task_sort(const SharedRoot& shared, const json& args) {
    // The plan is built again here, so the moves match the folder as it is now, not as it was at
    // the preview.
    auto open = plan_for(shared, args);
    if (!open) return fail(open.error());
    const auto& plan = open->plan;
    const DirHandle& folder = *open->dir;
    FileSystem& fs = *shared.fs;
    std::map<std::string, DirRef> subfolders;
    // The subfolder a file goes into: made when missing, and only ever a real folder opened
    // beneath the sorted folder. A link there could lead out of the shared folder: never move into it.
    auto subfolder = [&](const std::string& sub) -> const DirHandle* {
        if (auto it = subfolders.find(sub); it != subfolders.end()) return it->second.get();
        auto opened = open_or_make_folder(fs, folder, sub);
        if (!opened) return nullptr;
        return subfolders.emplace(sub, *opened).first->second.get();
    };
    std::size_t moved = 0;
    json failed = json::array();
    for (const auto& m : plan.moves) {
        const DirHandle* sub = subfolder(m.into);
        bool ok = sub != nullptr;
        // The target is checked again just before the rename: an entry that appeared since
        // planning makes this move fail rather than be overwritten.
        ok = ok && !fs.stat_at(*sub, m.name);
        ok = ok && fs.rename_at(folder, m.name, *sub, m.name).ok();
        if (ok) {
            ++moved;
        } else {
            RelPath file = open->rel;
            file.push_back(m.name);
            failed.push_back(rel_display(shared, file));
        }
    }
    auto message = sorted_into_folders(moved, failed.size(), plan.skipped.size());
    return task_done(std::move(message), json{{"moved", render_moves(shared, open->rel, plan.moves)},
                                              {"failed", std::move(failed)},
                                              {"skipped", plan.skipped}});
}

}  // namespace kf::actions::files
