#pragma once

#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include "app/imagedecoder.h"

class WorkerPool;

// One picture fitted to the widget, decoded off the window's thread at the size it is shown.
// Until the decoded picture is there, a stand-in (the thumbnail) is shown enlarged; a picture
// that cannot be shown leaves a line saying why.
class PictureView : public QWidget {
    Q_OBJECT

public:
    explicit PictureView(WorkerPool &pool, QWidget *parent = nullptr);

    // `file` empty: nothing to decode, only `problem` to tell.
    void showPicture(const QString &file, const QPixmap &standIn, const QString &problem = {});
    // What to show while the picture is decoded.
    void setStandIn(const QPixmap &standIn);
    void clear();
    QString file() const { return m_file; }
    // The decoded picture as shown, null until it is there.
    QPixmap picture() const { return m_picture; }
    QSize originalSize() const { return m_original; }
    QString problem() const { return m_problem; }

signals:
    // The picture has been decoded, or could not be.
    void pictureReady();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void requestDecoding();
    void onDecoded(int key, const QString &file, const ImageDecoder::Result &result);
    QSize deviceSize() const;

    ImageDecoder m_decoder;
    QString m_file;
    QPixmap m_standIn;
    QPixmap m_picture;
    QPixmap m_fitted; // what is painted: the shown pixmap at the size it is shown
    qint64 m_fittedFrom = 0;
    QSize m_original;
    QString m_problem;
    int m_request = 0;
    QTimer m_resized;
};
