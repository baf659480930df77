#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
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
