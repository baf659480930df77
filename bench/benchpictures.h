#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QByteArray>
#include <QString>

// What the download benchmark fetches, shared by its driver and its clients: galleries of
// pictures, their titles, names and addresses.

struct Shape {
    const char *name;
    int galleries;
    int pictures;
};
inline const Shape kShapes[] = {{"20x50", 20, 50}, {"200x5", 200, 5}};
inline const Shape &kHttpsShape = kShapes[0]; // 1,000 pictures

inline const Shape &shapeNamed(const std::string &name) {
    for (const Shape &s : kShapes)
        if (name == s.name)
            return s;
    std::fprintf(stderr, "unknown shape %s\n", name.c_str());
    std::exit(2);
}

inline QString galleryTitle(int g) {
    return QStringLiteral("图集%1").arg(g, 3, 10, QLatin1Char('0'));
}
inline QByteArray pictureName(int g, int p) {
    return "g" + QByteArray::number(g) + "-p" + QByteArray::number(p);
}

// Where the pictures come from: picture `name` is at prefix + name + suffix; or, `numbered`, the
// picture server's painted /demo/ pictures, at prefix + gallery + "/" + its number from 1 + suffix.
struct Source {
    std::string prefix, suffix;
    bool numbered = false;

    QByteArray url(int g, int p) const {
        const QByteArray name =
            numbered ? QByteArray::number(g) + '/' + QByteArray::number(p + 1) : pictureName(g, p);
        return QByteArray::fromStdString(prefix) + name + QByteArray::fromStdString(suffix);
    }
};
