#include "app/desktopnotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

DesktopNotifier::DesktopNotifier(QObject *parent) : QObject(parent) {}

void DesktopNotifier::notify(const QString &summary, const QString &body) {
    // Without a session bus of its own, a desktop shows no notifications; the library would
    // otherwise try to start one. The bus is the one the environment names now, not the one it
    // named when the program started.
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty())
        return;
    QDBusConnection bus =
        QDBusConnection::connectToBus(address, QStringLiteral("pelix-notifications ") + address);
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // The desktop entry lets the shell show the program's name and icon, and group its notices.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("pelix")},
                            {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
    call << QStringLiteral("Pelix") << uint(0) << QStringLiteral("pelix") << summary << body << QStringList()
         << hints << int(-1);
    // A service that is not there is not started for this.
    call.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<uint> reply = *w;
        emit answered(!reply.isError());
        w->deleteLater();
    });
}
