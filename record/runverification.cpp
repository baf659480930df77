/*
 * Compares a recorded run with the disk in two passes: first each saved picture against its file,
 * by type, size and then digest, and after that the run's folder against the set of files the
 * first pass collected. The resulting Verification feeds the rest: placesToRepair and
 * markForRepair pick out the missing and changed pictures, and the text functions describe what
 * was found. A stop request ends the first pass early with `stopped` set, and the folder is then
 * not listed at all.
 */
#include "record/runverification.h"

#include <sys/stat.h>

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "platform/sha256.h"
#include "platform/wholefile.h"
#include "record/cachelayout.h"
#include "record/runrecord.h"

namespace {

// A temporary file of one of the run's pictures: "<its file>.part-…".
bool isTemporaryOf(const QString &path, const QSet<QString> &pictureFiles) {
    // `at` is where the target's path ends, so "/r/g/1.jpg.part-x" is looked up as "/r/g/1.jpg". A
    // partial file whose target is no picture of this run stays unexpected.
    const qsizetype at = partialFileTarget(QStringView(path));
    return at > 0 && pictureFiles.contains(path.left(at));
}

QFileInfoList entriesOf(const QString &folder) {
    // Hidden and System add dot files, sockets and links whose target is gone, which a plain
    // listing would leave out. Sorting by name keeps the order of reported problems steady.
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
}

} // namespace

int Verification::count(VerifyProblem::Kind kind) const {
    int n = 0;
    for (const VerifyProblem &p : problems)
        n += p.kind == kind ? 1 : 0;
    return n;
}

Verification verifyRun(RunRecord &record, const QString &runFolder, std::stop_token stop) {
    Verification v;
    const std::optional<qint64> run = record.runInFolder(runFolder);
    // An unknown folder leaves `run` at 0, which is what keeps allMatch() from answering true for
    // the empty problem list.
    if (!run)
        return v;
    v.run = *run;
    v.runFolder = record.folderOfRun(*run);
    QSet<QString> saved, pictureFiles, galleryFolders;
    for (const RunRecord::GalleryOverview &g : record.galleriesOf(*run))
        galleryFolders.insert(g.folder);
    for (const RunRecord::PictureState &p : record.picturesOfRun(*run)) {
        // Inserted before the state is looked at, so that temporary files of pictures still
        // pending or failed are recognised in the second pass as well.
        pictureFiles.insert(p.file);
        if (p.state != RunRecord::PictureState::Saved)
            continue;
        if (stop.stop_requested()) {
            v.stopped = true;
            return v;
        }
        saved.insert(p.file);
        ++v.pictures;
        // Starts out as Missing with foundBytes at -1; the checks below change the kind and size
        // once they learn more.
        VerifyProblem problem{VerifyProblem::Kind::Missing, p.file, p.gallery, p.position, p.bytes, -1};
        struct stat st {};
        // lstat looks at the link itself, so a picture replaced by a link fails the regular file
        // test below, even when the link leads to identical bytes.
        if (::lstat(QFile::encodeName(p.file).constData(), &st) != 0) {
            // There, but not to be looked at, is not what was saved either.
            if (errno != ENOENT && errno != ENOTDIR)
                problem.kind = VerifyProblem::Kind::SizeChanged;
            v.problems.push_back(problem);
            continue;
        }
        // A negative recorded size means there is none to compare, and only the file type is
        // checked here.
        if (!S_ISREG(st.st_mode) || (p.bytes >= 0 && st.st_size != p.bytes)) {
            problem.kind = VerifyProblem::Kind::SizeChanged;
            problem.foundBytes = S_ISREG(st.st_mode) ? st.st_size : -1;
            v.problems.push_back(problem);
            continue;
        }
        // Such a picture passes once its type and size have; it is counted so that the summary can
        // say its contents were not compared.
        if (p.sha256.isEmpty()) {
            ++v.withoutDigest;
            continue;
        }
        const std::optional<FileDigest> digest = digestOfFile(p.file, stop);
        // Must come before the digest is judged: the read gets the same stop token, and one cut
        // short would otherwise be reported as a changed picture.
        if (stop.stop_requested()) {
            v.stopped = true;
            return v;
        }
        if (!digest || digest->sha256 != p.sha256) {
            // The size is compared again because the file may have changed since lstat. With 4096
            // bytes recorded, a digest over 4096 bytes that differs is ContentChanged, and one
            // over 5000 is SizeChanged.
            problem.kind = digest && digest->bytes == p.bytes ? VerifyProblem::Kind::ContentChanged
                                                              : VerifyProblem::Kind::SizeChanged;
            problem.foundBytes = digest ? digest->bytes : -1;
            v.problems.push_back(problem);
        }
    }
    // What the folder holds that the run never saved. Links are named, never followed.
    const auto unexpected = [&](const QFileInfo &entry) {
        v.problems.push_back({VerifyProblem::Kind::Unexpected, entry.absoluteFilePath(), -1, -1, -1,
                              entry.isFile() && !entry.isSymLink() ? entry.size() : -1});
    };
    for (const QFileInfo &entry : entriesOf(v.runFolder)) {
        const QString path = entry.absoluteFilePath();
        // isDir() follows links, so links are ruled out first. A folder that is none of the run's
        // galleries is reported as one entry, without listing what is in it.
        if (entry.isSymLink() || !entry.isDir() || !galleryFolders.contains(path)) {
            unexpected(entry);
            continue;
        }
        for (const QFileInfo &inside : entriesOf(path)) {
            const QString file = inside.absoluteFilePath();
            // Tests `saved`, not `pictureFiles`: a finished file whose picture the record holds as
            // pending or failed is reported as unexpected.
            if (saved.contains(file) || isTemporaryOf(file, pictureFiles))
                continue;
            unexpected(inside);
        }
    }
    return v;
}

PicturePlaces placesToRepair(const Verification &v) {
    PicturePlaces places;
    for (const VerifyProblem &p : v.problems)
        if (p.kind != VerifyProblem::Kind::Unexpected)
            places.insert({p.gallery, p.position});
    return places;
}

int markForRepair(RunRecord &record, const Verification &v) {
    // Gathered in full before the record is touched: a path refused halfway through the loop
    // throws while no picture has been marked yet.
    std::vector<RunRecord::Unsave> unsave;
    for (const VerifyProblem &p : v.problems) {
        if (p.kind == VerifyProblem::Kind::Unexpected)
            continue;
        // The retry that follows writes these files: only paths of the shapes this program makes.
        if (const std::optional<QString> problem =
                unshapedPath(v.runFolder, QFileInfo(p.file).path(), p.file))
            throw RecordError(
                QStringLiteral("下载记录中的路径不在下载文件夹的应有位置，不予修复：%1").arg(*problem));
        unsave.push_back({p.gallery,
                          p.position,
                          {p.kind == VerifyProblem::Kind::Missing ? FailureCode::VerifyMissing
                                                                  : FailureCode::VerifyChanged,
                           0,
                           {}}});
    }
    record.markUnsaved(v.run, unsave);
    return int(unsave.size());
}

QString problemKindText(VerifyProblem::Kind kind) {
    switch (kind) {
    case VerifyProblem::Kind::Missing:
        return QStringLiteral("缺失");
    case VerifyProblem::Kind::SizeChanged:
    case VerifyProblem::Kind::ContentChanged:
        return QStringLiteral("已改动");
    case VerifyProblem::Kind::Unexpected:
        return QStringLiteral("多余");
    }
    return QString();
}

QString problemText(const VerifyProblem &p) {
    switch (p.kind) {
    case VerifyProblem::Kind::Missing:
        return QStringLiteral("文件不存在");
    case VerifyProblem::Kind::SizeChanged:
        if (p.foundBytes < 0)
            return QStringLiteral("不再是普通文件");
        return QStringLiteral("大小 %1 → %2 字节")
            .arg(QString::number(p.recordedBytes), QString::number(p.foundBytes));
    case VerifyProblem::Kind::ContentChanged:
        return QStringLiteral("大小相同，内容与下载时不同");
    case VerifyProblem::Kind::Unexpected:
        return QStringLiteral("不是这次下载保存的");
    }
    return QString();
}

QString verificationSummary(const Verification &v) {
    QString text = QStringLiteral("校验 %1 张图片：").arg(v.pictures);
    // Unexpected files are not among the compared pictures, so they are not subtracted: 10
    // compared, 1 missing, 2 changed and 3 extra give 7 matching.
    const int missing = v.count(VerifyProblem::Kind::Missing), changed = v.changed(),
              extra = v.count(VerifyProblem::Kind::Unexpected);
    // Asked first, because an empty problem list after a stop only means that nothing wrong had
    // turned up so far.
    if (v.stopped)
        text += QStringLiteral("校验未完成（已停止）");
    else if (v.problems.empty())
        text += QStringLiteral("全部与下载记录一致");
    else
        text += QStringLiteral("一致 %1 张，缺失 %2 张，已改动 %3 张，多余的文件 %4 个")
                    .arg(QString::number(v.pictures - missing - changed), QString::number(missing),
                         QString::number(changed), QString::number(extra));
    if (v.withoutDigest > 0)
        text += QStringLiteral("（其中 %1 张下载时还没有记录校验值，只比较了大小）").arg(v.withoutDigest);
    return text;
}
