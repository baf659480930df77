#include "app/pictureview.h"

#include <QPainter>

PictureView::PictureView(WorkerPool &pool, QWidget *parent) : QWidget(parent), m_decoder(pool, 1) {
    setObjectName(QStringLiteral("pictureView"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(32, 32, 34));
    p.setColor(QPalette::WindowText, QColor(220, 220, 220));
    setPalette(p);
    setFocusPolicy(Qt::StrongFocus);
    // While the window is being dragged larger the shown picture is stretched; it is decoded
    // again at the new size once the dragging rests.
    m_resized.setSingleShot(true);
    m_resized.setInterval(120);
    connect(&m_resized, &QTimer::timeout, this, &PictureView::requestDecoding);
    connect(&m_decoder, &ImageDecoder::decoded, this, &PictureView::onDecoded);
}

QSize PictureView::deviceSize() const {
    return (QSizeF(size()) * devicePixelRatioF()).toSize();
}

void PictureView::showPicture(const QString &file, const QPixmap &standIn, const QString &problem) {
    m_file = file;
    m_standIn = standIn;
    m_picture = QPixmap();
    m_fitted = QPixmap();
    m_original = QSize();
    m_problem = problem;
    ++m_request;
    if (!file.isEmpty())
        requestDecoding();
    else
        m_decoder.setQueue({});
    update();
}

void PictureView::setStandIn(const QPixmap &standIn) {
    m_standIn = standIn;
    if (m_picture.isNull())
        update();
}

void PictureView::clear() {
    showPicture(QString(), QPixmap());
}

void PictureView::requestDecoding() {
    if (m_file.isEmpty() || size().isEmpty())
        return;
    // A request per picture and size; only the newest one's answer is taken.
    m_decoder.setQueue({{++m_request, m_file, deviceSize()}});
}

void PictureView::onDecoded(int key, const QString &file, const ImageDecoder::Result &result) {
    if (key != m_request || file != m_file)
        return;
    if (result.outcome == ImageDecoder::Result::Decoded) {
        m_picture = QPixmap::fromImage(result.image);
        m_picture.setDevicePixelRatio(devicePixelRatioF());
        m_original = result.original;
        m_problem.clear();
    } else {
        m_problem = result.outcome == ImageDecoder::Result::Missing
                        ? QStringLiteral("文件不存在")
                        : QStringLiteral("无法显示这张图片：%1").arg(result.problem);
    }
    update();
    emit pictureReady();
}

void PictureView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (!m_file.isEmpty())
        m_resized.start();
}

void PictureView::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QPixmap &shown = m_picture.isNull() ? m_standIn : m_picture;
    if (!shown.isNull() && m_problem.isEmpty()) {
        QSizeF size = shown.deviceIndependentSize();
        // The decoded picture already fits, unless the window shrank since; the stand-in is
        // enlarged to about where the picture will be. Either is scaled once per size, not at
        // every paint: a smooth scale of a large picture costs a paint its frame.
        if (m_picture.isNull() || size.width() > width() || size.height() > height()) {
            const QSize device =
                (size.scaled(QSizeF(this->size()), Qt::KeepAspectRatio) * devicePixelRatioF()).toSize();
            if (m_fittedFrom != shown.cacheKey() || m_fitted.size() != device) {
                m_fitted =
                    shown.scaled(device, Qt::IgnoreAspectRatio,
                                 m_picture.isNull() ? Qt::FastTransformation : Qt::SmoothTransformation);
                m_fitted.setDevicePixelRatio(devicePixelRatioF());
                m_fittedFrom = shown.cacheKey();
            }
        } else {
            m_fitted = shown;
            m_fittedFrom = shown.cacheKey();
        }
        size = m_fitted.deviceIndependentSize();
        painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), m_fitted);
    } else if (!m_problem.isEmpty()) {
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignCenter | Qt::TextWordWrap, m_problem);
    }
}
