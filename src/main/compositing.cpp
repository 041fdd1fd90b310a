#include "main/compositing.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace kf::shell {

// When the web engine may not use the GPU, every frame is drawn by the processor anyway.
// Handing the drawn frames to the window through OpenGL then means a software OpenGL
// (llvmpipe) compositing the whole window each frame on every core; drawing them with the
// plain raster painter costs a fraction. A backend chosen by the environment is kept.
void use_software_compositing_without_gpu() {
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QT_QUICKWIDGET_BACKEND")) return;
    const QString flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
    const bool no_gpu = flags.split(QLatin1Char(' '), Qt::SkipEmptyParts).contains(QStringLiteral("--disable-gpu")) ||
                        qEnvironmentVariable("LIBGL_ALWAYS_SOFTWARE") == QLatin1String("1");
    if (no_gpu) qputenv("QT_QUICK_BACKEND", "software");
}

}  // namespace kf::shell
