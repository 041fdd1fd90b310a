// The Remote Helper window. The application and the web shell come from the gui tests'
// shared environment (web_guitest.cpp).
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWidget>

#include "gui_wait.h"
#include "main/helper_window.h"
#include "main/web_window.h"

namespace kf::shell {

namespace {

TEST(HelperWindow, OpensOnceOnlyItsOwnPagesAndClosesForGood) {
    ASSERT_NE(qApp, nullptr);
    static App app;
    install_helper_window(app);
    app.windows.open("helper");
    WebWindow* w = find_web_window("helper");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), "Remote Helper - Kelpford");
    EXPECT_EQ(w->minimumSize(), QSize(400, 520));
    EXPECT_TRUE(w->isVisible());
    const QString page = "kelpford-app://local/helper.html";
    ASSERT_TRUE(wait_until([&] { return w->page()->url().toString() == page; }));

    // A second open brings the same window forward.
    w->showMinimized();
    app.windows.open("helper");
    EXPECT_EQ(find_web_window("helper"), w);
    EXPECT_FALSE(w->windowState() & Qt::WindowMinimized);

    // Nothing but the program's own pages loads in it.
    // A refused navigation still ends with a finished load, as one let through would.
    bool finished = false;
    auto conn = QObject::connect(w->page(), &QWebEnginePage::loadFinished, [&](bool) { finished = true; });
    w->page()->setUrl(QUrl("https://example.com/"));
    EXPECT_TRUE(wait_until([&] { return finished; }, 30000));
    QObject::disconnect(conn);
    EXPECT_EQ(w->page()->url().toString(), page);

    // Closing destroys it; the next open makes a new one.
    QPointer<WebWindow> old = w;
    w->close();
    // Deferred deletes only run from the outermost loop; the test has none running.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(find_web_window("helper"), nullptr);
    // Opened anew while another window has the focus (a link handed over by a second start),
    // it comes forward rather than behind.
    QWidget other;
    other.resize(300, 200);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == &other; }));
    app.windows.open("helper");
    ASSERT_NE(find_web_window("helper"), nullptr);
    EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == find_web_window("helper"); }));
    find_web_window("helper")->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace kf::shell
