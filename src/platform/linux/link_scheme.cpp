// Links on a Linux desktop: a desktop entry with the scheme's MIME type, made the default
// handler through xdg-mime.
#include "platform/link_scheme.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/atomic_file.h"
#include "common/known_folders.h"
#include "platform/linux/desktop_entry.h"
#include "platform/process.h"

namespace kf::platform {

namespace {
// Whether the user's mimeapps.list already names `desktop_id` first for `mime` among its
// default applications, as `xdg-mime default` leaves it.
bool is_default_handler(const std::string& mime, const std::string& desktop_id) {
    auto config = config_home();
    if (!config) return false;
    auto text = read_file(*config / "mimeapps.list");
    if (!text.ok()) return false;
    bool in_defaults = false;
    size_t at = 0;
    while (at < text->size()) {
        size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            in_defaults = line == "[Default Applications]";
        } else if (in_defaults && line.rfind(mime + "=", 0) == 0) {
            const std::string first = line.substr(mime.size() + 1, line.find(';') - mime.size() - 1);
            return first == desktop_id;
        }
    }
    return false;
}

// Starts `program` without waiting for it: a short-lived middle process starts it in a
// session of its own and ends at once, so nothing is left for this program to reap. Only
// calls that are safe between fork and exec run in the copies.
void start_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        if (::fork() == 0) {
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    if (middle > 0) {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
    }
}
}  // namespace

void register_link_schemes(const LinkSchemeHandler& handler) {
    auto data = data_home();
    if (!data) return;
    std::filesystem::path apps = *data / "applications";
    if (!ensure_private_dir(apps)) return;
    std::string id = handler.app_id + ".desktop";
    std::string mime;
    for (auto& s : handler.schemes) mime += "x-scheme-handler/" + s + ";";
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=" +
        handler.name +
        "\n"
        "Comment=" +
        handler.description +
        "\n"
        "Icon=" +
        handler.app_id +
        "\n"
        "Exec=" +
        quote_exec_argument(handler.program) +
        " %u\n"
        "Terminal=false\n"
        "Categories=Network;Office;\n"
        "MimeType=" +
        mime + "\n";
    // Every start registers the scheme; one that finds it registered as it would leave it
    // writes nothing and starts no program (a fork of the whole program, then a shell script).
    if (auto have = read_file(apps / id); !have.ok() || *have != entry) {
        if (!atomic_write_file(apps / id, entry, 0644).ok()) return;
    }
    // Make it the handler of each scheme; a desktop without xdg-utils simply keeps its own choice.
    std::optional<std::string> xdg_mime;
    for (auto& s : handler.schemes) {
        const std::string mime_type = "x-scheme-handler/" + s;
        if (is_default_handler(mime_type, id)) continue;
        if (!xdg_mime) xdg_mime = find_program("xdg-mime");
        if (!xdg_mime) return;
        start_detached(*xdg_mime, {"default", id, mime_type});
    }
}

bool desktop_reads_icon_files() { return true; }

}  // namespace kf::platform
