#include "thumbnails/fitteddecode.h"

#include <QImageReader>
#include <QLoggingCategory>

void quietDecoderMessages() {
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio*=false"));
}

namespace {
// The formats nearly every picture is in, by their first bytes. Naming the format spares the
// reader asking each of Qt's image plugins in turn whether it can read the bytes.
QByteArray formatByItsBytes(QIODevice *device) {
    const QByteArray head = device ? device->peek(12) : QByteArray();
    if (head.startsWith("\xff\xd8\xff"))
        return "jpeg";
    if (head.startsWith("\x89PNG\r\n\x1a\n"))
        return "png";
    if (head.startsWith("GIF87a") || head.startsWith("GIF89a"))
        return "gif";
    if (head.size() == 12 && head.startsWith("RIFF") && head.endsWith("WEBP"))
        return "webp";
    return {};
}
} // namespace

FittedPicture decodeFitted(QImageReader &reader, QSize box) {
    FittedPicture result;
    // Pictures are saved as <n>.jpg whatever they are; the bytes say what to decode.
    if (const QByteArray format = formatByItsBytes(reader.device()); !format.isEmpty())
        reader.setFormat(format);
    else
        reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid()) {
        // The box applies to the picture as it is stored, before any turn its EXIF data asks for.
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        result.original = turned ? size.transposed() : size;
        const QSize fitted = size.scaled(turned ? box.transposed() : box, Qt::KeepAspectRatio);
        if (fitted.width() < size.width() && !fitted.isEmpty())
            reader.setScaledSize(fitted);
    }
    QImage image = reader.read();
    if (image.isNull()) {
        result.problem = reader.errorString();
        return result;
    }
    if (!result.original.isValid())
        result.original = image.size();
    if (image.width() > box.width() || image.height() > box.height())
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    result.image = std::move(image);
    return result;
}
