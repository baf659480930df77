#include "app/sizetext.h"

#include <QLocale>

QString sizeText(qint64 bytes) {
    // Qt writes "bytes" in whatever language its translations were loaded for; the unit is
    // written here, in Chinese, and the larger units (the same in every language) are Qt's.
    if (bytes < 1024)
        return QStringLiteral("%1 字节").arg(bytes);
    return QLocale(QLocale::Chinese, QLocale::China).formattedDataSize(bytes, 2, QLocale::DataSizeIecFormat);
}
