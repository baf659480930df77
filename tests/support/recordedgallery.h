#pragma once

#include <vector>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QString>

#include "record/runrecord.h"

// A gallery as a finished run leaves it in the record, without any download: files are the
// caller's to write.

struct RecordedPicture {
    RunRecord::PictureState::State state = RunRecord::PictureState::Saved;
    QString reason; // of a failed picture
};

// Records one run in `runFolder` fetching `title` into <runFolder>/<title>/<n>.jpg; answers the
// gallery's folder.
inline QString recordGallery(const QString &recordFile, const QString &runFolder, const QString &title,
                             const std::vector<RecordedPicture> &pictures) {
    PlannedGallery gallery;
    gallery.title = title;
    gallery.rows = {0};
    gallery.folder = runFolder + QLatin1Char('/') + title;
    gallery.pictures = int(pictures.size());
    for (int p = 0; p < int(pictures.size()); ++p) {
        const QString url = QStringLiteral("http://127.0.0.1:9/%1/%2.jpg").arg(title, QString::number(p + 1));
        gallery.toFetch.push_back({p, url.toLatin1(), url,
                                   QStringLiteral("%1/%2.jpg").arg(gallery.folder, QString::number(p + 1))});
    }
    RunRecord record(recordFile);
    const qint64 run = record.addRun(runFolder, runFolder);
    record.addGalleries(run, 0, {gallery});
    for (int p = 0; p < int(pictures.size()); ++p) {
        if (pictures[size_t(p)].state == RunRecord::PictureState::Saved)
            record.pictureSaved(run, 0, p, 1);
        else if (pictures[size_t(p)].state == RunRecord::PictureState::Failed)
            record.pictureFailed(run, 0, p, failureOfText(pictures[size_t(p)].reason));
    }
    record.finishRun(run, RunEnding::Completed);
    return gallery.folder;
}

// A picture of one colour in the given format ("jpeg", "png", "gif", "webp").
inline QByteArray pictureBytes(const QByteArray &format, QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (format == "jpeg" || format == "webp")
        writer.setQuality(90);
    return writer.write(image) ? bytes : QByteArray();
}
