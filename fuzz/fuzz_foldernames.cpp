// Folder names from titles, for one run: every name one safe path component that survives the
// trip through UTF-8, the same title always the same folder, two titles never one folder.
// Input: one title a line (see fuzzinput.h).
#include <QHash>
#include <QStringDecoder>

#include "download/galleryfoldernamer.h"
#include "fuzzinput.h"
#include "record/cachelayout.h"

namespace {

void checkComponent(const QString &name, const QString &title) {
    FUZZ_CHECK(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."), title);
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QChar(u'\0')), name);
    const QByteArray bytes = name.toUtf8();
    FUZZ_CHECK(bytes.size() <= kMaxFolderNameBytes, name);
    // Decoded strictly and keeping a leading U+FEFF, which fromUtf8() would drop.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString back = decode(bytes);
    FUZZ_CHECK(!decode.hasError() && back == name, title);
}

QString loneSurrogatesReplaced(QString text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (text.at(i).isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QStringList titles = fuzzLines(data, size);
    GalleryFolderNamer namer;
    QHash<QString, QString> nameOf;     // title -> folder
    QHash<QByteArray, QString> titleOf; // folder as the file system sees it -> title
    for (const QString &title : titles) {
        const QString safe = safeFolderName(title);
        checkComponent(safe, title);

        // The cut keeps a start of the text, within the limit, and stops only where the next
        // character would not fit.
        for (int limit : {0, 1, 3, 4, 255}) {
            const QString cut = cutToUtf8Bytes(title, limit);
            FUZZ_CHECK(title.startsWith(cut) && cut.toUtf8().size() <= limit, title);
            // A lone surrogate is counted as the 3 bytes of U+FFFD, more than Qt's "?".
            FUZZ_CHECK(loneSurrogatesReplaced(cut).toUtf8().size() <= limit, title);
            const qsizetype at = cut.size();
            const bool pair =
                at + 1 < title.size() && title.at(at).isHighSurrogate() && title.at(at + 1).isLowSurrogate();
            if (at < title.size())
                FUZZ_CHECK(loneSurrogatesReplaced(title.left(at + (pair ? 2 : 1))).toUtf8().size() > limit,
                           title);
        }

        const QString folder = namer.folderFor(title);
        checkComponent(folder, title);
        if (auto known = nameOf.constFind(title); known != nameOf.constEnd()) {
            FUZZ_CHECK(*known == folder, title);
            continue;
        }
        const QByteArray key = folder.toUtf8();
        FUZZ_CHECK(!titleOf.contains(key), title + QStringLiteral(" and ") + titleOf.value(key));
        nameOf.insert(title, folder);
        titleOf.insert(key, title);
    }
    // Asked again, in the other order, every title keeps its folder.
    for (auto it = titles.crbegin(); it != titles.crend(); ++it)
        FUZZ_CHECK(namer.folderFor(*it) == nameOf.value(*it), *it);
    return 0;
}
