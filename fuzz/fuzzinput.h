#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <QString>
#include <QStringList>

// Fuzz inputs are text so that seeds can be written by hand: UTF-8 lines, or UTF-16LE after a
// byte-order mark, which is the only way to reach lone surrogates and other code units that
// valid UTF-8 cannot carry.
inline QStringList fuzzLines(const uint8_t *data, size_t size) {
    QString text;
    if (size >= 2 && data[0] == 0xff && data[1] == 0xfe)
        text = QString(reinterpret_cast<const QChar *>(data + 2), qsizetype((size - 2) / 2));
    else
        text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    return text.split(QLatin1Char('\n'));
}

// Stops the run with a message; libFuzzer saves the input that got here.
[[noreturn]] inline void fuzzFail(const char *what, const QString &detail = {}) {
    std::fprintf(stderr, "invariant broken: %s %s\n", what, qPrintable(detail));
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                                                                             \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            fuzzFail(#cond, detail);                                                                         \
    } while (0)
