// The desktop notification as the notification service receives it.
#include <gtest/gtest.h>

#include <QVariantMap>

#include "main/qt_services.h"

namespace kf::shell {
namespace {

TEST(ShowNotification, OneNotifyCallFromTheApplicationsIdentity) {
    QDBusMessage m = notification_message("You're up to date", "Kelpford 1.2.0 is the latest version.");
    EXPECT_EQ(m.service(), "org.freedesktop.Notifications");
    EXPECT_EQ(m.member(), "Notify");
    auto args = m.arguments();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), "Kelpford");
    EXPECT_EQ(args[1].toUInt(), 0u);                        // a new notification, replacing none
    EXPECT_EQ(args[2].toString(), "com.kelpford.desktop");  // the icon, by its name in the icon theme
    EXPECT_EQ(args[3].toString().toStdString(), "You're up to date");
    EXPECT_EQ(args[4].toString().toStdString(), "Kelpford 1.2.0 is the latest version.");
    EXPECT_EQ(args[6].toMap().value("desktop-entry").toString(), "com.kelpford.desktop");
    EXPECT_EQ(args[7].toInt(), -1);
}

}  // namespace
}  // namespace kf::shell
