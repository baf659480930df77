/*
 * Reads a cookies.txt, picks out the lines shaped like cookies and feeds them through a temporary
 * easy handle into the share handle that the jar keeps.
 */
#include "platform/cookiejar.h"

#include <new>

#include <curl/curl.h>

#include "platform/regularfile.h"

CookieJar loadCookieJar(const QString &path) {
    CookieJar jar;
    const Expected<QByteArray> text = readRegularFile(path, qint64(16) << 20);
    if (!text) {
        jar.error = QStringLiteral("%1：%2").arg(path, text.error().message);
        return jar;
    }
    QList<QByteArray> cookies;
    bool other = false;
    for (QByteArray line : text->split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || (line.startsWith('#') && !line.startsWith("#HttpOnly_")))
            continue;
        // Five tabs are enough: when the seventh field, the value, is empty, trimming has taken
        // the sixth tab with it.
        if (line.count('\t') >= 5)
            cookies << line;
        else
            other = true;
    }
    // An empty file, or one of comments alone, is no error and gives an empty store.
    if (cookies.isEmpty() && other) {
        jar.error = QStringLiteral("%1：不是 Netscape 格式的 cookies.txt").arg(path);
        return jar;
    }
    jar.share.reset(curl_share_init());
    EasyHandle loader(curl_easy_init());
    if (!jar.share || !loader)
        throw std::bad_alloc();
    // Cookies must be shared before the loader joins, or the lines would land in the loader's own
    // store and vanish with it.
    curl_share_setopt(jar.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_easy_setopt(loader.get(), CURLOPT_SHARE, jar.share.get());
    for (const QByteArray &line : cookies)
        curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, line.constData());
    return jar;
}
