/*
 * Builds the paths a run uses, from the cache root down to a picture's file, and checks recorded
 * paths as text without looking at the disk. unshapedPath() goes from the outside in, testing each
 * level against the one above it. Its rules mirror the functions that make the names, so a change
 * to one of those needs a matching change here, or recorded paths are refused.
 */
#include "record/cachelayout.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

QString cacheRootIn(const QString &workingDirectory) {
    return workingDirectory + QLatin1Char('/') + kCacheFolderName;
}

QString runNameAt(const QDateTime &start) {
    // Always 14 digits for a four-digit year, which isRunFolderPath() relies on: 5 March 2024,
    // 07:08:09 gives 20240305070809. The time is written as given, without conversion.
    return start.toString(QStringLiteral("yyyyMMddHHmmss"));
}

QString runFolderIn(const QString &workingDirectory, const QString &runName) {
    return cacheRootIn(workingDirectory) + QLatin1Char('/') + runName;
}

bool isRunFolderPath(const QString &path) {
    static const QRegularExpression runName(QStringLiteral("^\\d{14}(-\\d+)?$"));
    const QFileInfo info(path);
    // A path that cleanPath() would alter is refused, which covers "..", doubled slashes and a
    // trailing slash.
    return QDir::isAbsolutePath(path) && QDir::cleanPath(path) == path &&
           runName.match(info.fileName()).hasMatch() && QFileInfo(info.path()).fileName() == kCacheFolderName;
}

namespace {

// `path` is absolute, clean, and right inside `folder`; answers its name there.
std::optional<QString> nameRightInside(const QString &path, const QString &folder) {
    // The slash is part of the prefix, so that /c/run12/a is not taken to lie inside /c/run1.
    if (!QDir::isAbsolutePath(path) || QDir::cleanPath(path) != path || !path.startsWith(folder + u'/'))
        return std::nullopt;
    const QString name = path.mid(folder.size() + 1);
    if (name.isEmpty() || name.contains(u'/'))
        return std::nullopt;
    return name;
}

} // namespace

std::optional<QString> unshapedPath(const QString &runFolder, const QString &galleryFolder,
                                    const QString &file) {
    if (!isRunFolderPath(runFolder))
        return QStringLiteral("%1 不是下载文件夹（应为 …/%2/<年月日时分秒>）")
            .arg(runFolder, kCacheFolderName);
    // Null means the caller did not ask about this level. An empty string that is not null is
    // checked, and refused as not absolute.
    if (galleryFolder.isNull())
        return std::nullopt;
    const std::optional<QString> gallery = nameRightInside(galleryFolder, runFolder);
    // A name is accepted when safeFolderName() leaves it unchanged, so that function must give its
    // own results back untouched.
    if (!gallery || safeFolderName(*gallery) != *gallery)
        return QStringLiteral("%1 不是下载文件夹 %2 中的组图文件夹").arg(galleryFolder, runFolder);
    if (file.isNull())
        return std::nullopt;
    // No leading zero: 1.jpg and 10.jpg pass, 0.jpg and 01.jpg do not.
    static const QRegularExpression pictureName(QStringLiteral("^[1-9][0-9]{0,8}\\.jpg$"));
    const std::optional<QString> picture = nameRightInside(file, galleryFolder);
    if (!picture || !pictureName.match(*picture).hasMatch())
        return QStringLiteral("%1 不是组图文件夹 %2 中的图片文件（应为 <序号>.jpg）")
            .arg(file, galleryFolder);
    return std::nullopt;
}

QString pictureFileName(int position) {
    return QString::number(position + 1) + QStringLiteral(".jpg");
}

QString cutToUtf8Bytes(const QString &name, int maxBytes) {
    int bytes = 0;
    qsizetype end = 0;
    while (end < name.size()) {
        const char32_t c = name.at(end).unicode();
        qsizetype units = 1;
        int width;
        if (QChar::isHighSurrogate(c) && end + 1 < name.size() && name.at(end + 1).isLowSurrogate()) {
            units = 2;
            width = 4;
        } else {
            width = c < 0x80 ? 1 : c < 0x800 ? 2 : 3; // a lone surrogate counted as U+FFFD: never too short
        }
        // Stops at the first character that does not fit, even if a narrower one follows, since
        // the result must be a start of the name. "a中" with 3 bytes gives "a", because 1 + 3 is
        // over.
        if (bytes + width > maxBytes)
            break;
        bytes += width;
        end += units;
    }
    return name.left(end);
}

QString safeFolderName(const QString &title) {
    QString name = title;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QChar(u'\0'), QLatin1Char('_'));
    // A lone surrogate has no UTF-8 form (Qt writes "?"), so the folder on disk would not be
    // the name we keep; U+FFFD survives the trip.
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate())
            ++i;
        else if (name.at(i).isSurrogate())
            name[i] = QChar::ReplacementCharacter;
    }
    if (name.isEmpty())
        name = QStringLiteral("_");
    else if (name == QLatin1String(".") || name == QLatin1String(".."))
        name.fill(QLatin1Char('_'));
    // 86 characters of three bytes each would take 258 bytes, so 85 are kept.
    return cutToUtf8Bytes(name, kMaxFolderNameBytes);
}
