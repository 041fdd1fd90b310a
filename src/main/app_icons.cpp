#include <QFile>

#include "common/atomic_file.h"
#include "common/known_folders.h"
#include "main/app_context.h"
#include "main/app_icons.h"

namespace kf::shell {

bool install_app_icons(const std::filesystem::path& data_home) {
    init_shell_resources_once();
    // The desktop entries, the autostart entry and the notifications name the icon by the
    // application's identifier; the desktop finds it in the user's part of the hicolor theme.
    const std::string name = std::string(kAppId) + ".png";
    bool ok = true;
    for (const char* size : {"32x32", "128x128", "256x256"}) {
        QFile res(QStringLiteral(":/kelpford/icons/%1.png").arg(QLatin1String(size)));
        if (!res.open(QIODevice::ReadOnly)) {
            ok = false;
            continue;
        }
        const QByteArray bytes = res.readAll();
        const std::string want(bytes.constData(), static_cast<size_t>(bytes.size()));
        const auto dir = data_home / "icons" / "hicolor" / size / "apps";
        if (auto have = read_file(dir / name); have.ok() && *have == want) continue;  // already in place
        if (!ensure_private_dir(dir) || !atomic_write_file(dir / name, want, 0644).ok()) ok = false;
    }
    return ok;
}

}  // namespace kf::shell
