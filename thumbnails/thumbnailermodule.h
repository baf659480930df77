#pragma once

#include <QList>
#include <QString>

// The Thumbnailer (thumbnailer.h) for a program that does not link Qt Gui. It lives in a module of
// its own, pelix-thumbnailer.so, installed beside the program and loaded the first time a picture
// is handed over: pelix-cli starts without Qt Gui and the thirty libraries below it (X11, EGL,
// fontconfig, D-Bus…), which cost more than the rest of its start, and only a run that saves a
// picture loads them. The module's thumbnailer runs on a worker pool of the module's own and
// makes the thumbnails into the user's cache, as the window's does.
class ThumbnailerModule {
public:
    // `sizes`: the thumbnails to make, in pixels (ThumbnailCache::Size's values). `module`: where
    // the module is; by default beside the running program.
    explicit ThumbnailerModule(QList<int> sizes, QString module = besideProgram());
    ~ThumbnailerModule(); // what waits is dropped, as ~Thumbnailer drops it
    ThumbnailerModule(const ThumbnailerModule &) = delete;
    ThumbnailerModule &operator=(const ThumbnailerModule &) = delete;

    // A picture just saved, at this absolute path; from the thread that made the thumbnailer.
    // The first call loads the module. False when the module could not be loaded (problem() says
    // why); nothing is thumbnailed then.
    bool add(const QString &picture);
    QString problem() const { return m_problem; }

    static QString besideProgram();

    // What the module exports, under kEntryName, so that no C++ name crosses between the two.
    struct Entry {
        int version;
        void *(*make)(const int *sizes, int count);
        void (*add)(void *thumbnailer, const QString &picture);
        void (*destroy)(void *thumbnailer);
    };
    static constexpr int kVersion = 1;
    static constexpr const char *kEntryName = "pelixThumbnailerEntry";

private:
    const QList<int> m_sizes;
    const QString m_module;
    const Entry *m_entry = nullptr;
    void *m_thumbnailer = nullptr;
    QString m_problem;
};
