// A stand-in for the running program during an update, for tests that need the real
// hand-over between two processes: it holds the single-instance lock like the program,
// runs one automatic update check against the feed named by its argument, and prints what
// it would tell the person. It ends with code 0 through the update's own hand-over; when
// the check returns instead, it prints whether it still holds the lock and ends with 3.
// With "--hold" it only takes the lock, prints "held <pid>" and keeps it until it is ended
// (another program started by a link or a login while an update hands over). With
// "--abort-after-lock" it takes the lock and aborts (a release that dies once it runs).
#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "build_config.h"
#include "common/known_folders.h"
#include "common/version.h"
#include "main/app.h"
#include "main/app_context.h"
#include "main/update_checks.h"
#include "main/single_instance.h"
#include "platform/linux/autostart.h"
#include "update/version.h"

namespace {

class PrintingNotifier : public kf::platform::Notifier {
public:
    void notify(const std::string& title, const std::string& body) override {
        std::printf("notify: %s | %s\n", title.c_str(), body.c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace kf::shell;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <service base address>\n", argv[0]);
        return 2;
    }
    QCoreApplication qapp(argc, argv);
    static AppContext ctx;
    ctx.config.version = std::string(kf::kAppVersion);
    ctx.identity.version = kf::update::running_version();
    // Releases signed by a key a test made are checked against that key.
    const char* key = std::getenv("KF_TEST_UPDATE_PUBKEY");
    ctx.config.plugins = plugin_settings(argv[1], key ? key : KF_UPDATE_PUBKEY);
    static App app;
    app.context = &ctx;
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    app.exe_path = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
    app.launcher_path = app.exe_path;
    auto runtime = std::make_shared<kf::Runtime>();
    app.services.runtime = runtime;
    app.services.notifier = std::make_shared<PrintingNotifier>();
    app.services.autostart = std::make_shared<kf::platform::XdgAutostart>(std::string(kf::kAppId), app.exe_path);
    if (const char* s = std::getenv("KF_TEST_TAKEOVER_MS"))
        app.update_settings.takeover_wait = std::chrono::milliseconds(std::atoi(s));
    runtime->set_main_poster([](std::function<void()> fn) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
    });

    static SingleInstance instance{std::string(kf::kAppId)};
    if (instance.start(Handover{}, [](const Handover&) {}) != SingleInstance::Role::Primary) {
        std::fprintf(stderr, "the lock is taken\n");
        return 4;
    }
    if (std::string(argv[1]) == "--abort-after-lock") std::abort();
    if (std::string(argv[1]) == "--hold") {
        std::printf("held %lld\n", static_cast<long long>(::getpid()));
        std::fflush(stdout);
        return QCoreApplication::exec();
    }
    app.single_instance = &instance;
    std::printf("primary\n");
    std::fflush(stdout);

    std::thread([] {
        check_for_updates(app, false);
        bool held = app.services.runtime->call_on_main([] { return instance.held_by(::getpid()); });
        std::printf("still running, lock %s\n", held ? "held" : "lost");
        std::fflush(stdout);
        std::_Exit(3);
    }).detach();
    return QCoreApplication::exec();
}
