#include <QProcess>
#include <QStandardPaths>

#include "common/atomic_file.h"
#include "platform/linux/desktop_entry.h"
#include "common/known_folders.h"
#include "main/app_context.h"
#include "main/app_icons.h"
#include "main/links.h"

namespace kf::shell {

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
    if (!atomic_write_file(apps / id, entry, 0644).ok()) return;
    // Make it the handler of each scheme; a desktop without xdg-utils simply keeps its own choice.
    QString xdg_mime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdg_mime.isEmpty()) return;
    for (auto& s : app.context->schemes())
        QProcess::startDetached(xdg_mime, {QStringLiteral("default"), QString::fromStdString(id),
                                           QString::fromStdString("x-scheme-handler/" + s)});
}

}  // namespace kf::shell
