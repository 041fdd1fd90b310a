// Sorting the loose files of one folder into subfolders.
#include <cstdio>
#include <set>

#include "actions/files/tasks.h"

namespace kf::actions::files {

namespace {

struct TypeRow {
    const char* folder;
    std::initializer_list<const char*> extensions;
};

const char* type_folder(const std::string& name) {
    static const TypeRow rows[] = {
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
    if (dot == std::string::npos || dot + 1 == name.size()) return "Other";
    auto ext = lower_ascii(name.substr(dot + 1));
    for (const auto& row : rows)
        for (const char* e : row.extensions)
            if (ext == e) return row.folder;
    return "Other";
}

std::string month_folder(std::int64_t modified) {
    auto date = civil_from_days((modified < 0 ? 0 : modified) / 86400);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u", static_cast<long long>(date.year), date.month);
    return buf;
}

json render_moves(const SharedRoot& shared, const std::vector<PlannedMove>& moves) {
    json out = json::array();
    for (std::size_t i = 0; i < moves.size() && i < kSortMovesShown; ++i)
        out.push_back(json{{"file", relative_display(shared, moves[i].source)}, {"into", moves[i].into}});
    return out;
}

Checked<SortPlan> plan_for(const SharedRoot& shared, const json& args) {
    auto dir = resolve_in_folder(shared, arg_string(args, "path"));
    if (!dir) return refuse(dir.error());
    auto attrs = shared.fs->stat(*dir);
    if (!attrs || !attrs->directory) return refuse("That is not a folder.");
    return build_sort_plan(shared, *dir, args);
}

}  // namespace

Checked<SortPlan> build_sort_plan(const SharedRoot& shared, const std::string& folder, const json& args) {
    const auto rule = arg_string(args, "rule");
    const auto pattern = arg_string(args, "pattern");
    const auto into = arg_string(args, "into");
    if (rule == "by_pattern" && (pattern.empty() || !is_allowed_name(into)))
        return refuse("Sorting by pattern needs a pattern and a folder name.");
    FileSystem& fs = *shared.fs;
    const auto style = fs.style();
    auto listing = fs.list(folder, SIZE_MAX);
    if (!listing) return refuse(listing.error());
    SortPlan plan;
    for (const auto& entry : listing->entries) {
        if (!entry || !entry->attrs) continue;
        const auto& a = *entry->attrs;
        if (!is_regular_file(a) || is_reparse_point(a)) continue;
        const auto name = lossy_utf8(entry->name);
        const auto lower = lower_ascii(name);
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
            return refuse("Unknown sorting rule.");
        }
        auto destination = join_path(join_path(folder, sub, style), entry->name, style);
        if (fs.lstat(destination)) {
            plan.skipped.push_back(name);
            continue;
        }
        plan.moves.push_back(PlannedMove{join_path(folder, entry->name, style), destination, sub});
        if (plan.moves.size() >= kSortMoveLimit) break;
    }
    return plan;
}

ActionResult task_sort_preview(const SharedRoot& shared, const json& args) {
    auto plan = plan_for(shared, args);
    if (!plan) return action_error(plan.error());
    std::set<std::string> folders;
    for (const auto& m : plan->moves) folders.insert(m.into);
    const auto n = plan->moves.size();
    ActionOutput out;
    out.message = "Sorting would move " + std::to_string(n) + " file" + plural(n, "s") + " into " +
                  std::to_string(folders.size()) + " folders (" + std::to_string(plan->skipped.size()) +
                  " skipped: name already taken). Nothing was changed.";
    out.data = json{{"plan", render_moves(shared, plan->moves)}, {"skipped", plan->skipped}};
    return ActionResult::success(std::move(out));
}

ActionResult task_sort(const SharedRoot& shared, const json& args) {
    auto plan = plan_for(shared, args);
    if (!plan) return action_error(plan.error());
    FileSystem& fs = *shared.fs;
    const auto style = fs.style();
    std::size_t moved = 0;
    json failed = json::array();
    for (const auto& m : plan->moves) {
        auto sub = *parent_path(m.destination, style);
        auto sub_attrs = fs.lstat(sub);
        bool ok = true;
        if (!sub_attrs) {
            ok = !fs.make_folder(sub);
        } else if (is_reparse_point(*sub_attrs) || !is_folder(*sub_attrs)) {
            // A subfolder that is a link could lead out of the shared folder: never move into it.
            ok = false;
        }
        ok = ok && !fs.lstat(m.destination);
        ok = ok && !fs.rename_no_replace(m.source, m.destination);
        if (ok)
            ++moved;
        else
            failed.push_back(relative_display(shared, m.source));
    }
    ActionOutput out;
    out.message = "Moved " + std::to_string(moved) + " file" + plural(moved, "s") + " into folders. " +
                  std::to_string(failed.size()) + " could not be moved; " + std::to_string(plan->skipped.size()) +
                  " were skipped (name already taken).";
    out.data = json{{"moved", render_moves(shared, plan->moves)}, {"failed", std::move(failed)},
                    {"skipped", plan->skipped}};
    return ActionResult::success(std::move(out));
}

}  // namespace kf::actions::files
