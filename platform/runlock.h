#pragma once

#include <QByteArray>
#include <QString>

// The one program that writes a run. Whoever writes a run (a download, a retry, a repair) or
// deletes it holds an exclusive lock for as long as it does, and whoever finds it held leaves the
// run alone. The lock is an open file description lock (F_OFD_SETLK) on a file of its own for the
// run folder, in a folder of locks beside the record (never in the run folder, which holds only
// what the run saved): the kernel lets it go when the program ends, however it ends, so a crash
// never leaves a run locked; and two locks taken in one program are apart, so the window's own
// jobs are kept apart too. The holder writes its process id and what it does into the file, so
// that a program refused can say who holds it.
class RunLock {
public:
    enum class Purpose { Download, Delete };

    // $XDG_DATA_HOME/pelix/locks
    static QString defaultFolder();

    // Takes the lock of the run in `runFolder` (which need not exist), without waiting: see held().
    static RunLock take(const QString &runFolder, Purpose purpose,
                        const QString &lockFolder = defaultFolder());

    // Who holds the lock of the run in `runFolder` now, as refusal() would say it; empty when
    // nobody does. Only looks: takes nothing.
    static QString heldBy(const QString &runFolder, const QString &lockFolder = defaultFolder());

    RunLock() = default;
    RunLock(RunLock &&other) noexcept;
    RunLock &operator=(RunLock &&other) noexcept;
    ~RunLock(); // lets go
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

    bool held() const { return m_fd >= 0; }
    // Another program holds it (not: the lock could not be had at all).
    bool heldElsewhere() const { return m_heldElsewhere; }
    // The process that holds it, when heldElsewhere() and it has said so; 0 otherwise.
    qint64 holder() const { return m_holder; }
    // Why it is not held, in the user's words: "正在由进程 N 下载", "正在由进程 N 删除", or why
    // the lock could not be had.
    QString refusal() const { return m_refusal; }
    void release();

private:
    int m_fd = -1;
    QByteArray m_path; // of the lock file
    bool m_heldElsewhere = false;
    qint64 m_holder = 0;
    QString m_refusal;
};
