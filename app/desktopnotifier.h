#pragma once

#include <QObject>
#include <QString>

// Tells the desktop something outside the window: a notification through the freedesktop.org
// Notifications service on the session bus. Nothing is shown when there is no session bus or no
// service answers, and nothing ever waits for the answer.
class DesktopNotifier : public QObject {
    Q_OBJECT

public:
    explicit DesktopNotifier(QObject *parent = nullptr);

    void notify(const QString &summary, const QString &body);

signals:
    // The service's answer: whether it took the notification (for tests).
    void answered(bool shown);
};
