// Takes one real screenshot through the catalogue's action on the display it is given,
// for tests that start their own X server. With "mark", the right half of the desktop is
// first covered by a red window, so a test can tell which screens the picture holds.
//
//   kf_screen_driver <output.jpg> [mark]
#include <QApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "actions/operations.h"
#include "common/runtime.h"
#include "main/qt_services.h"

namespace {

class RedWindow : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(0, 0), size()), Qt::red); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output.jpg> [mark]\n", argv[0]);
        return 2;
    }
    const std::string out_path = argv[1];
    const bool mark = argc > 2 && std::string(argv[2]) == "mark";
    QApplication qapp(argc, argv);  // as the program itself runs
    auto runtime = std::make_shared<kf::Runtime>();
    kf::shell::install_main_poster(*runtime);

    QRect desktop;
    for (QScreen* s : QGuiApplication::screens()) desktop |= s->geometry();
    std::printf("screens %lld desktop %dx%d\n", static_cast<long long>(QGuiApplication::screens().size()),
                desktop.width(), desktop.height());
    std::fflush(stdout);
    RedWindow red;
    if (mark) {
        red.setFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        red.setGeometry(desktop.x() + desktop.width() / 2, desktop.y(), desktop.width() - desktop.width() / 2,
                        desktop.height());
        red.show();
    }

    // Give the server a moment to show the window, then take the picture off the main thread,
    // as a job would.
    QTimer::singleShot(mark ? 700 : 0, [&] {
        std::thread([&] {
            kf::platform::Services services;
            services.runtime = runtime;
            services.screen = kf::shell::make_qt_screen(runtime);
            auto r = kf::actions::screen_screenshot(kf::json::object(), services);
            int code = 1;
            if (r.ok()) {
                std::ofstream(out_path, std::ios::binary) << r.value().screenshot.value_or("");
                std::printf("%s\n", r.value().message.c_str());
                code = 0;
            } else {
                std::printf("error: %s\n", r.error().c_str());
            }
            std::fflush(stdout);
            runtime->post_to_main([code] { QCoreApplication::exit(code); });
        }).detach();
    });
    return QApplication::exec();
}
