#pragma once
// Lets the event loop run until `done` holds or `limit_ms` pass; the gui tests' one way to wait.
#include <QEventLoop>
#include <QTimer>

#include <functional>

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

}  // namespace kf::shell
