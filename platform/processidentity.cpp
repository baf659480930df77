#include "platform/processidentity.h"

#include <unistd.h>

#include <optional>

#include <QFile>
#include <QList>
#include <QStringList>

namespace {

QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray bootId() {
    static const QByteArray id = readAll(QStringLiteral("/proc/sys/kernel/random/boot_id")).trimmed();
    return id;
}

struct Stat {
    char state = 0;
    QByteArray startTime; // clock ticks since the machine started
};

// /proc/<pid>/stat: the name in parentheses may hold anything, so the fields are counted from
// after its last ')'. The state is the third field, the start time the twenty-second.
std::optional<Stat> statOf(qint64 pid) {
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    if (end < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat.mid(end + 2).split(' ');
    if (fields.size() < 20 || fields[0].isEmpty())
        return std::nullopt;
    return Stat{fields[0][0], fields[19]};
}

} // namespace

QString ProcessIdentity::current() {
    const qint64 pid = ::getpid();
    const std::optional<Stat> stat = statOf(pid);
    return QStringLiteral("%1:%2:%3")
        .arg(QString::fromLatin1(bootId()), QString::number(pid),
             QString::fromLatin1(stat ? stat->startTime : QByteArray()));
}

bool ProcessIdentity::isRunning(const QString &identity) {
    const QStringList parts = identity.split(QLatin1Char(':'));
    if (parts.size() != 3 || parts[0].isEmpty() || parts[0].toLatin1() != bootId())
        return false;
    bool ok = false;
    const qint64 pid = parts[1].toLongLong(&ok);
    if (!ok || pid <= 0)
        return false;
    const std::optional<Stat> stat = statOf(pid);
    return stat && stat->state != 'Z' && stat->state != 'X' &&
           QString::fromLatin1(stat->startTime) == parts[2];
}
