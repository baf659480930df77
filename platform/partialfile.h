#pragma once

#include <memory>

#include <QByteArray>

#include "platform/foldertree.h"
#include "platform/sha256.h"

// A picture's body on its way to its file: written to a file without a name in the target's folder
// (or, where the file system has none, a temporary file beside the target,
// `<target>.part-<random>`), hashed as it is written, and put at the target only once it is
// complete; dropped (closed and removed) otherwise, also when the object goes.
class PartialFile {
public:
    // `target` is a path, or a name inside `folder` when one is given; the folder is held open,
    // so the picture lands in it whatever happens to its path meanwhile.
    // The file gets `mode` less the umask, as any new file does.
    PartialFile(std::shared_ptr<const OpenFolder> folder, QByteArray target, bool hashing, int mode = 0666);
    ~PartialFile() { drop(); }
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    // Appends the bytes, making the temporary file first when there is none. 0, or the errno of
    // what failed.
    int write(const char *data, size_t length);
    qint64 bytes() const { return m_bytes; }
    // Closes the temporary file and renames it to the target: 0, or the errno of what failed
    // (then nothing is left behind).
    int commit();
    // The SHA-256 of the bytes written, lower-case hex; empty when not hashing.
    QByteArray digest();
    // Removes what was written; the next write() starts a new file.
    void drop();

    // Off: always a named temporary file, as on a file system without unnamed ones (for tests).
    static void setUnnamedFiles(bool allowed);

private:
    int dirFd() const; // the folder's, or the working folder's
    QByteArray targetFolder() const;
    QByteArray temporaryName() const;
    int open();
    void startHashing();
    int link(const QByteArray &name) const;
    int commitUnnamed();

    std::shared_ptr<const OpenFolder> m_folder;
    QByteArray m_target;
    QByteArray m_temporary; // empty until the first byte arrives
    int m_fd = -1;
    bool m_unnamed = false; // m_fd is a file without a name yet
    qint64 m_bytes = 0;
    bool m_hashing = true;
    int m_mode = 0666;
    std::unique_ptr<Sha256> m_hash;
};
