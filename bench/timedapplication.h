#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QString>

// An application that times every event its thread handles, outermost only, and keeps the
// longest: what held the event loop when the gap was longest. `Application` is QApplication or
// the program's own, whose notify() the timing wraps.
template <class Application> class TimedApplication : public Application {
public:
    using Application::Application;
    bool notify(QObject *receiver, QEvent *event) override {
        if (m_depth++ > 0) {
            const bool handled = Application::notify(receiver, event);
            --m_depth;
            return handled;
        }
        QElapsedTimer timer;
        timer.start();
        const QByteArray what =
            QByteArray(receiver->metaObject()->className()) + ' ' + QByteArray::number(int(event->type()));
        const bool handled = Application::notify(receiver, event);
        --m_depth;
        if (timer.elapsed() > m_longestMs) {
            m_longestMs = timer.elapsed();
            m_longestWhat = what;
            m_longestAt = m_clock.isValid() ? m_clock.elapsed() : -1;
        }
        return handled;
    }
    // From now on, the longest event is looked for afresh and its time counted from here.
    void startClock() {
        m_clock.start();
        m_longestMs = 0;
    }
    QString longest() const {
        return QStringLiteral("%1 ms (%2 at %3 ms)")
            .arg(QString::number(m_longestMs), QString::fromLatin1(m_longestWhat),
                 QString::number(m_longestAt));
    }

private:
    int m_depth = 0;
    qint64 m_longestMs = 0;
    qint64 m_longestAt = -1;
    QByteArray m_longestWhat;
    QElapsedTimer m_clock;
};
