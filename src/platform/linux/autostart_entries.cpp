/*
 * Reads and edits XDG autostart entries. Listing gathers each folder's .desktop files in name
 * order and parses each one's [Desktop Entry] group for Exec and the two off switches. A file name
 * seen in an earlier folder hides the same name in later ones, starting with the user's folder.
 * Switching an entry rewrites it line by line, replacing its Hidden and GNOME lines and adding a
 * Hidden line when there is none. It then writes the entry back with the file's old permission
 * bits.
 */
#include "platform/linux/autostart_entries.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "common/atomic_file.h"
#include "common/known_folders.h"
#include "common/text.h"

namespace kf::platform {

namespace {

namespace fs = std::filesystem;

bool is_group_header(std::string_view line) { return !line.empty() && line.front() == '['; }

// The key of a "Key=Value" line (spaces around '=' allowed), or empty.
std::string key_of(std::string_view line, std::string* value = nullptr) {
    // Only spaces are trimmed, before '=' and after it, so "Exec = foo" gives key "Exec" and value
    // "foo".
    if (line.empty() || line.front() == '#') return "";
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "";
    std::string key(line.substr(0, eq));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (value) {
        size_t v = eq + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        *value = std::string(line.substr(v));
    }
    return key;
}

std::optional<AutostartEntry> read_entry(const fs::path& path, bool user) {
    auto read = read_file(path);
    if (!read.ok()) return std::nullopt;
    const std::string& text = *read;
    AutostartEntry e;
    e.file_name = path.filename().string();
    e.path = path.string();
    e.user = user;
    bool in_main = false, seen_main = false;
    for (std::string_view line : split_lines(text)) {
        if (is_group_header(line)) {
            // Each header switches groups, so keys in action groups are ignored; a later [Desktop
            // Entry] header counts again.
            in_main = line == "[Desktop Entry]";
            seen_main = seen_main || in_main;
            continue;
        }
        if (!in_main) continue;
        std::string value;
        std::string key = key_of(line, &value);
        // Either key switches the entry off.
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            e.enabled = false;
        } else if (key == "Exec") {
            e.exec = value;
        }
    }
    if (!seen_main) return std::nullopt;
    return e;
}

std::vector<fs::path> desktop_files(const std::string& dir) {
    std::vector<fs::path> out;
    if (dir.empty()) return out;
    std::error_code ec;
    // An iteration error ends the listing with what was gathered so far, which is still sorted.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.ends_with(".desktop")) continue;
        std::error_code sec;
        if (!fs::is_regular_file(it->path(), sec)) continue;  // follows links, as the desktop does
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

AutostartDirs autostart_dirs_from_environment() {
    AutostartDirs d;
    if (auto c = config_home()) d.user = (*c / "autostart").string();
    std::string dirs = "/etc/xdg";
    // An empty XDG_CONFIG_DIRS counts as unset, giving /etc/xdg.
    if (const char* x = std::getenv("XDG_CONFIG_DIRS"); x && *x) dirs = x;
    std::istringstream in(dirs);
    // Relative parts are dropped, and empty parts from "::" are skipped.
    for (std::string part; std::getline(in, part, ':');)
        if (!part.empty() && part[0] == '/') d.system.push_back(part + "/autostart");
    return d;
}

std::vector<AutostartEntry> list_autostart_entries(const AutostartDirs& dirs) {
    std::vector<AutostartEntry> out;
    std::set<std::string> seen;
    for (const fs::path& p : desktop_files(dirs.user)) {
        seen.insert(p.filename().string());
        if (auto e = read_entry(p, true)) out.push_back(std::move(*e));
    }
    for (const std::string& dir : dirs.system) {
        for (const fs::path& p : desktop_files(dir)) {
            // The name is recorded before the file is read, so the first folder holding a name
            // wins even when its file is unreadable.
            if (!seen.insert(p.filename().string()).second) continue;
            if (auto e = read_entry(p, false)) out.push_back(std::move(*e));
        }
    }
    return out;
}

std::optional<std::string> set_autostart_entry_enabled(const std::string& path, bool enabled) {
    auto read = read_file(path);
    if (!read.ok()) return read.error();
    const std::string& text = *read;
    std::vector<std::string> out;
    bool in_main = false, wrote_hidden = false;
    size_t main_end = std::string::npos;  // where a missing Hidden line goes
    for (std::string_view line : split_lines(text)) {
        if (is_group_header(line)) {
            // The end of the main group marks where a missing Hidden line goes; with several main
            // groups, the last one's end is used.
            if (in_main) main_end = out.size();
            in_main = line == "[Desktop Entry]";
            out.emplace_back(line);
            continue;
        }
        if (in_main) {
            std::string key = key_of(line);
            if (key == "Hidden") {
                // Several Hidden lines collapse into one, placed where the first of them was.
                if (!wrote_hidden) out.emplace_back(enabled ? "Hidden=false" : "Hidden=true");
                wrote_hidden = true;
                continue;
            }
            if (key == "X-GNOME-Autostart-enabled") {
                // GNOME's key is rewritten where it stands but is never added.
                out.emplace_back(enabled ? "X-GNOME-Autostart-enabled=true" : "X-GNOME-Autostart-enabled=false");
                continue;
            }
        }
        out.emplace_back(line);
    }
    if (in_main) main_end = out.size();
    // main_end stays npos only when no [Desktop Entry] header appeared.
    if (main_end == std::string::npos) return std::string("The start-up entry has no [Desktop Entry] group.");
    if (!wrote_hidden) {
        // Before the blank lines that end the group, so the entry keeps its shape.
        size_t at = main_end;
        while (at > 0 && out[at - 1].empty()) --at;
        // For example, given "[Desktop Entry]", "Exec=x", "", "[Desktop Action a]", the Hidden
        // line lands after Exec=x, as the second line of the file.
        out.insert(out.begin() + static_cast<long>(at), enabled ? "Hidden=false" : "Hidden=true");
    }
    std::string content;
    for (const std::string& l : out) content += l + "\n";
    unsigned mode = 0644;
    struct stat st {};
    // Keeps the file's current permission bits, or uses 0644 when stat fails.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
    // A link in the user's folder is replaced by the user's own file; its target stays as it was.
    if (auto written = atomic_write_file(path, content, mode); !written.ok()) return written.error();
    return std::nullopt;
}

}  // namespace kf::platform
