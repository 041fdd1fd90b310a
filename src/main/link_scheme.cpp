#include <QProcess>
#include <QStandardPaths>

#include "common/atomic_file.h"
#include "platform/linux/desktop_entry.h"
#include "common/known_folders.h"
#include "main/app_context.h"
#include "main/app_icons.h"
#include "main/links.h"

namespace kf::shell {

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
}  // namespace

void register_link_scheme(App& app) {
    auto data = data_home();
    if (!data) return;
    install_app_icons(*data);  // best effort, like the entry itself
    std::filesystem::path apps = *data / "applications";
    if (!ensure_private_dir(apps)) return;
    std::string id = std::string(kAppId) + ".desktop";
    std::string mime;
    for (auto& s : app.context->schemes()) mime += "x-scheme-handler/" + s + ";";
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Kelpford\n"
        "Comment=Your team's companion for this computer and its meetings\n"
        "Icon=" +
        std::string(kAppId) +
        "\n"
        "Exec=" +
        platform::quote_exec_argument(app.launcher_path.empty() ? app.exe_path : app.launcher_path) +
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
    QString xdg_mime;
    for (auto& s : app.context->schemes()) {
        const std::string mime_type = "x-scheme-handler/" + s;
        if (is_default_handler(mime_type, id)) continue;
        if (xdg_mime.isEmpty()) xdg_mime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
        if (xdg_mime.isEmpty()) return;
        QProcess::startDetached(xdg_mime, {QStringLiteral("default"), QString::fromStdString(id),
                                           QString::fromStdString(mime_type)});
    }
}

}  // namespace kf::shell
