#pragma once

#include <QImage>
#include <QSize>
#include <QString>

class QImageReader;

// A picture decoded to fit a box.
struct FittedPicture {
    QImage image;   // RGB32 or premultiplied ARGB32; null when the picture could not be decoded
    QSize original; // the picture's own size as shown, when known
    QString problem;
};

// Decodes what `reader` reads so that it fits `box` (device pixels; the picture keeps its
// proportions and is never enlarged), turned as its EXIF data asks. The format is decided by the
// bytes, whatever the file is called, and a JPEG is decoded at a reduced size, at a fraction of
// the cost.
FittedPicture decodeFitted(QImageReader &reader, QSize box);

// Pictures from the web are often broken, and the thumbnailer and the preview say so where it
// matters; the decoders' own messages about them on standard error are turned off.
void quietDecoderMessages();
