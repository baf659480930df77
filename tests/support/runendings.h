#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStringList>

#include "download/downloadrun.h"
#include "download/downloadtypes.h"
#include "platform/jettable.h"
#include "tests/support/testpictures.h"
#include "tools/pictureserver.h"

// The ways a run can end, each set up against the picture server for a list of titles: the
// first gallery is three plain pictures; the second decides how the run ends; any further ones
// hold one plain picture each (slow ones when the run is to be stopped after the first gallery). Shared by
// the window's and the command line's tests, which check that every way ends in exactly one report with the
// counts, the run folder and the reason.
namespace RunEndings {

inline const QStringList kinds = {"completed", "stopped",   "catalogue fails", "lookup throws",
                                  "no folder", "disk full", "no record"};

struct Expected {
    RunEnding ending = RunEnding::Completed;
    QString errorHas; // a piece of the reason a failed run gives
    int saved = 0;    // -1: at least one, not all
    int failed = 0;   // -1: at least one
    bool recordError = false;
    bool stopAfterFirstGallery = false;
};

inline Expected expected(const QString &kind, int galleries) {
    Expected e;
    if (kind == u"completed") {
        e.saved = 3 + 1 + (galleries - 2);
        e.failed = 1;
    } else if (kind == u"stopped") {
        e.ending = RunEnding::Stopped;
        e.saved = 3;
        e.stopAfterFirstGallery = true;
    } else if (kind == u"catalogue fails") {
        e.ending = RunEnding::Failed;
        e.errorHas = QStringLiteral("catalogue page 7");
        e.saved = 3;
    } else if (kind == u"lookup throws") {
        e.ending = RunEnding::Failed;
        e.errorHas = QStringLiteral("读取图库目录失败：lookup broke");
        e.saved = 3;
    } else if (kind == u"no folder") {
        e.ending = RunEnding::Failed;
        e.errorHas = QStringLiteral("CaChe");
    } else if (kind == u"disk full") {
        e.ending = RunEnding::Failed;
        e.errorHas = QStringLiteral("磁盘已满");
        e.saved = -1;
        e.failed = -1;
    } else if (kind == u"no record") {
        e.saved = 3 + 1 + (galleries - 2);
        e.failed = 1;
        e.recordError = true;
    }
    return e;
}

// The pictures of each title for this kind of ending.
inline DownloadRun::PictureLookup lookup(const QString &kind, const PictureServer &server,
                                         const QStringList &titles) {
    using Urls = std::vector<std::optional<QString>>;
    QHash<QString, Urls> galleries;
    const QByteArray tag = QByteArray::number(qHash(kind), 16);
    for (int g = 0; g < titles.size(); ++g) {
        Urls urls;
        const QByteArray name = "end-" + tag + "-" + QByteArray::number(g) + "-";
        if (g == 0) {
            for (int p = 0; p < 3; ++p)
                urls.push_back(pictureOn(server, name + QByteArray::number(p), "size=3000"));
        } else if (kind == u"stopped") { // nothing after the first gallery ends before the stop
            for (int p = 0; p < 3; ++p)
                urls.push_back(pictureOn(server, name + QByteArray::number(p), "size=3000&delay-ms=20000"));
        } else if (g == 1 && kind == u"disk full") {
            for (int p = 0; p < 30; ++p) // three times what the small file system holds
                urls.push_back(pictureOn(server, name + QByteArray::number(p), "size=60000"));
        } else if (g == 1 && kind != u"catalogue fails" && kind != u"lookup throws") {
            urls.push_back(pictureOn(server, name + "0", "size=2000"));
            urls.push_back(pictureOn(server, name + "1", "status=404"));
        } else {
            urls.push_back(pictureOn(server, name + "0", "size=1000"));
        }
        galleries.insert(titles[g], urls);
    }
    const QString second = titles.value(1);
    return [galleries, kind, second](const QString &title) -> Urls {
        if (title == second && kind == u"catalogue fails")
            throw JetError(JetError::Kind::Damaged, QStringLiteral("无法读取 catalogue page 7"));
        if (title == second && kind == u"lookup throws")
            throw std::runtime_error("lookup broke");
        return galleries.value(title);
    };
}

// Arranges the working directory and the record's file for this kind; what it returns undoes
// it. `skip` is set when the machine cannot arrange it (a small file system needs mounting).
inline std::function<void()> arrange(const QString &kind, const QString &workDir, const QString &recordFile,
                                     QString *skip) {
    if (kind == u"no folder") {
        QFile blocker(workDir + QStringLiteral("/CaChe"));
        if (blocker.open(QIODevice::WriteOnly))
            blocker.write("not a folder");
        return [path = blocker.fileName()] { QFile::remove(path); };
    }
    if (kind == u"no record") {
        // The record's file is a folder: it cannot be opened, and the run goes on without it. A
        // record already there is put aside meanwhile.
        const QString aside = recordFile + QStringLiteral(".aside");
        const bool existed = QFile::rename(recordFile, aside);
        QDir().mkpath(recordFile);
        return [recordFile, aside, existed] {
            QDir(recordFile).removeRecursively();
            if (existed)
                QFile::rename(aside, recordFile);
        };
    }
    if (kind == u"disk full") {
        const QByteArray cache = QFile::encodeName(workDir + QStringLiteral("/CaChe"));
        QDir().mkpath(QFile::decodeName(cache));
        if (::mount("tmpfs", cache.constData(), "tmpfs", 0, "size=512k") != 0) {
            *skip = QStringLiteral("cannot mount a 512 KiB tmpfs to fill up: ") +
                    QString::fromLocal8Bit(std::strerror(errno));
            return [] {};
        }
        return [cache] { ::umount2(cache.constData(), MNT_DETACH); };
    }
    return [] {};
}

} // namespace RunEndings
