#pragma once

#include <QString>

#include "platform/curlhandles.h"

// The cookies of one cookies.txt, loaded once into libcurl's cookie store, which the transfers
// that send them share: libcurl matches domain, path, secure and expiry itself, and keeps what
// servers set during the run in memory only.
struct CookieJar {
    ShareHandle share; // null when the file could not be used
    QString error;
};

// The jar of the Netscape cookies.txt at `path`, read without blocking and never written; when it
// cannot be read or is in another form, a jar without a store that says why.
CookieJar loadCookieJar(const QString &path);
