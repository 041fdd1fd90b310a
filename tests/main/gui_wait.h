#pragma once
// Lets the event loop run until `done` holds or `limit_ms` pass; the gui tests' one way to wait.
#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>

#include <functional>
#include <string>

namespace kf::shell {

inline bool wait_until(const std::function<bool()>& done, int limit_ms = 15000) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
        if (done()) return true;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// Runs `script` in `page` and waits for its value, as text (empty when none comes in 10 s).
inline QString run_js(QWebEnginePage* page, const QString& script) {
    QString result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant& v) {
        result = v.toString();
        done = true;
    });
    wait_until([&] { return done; }, 10000);
    return result;
}
inline QString run_js(QWebEnginePage* page, const std::string& script) {
    return run_js(page, QString::fromStdString(script));
}
inline QString run_js(QWebEnginePage* page, const char* script) { return run_js(page, QString::fromUtf8(script)); }

}  // namespace kf::shell
