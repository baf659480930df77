#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

// A temporary file's name beside `target`: "<target>.part-<random>". Every writer of such files
// names them here, and everything that must tell them apart (a run cleaning up after a killed
// one, verification) asks partialFileTarget().
QByteArray partialFileName(const QByteArray &target);
// The length of "<target>" when `name` is "<target>.part-…", otherwise -1.
qsizetype partialFileTarget(QByteArrayView name);
qsizetype partialFileTarget(QStringView name);

// A new file that appears at its name only whole. It is written without a name in its folder
// (O_TMPFILE) and linked at its name once done: nothing half written is ever seen under any name,
// nothing is left behind when the program dies meanwhile, and putting it in place costs one link
// instead of a create and a rename. Where the file system has no such files, a temporary file
// beside the target (`<target>.part-<random>`), renamed into place. A file already at the target
// is replaced in one step. Not mkstemp: its files are private to the owner, and a saved picture
// should get the permissions the user's umask gives any new file.
class WholeFile {
public:
    // `target` is a name in the folder open as `folder`, or a path when `folder` is AT_FDCWD. The
    // file gets `mode` less the umask.
    WholeFile(int folder, QByteArray target, int mode = 0666);
    ~WholeFile() { drop(); }
    WholeFile(const WholeFile &) = delete;
    WholeFile &operator=(const WholeFile &) = delete;

    // Makes the file, nameless: 0, or the errno of what failed.
    int open();
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // Writes all of `data`: 0, or the errno of what failed.
    int write(const char *data, size_t length);
    // Closes the file and puts it at the target: 0, or the errno of what failed (then nothing is
    // left behind).
    int commit();
    // Closes and removes what was written; open() starts again.
    void drop();

    // Off: always a named temporary file, as on a file system without unnamed ones (for tests).
    static void setUnnamedFiles(bool allowed);

private:
    QByteArray targetFolder() const;
    QByteArray temporaryName() const;
    int link(const QByteArray &name) const;
    int commitUnnamed();

    int m_folder;
    QByteArray m_target;
    int m_mode;
    int m_fd = -1;
    bool m_unnamed = false; // m_fd is a file without a name yet
    QByteArray m_temporary; // the named temporary file, when it is one
};
