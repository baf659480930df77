#pragma once

#include <QDir>
#include <QList>
#include <QTemporaryDir>
#include <QUrl>

#include "app/desktopopener.h"

// The user's side of a window test: the data folder (and so the record), the settings and the
// thumbnails in a folder of their own, the working folder in another, and what the desktop was asked to open,
// kept instead of opened.
class TestHome {
public:
    // From initTestCase(): whatever the windows do happens here from now on.
    bool enter() {
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_data.filePath("config")));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_data.filePath("cache")));
        m_before = QDir::currentPath();
        DesktopOpener::setHandler([this](const QUrl &url) {
            opened << url;
            return true;
        });
        return QDir::setCurrent(m_work.path());
    }
    // From cleanupTestCase().
    void leave() { QDir::setCurrent(m_before); }

    QString data(const QString &path) const { return m_data.filePath(path); }
    QString work(const QString &path = {}) const {
        return path.isEmpty() ? m_work.path() : m_work.filePath(path);
    }

    QList<QUrl> opened;

private:
    QTemporaryDir m_data;
    QTemporaryDir m_work;
    QString m_before;
};
