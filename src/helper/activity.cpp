#include "helper/activity.h"

#include <system_error>

#include "common/atomic_file.h"
#include "helper/record.h"

namespace kf::helper {

namespace {
std::uint64_t now_secs(const platform::Services& app) {
    return app.runtime ? unix_secs(app.runtime->clock().wall_now()) : unix_now_secs();
}
}  // namespace

std::optional<std::filesystem::path> activity_log_path(const Helper& h) {
    auto record = helper_state_path(h);
    if (!record) return std::nullopt;
    return record->parent_path() / kActivityFileName;
}

std::string log_text_flatten(std::string_view text) {
    std::string out(text);
    // Every control character, not just line feed and tab: a carriage return or an escape
    // sequence in service text could otherwise forge or hide lines when the file is viewed.
    for (auto& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return out;
}

json activity_entry_to_json(const ActivityEntry& e) {
    return json{{"at", e.at},
                {"what", e.what},
                {"status", e.status},
                {"note", e.note},
                {"how_to", e.how_to ? json(*e.how_to) : json(nullptr)}};
}

void record_activity(Helper& h, const platform::Services& app, const std::string& what, const std::string& status,
                     const std::string& note, const std::optional<std::string>& how_to) {
    ActivityEntry entry{now_secs(app), utf8_prefix(what, kActivityWhatMax), status, utf8_prefix(note, kActivityNoteMax),
                        how_to};
    {
        std::lock_guard lk(h.mu);
        h.log.push_back(entry);
        while (h.log.size() > kMaxActivity) h.log.pop_front();
    }
    auto path = activity_log_path(h);
    if (!path) return;
    std::error_code ec;
    // The folder is not created here: without it the line is lost, as nothing was ever saved.
    if (!std::filesystem::is_directory(path->parent_path(), ec)) return;
    std::string line = std::to_string(now_secs(app)) + "\t" + status + "\t" + log_text_flatten(entry.what) + "\t" +
                       log_text_flatten(entry.note) + "\n";
    // The log is a courtesy: a line that cannot be written is lost, the task is not.
    static_cast<void>(append_to_file(*path, line));
}

}  // namespace kf::helper
