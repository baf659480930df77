#pragma once

#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

// Files and folders as the tests look at them.

// The record, the settings and the thumbnails go to `folder` (data/, config/ and cache/ in it),
// never to the real user's, also when a test is run by hand rather than by ctest.
inline void keepUserFilesIn(const QString &folder) {
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder + QStringLiteral("/data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder + QStringLiteral("/config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(folder + QStringLiteral("/cache")));
}

inline QString fixture(const QString &name) {
    return QStringLiteral(PELIX_FIXTURES "/") + name;
}

// The demo catalogue the README's first command puts beside the program.
inline QString demoCatalogue() {
    return QStringLiteral(PELIX_SOURCE_DIR "/data/catalogue-demo.mdb");
}

inline QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes = "x") {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every file below `root`, relative to it, sorted.
inline QStringList filesBelow(const QString &root) {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Every file and folder below `root`, relative to it, sorted.
inline QStringList treeOf(const QString &root) {
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

// The files below `root` on their way to being pictures: temporary files by their names, and the
// files without a name yet that this process has open there (a descriptor's link reads
// "<folder>/#<inode> (deleted)"), as "<folder below root>/#<inode>".
inline QStringList temporaryFilesIn(const QString &root) {
    QStringList found = treeOf(root).filter(QRegularExpression(QStringLiteral("\\.part-|~$|\\.tmp")));
    const QString below = QFileInfo(root).canonicalFilePath() + QLatin1Char('/');
    const QString unnamed = QStringLiteral(" (deleted)");
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char link[4096];
        const ssize_t length = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), link, sizeof link);
        if (length <= 0)
            continue;
        const QString target = QFile::decodeName(QByteArray(link, length));
        if (target.startsWith(below) && target.endsWith(unnamed) &&
            target.section(QLatin1Char('/'), -1).startsWith(QLatin1Char('#')))
            found << target.mid(below.size()).chopped(unnamed.size());
    }
    return found;
}
