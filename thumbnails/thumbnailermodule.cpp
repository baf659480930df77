#include "thumbnails/thumbnailermodule.h"

#include <dlfcn.h>

#include <QFile>
#include <QFileInfo>

ThumbnailerModule::ThumbnailerModule(QList<int> sizes, QString module)
    : m_sizes(std::move(sizes)), m_module(std::move(module)) {}

ThumbnailerModule::~ThumbnailerModule() {
    // The module stays loaded: its pool's threads have ended, but Qt Gui keeps state of its own
    // until the program's end.
    if (m_thumbnailer)
        m_entry->destroy(m_thumbnailer);
}

QString ThumbnailerModule::besideProgram() {
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return QFileInfo(self).absolutePath() + QStringLiteral("/pelix-thumbnailer.so");
}

bool ThumbnailerModule::add(const QString &picture) {
    if (!m_thumbnailer && m_problem.isEmpty()) {
        // Its symbols for itself: Qt's are the program's already, and nothing of the module's
        // own is looked up from outside but its entry.
        void *handle = ::dlopen(QFile::encodeName(m_module).constData(), RTLD_NOW | RTLD_LOCAL);
        const auto entry =
            handle ? reinterpret_cast<const Entry *(*)()>(::dlsym(handle, kEntryName)) : nullptr;
        if (!entry) {
            const char *why = ::dlerror();
            m_problem = why ? QString::fromLocal8Bit(why) : QStringLiteral("%1 没有缩略图入口").arg(m_module);
        } else if (entry()->version != kVersion)
            m_problem = QStringLiteral("%1 不是本程序的版本").arg(m_module);
        else {
            m_entry = entry();
            m_thumbnailer = m_entry->make(m_sizes.constData(), int(m_sizes.size()));
        }
    }
    if (!m_thumbnailer)
        return false;
    m_entry->add(m_thumbnailer, picture);
    return true;
}
