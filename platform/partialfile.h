#pragma once

#include <atomic>
#include <memory>

#include <QByteArray>

#include "platform/foldertree.h"
#include "platform/sha256.h"
#include "platform/wholefile.h"

class BodyWriter;

// A picture's body on its way to its file (a WholeFile: nothing of it is at the target's name until
// it is complete), hashed as it is written; dropped (closed and removed) otherwise, also when the
// object goes. Given a BodyWriter, the writing and hashing happen on the writer's thread: write()
// hands the bytes over and answers a failure the writer has met so far; settle(), and everything
// that follows the writing, waits for what was handed over.
class PartialFile {
public:
    // `target` is a path, or a name inside `folder` when one is given; the folder is held open,
    // so the picture lands in it whatever happens to its path meanwhile.
    PartialFile(std::shared_ptr<const OpenFolder> folder, QByteArray target, bool hashing,
                BodyWriter *writer = nullptr);
    ~PartialFile() { drop(); }
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    // Appends the bytes, making the file first when there is none. 0, or the errno of what failed
    // (with a writer: of what has failed so far).
    int write(const char *data, size_t length);
    qint64 bytes() const { return m_bytes; } // handed to write()
    // Waits until every byte handed over is written: 0, or the errno of what failed.
    int settle();
    // Whether every byte handed over is written (or has failed) already: settle() would not wait.
    bool written() const;
    // The writer of the bytes from now on; none: write() writes them itself. Settles first.
    void handOverTo(BodyWriter *writer);
    // Puts the file at the target: 0, or the errno of what failed (then nothing is left behind).
    int commit();
    // The SHA-256 of the bytes written, lower-case hex; empty when not hashing.
    QByteArray digest();
    // Removes what was written; the next write() starts a new file.
    void drop();

private:
    friend class BodyWriter;
    int append(const char *data, size_t length); // on the writer's thread, when there is one

    std::shared_ptr<const OpenFolder> m_folder; // before m_file, which writes into it
    WholeFile m_file;
    qint64 m_bytes = 0;
    bool m_hashing = true;
    std::unique_ptr<Sha256> m_hash;
    BodyWriter *m_writer = nullptr;
    int m_queued = 0;              // chunks the writer has not written yet; under its lock
    std::atomic<int> m_failed = 0; // the first write's errno since the file began
};
