#include "platform/jettableprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QFile>
#include <QFileInfo>

#include "platform/cancelled.h"

namespace {

// The stream from the child: an optional kStart with the row hint, one kRow per row followed by
// one value per asked column, then kEnd, or kError with the JetError the child met. A stream
// that stops before kEnd or kError means the child died.
enum Tag : unsigned char {
    kStart = 'S',
    kRow = 'R',
    kEnd = 'E',
    kError = 'X',
    kNull = 0,
    kInteger = 1,
    kText = 2,
    kSame = 3, // as this column's value in the row before: rows of a gallery repeat title and count
};

constexpr size_t kChunk = 1 << 20;
// The reader writes the stream to this descriptor.
constexpr int kReaderFd = JetTableProcess::kStreamFd;
// Far beyond any title, count or URL, small enough that a garbled length cannot exhaust memory.
constexpr quint32 kMaxTextUnits = 1u << 24;
constexpr quint64 kMaxRowHint = 1u << 26;

class PipeWriter {
public:
    explicit PipeWriter(int fd) : m_fd(fd) { m_buffer.reserve(kChunk + 4096); }

    void put(const void *data, size_t size) {
        const auto *bytes = static_cast<const char *>(data);
        m_buffer.insert(m_buffer.end(), bytes, bytes + size);
        if (m_buffer.size() >= kChunk)
            flush();
    }
    template <typename T> void put(T value) { put(&value, sizeof value); }
    void putText(const QString &text) {
        put(quint32(text.size()));
        put(text.constData(), size_t(text.size()) * sizeof(QChar));
    }

    void flush() {
        writeAll(m_fd, m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }

    int fd() const { return m_fd; }
    const std::vector<char> &pending() const { return m_buffer; }

    // Async-signal-safe.
    static void writeAll(int fd, const char *data, size_t size) {
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(3); // the parent is gone or gave up
            done += size_t(n);
        }
    }

private:
    int m_fd;
    std::vector<char> m_buffer;
};

// One column's value of the row before, kept as a copy: the reader reuses its texts.
struct LastValue {
    bool known = false;
    bool isNull = false;
    bool isInteger = false;
    qint64 integer = 0;
    std::u16string text;

    bool sameAs(const JetValue &v) const {
        if (!known || v.isNull != isNull || v.isInteger != isInteger)
            return false;
        if (isNull)
            return true;
        if (isInteger)
            return integer == v.integer;
        return size_t(v.text->size()) == text.size() &&
               std::memcmp(v.text->constData(), text.data(), text.size() * sizeof(char16_t)) == 0;
    }
    void set(const JetValue &v) {
        known = true;
        isNull = v.isNull;
        isInteger = v.isInteger;
        integer = v.integer;
        if (!v.isNull && !v.isInteger)
            text.assign(reinterpret_cast<const char16_t *>(v.text->constData()), size_t(v.text->size()));
    }
};

void putError(PipeWriter &out, JetError::Kind kind, const QString &message) {
    out.put(kError);
    out.put(quint32(kind));
    out.putText(message);
}

// The catalogue is mapped (see JetTableReader::openFile). Cut short meanwhile, the pages past its
// new end are gone and touching one raises SIGBUS, in libmdb or in our own reading. The handler
// then sends what is pending and an error, written beforehand because a handler may only write
// and exit, and ends the process. Nothing is lost in between: rows go to the writer whole, from
// copies, never while the mapping is being read.
struct ShrinkReport {
    const PipeWriter *out = nullptr;
    std::vector<char> error;
};
ShrinkReport shrinkReport;

void onBusError(int signal, siginfo_t *info, void *) {
    // BUS_ADRERR is a page past the end of a mapped file; anything else is a crash like any
    // other, which the parent reports when it sees the reader die.
    if (info->si_code != BUS_ADRERR || !shrinkReport.out) {
        ::signal(signal, SIG_DFL); // the instruction runs again and the signal ends the process
        return;
    }
    const std::vector<char> &pending = shrinkReport.out->pending();
    PipeWriter::writeAll(shrinkReport.out->fd(), pending.data(), pending.size());
    PipeWriter::writeAll(shrinkReport.out->fd(), shrinkReport.error.data(), shrinkReport.error.size());
    ::_exit(0);
}

} // namespace

void JetTableProcess::serve(int fd, const QString &path, const QString &table, const QStringList &columns,
                            const RowHook &rowHook) {
    // A crash here is expected now and then; the parent reports it. Handlers inherited from the
    // parent must not act on the child's behalf.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE})
        ::signal(sig, SIG_DFL);
    // The reader lives in a process group of its own, out of a terminal's Ctrl-C. The kernel
    // kills it when the thread that started it ends (the parent-death signal follows that thread,
    // not the whole program): that thread waits for the reader or kills it on every way out, so
    // this covers the program dying under it, whichever way that happens.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    PipeWriter out(fd);
    PipeWriter shrunk(-1); // never flushed: an error is far below a chunk
    putError(shrunk, JetError::Kind::Damaged, QStringLiteral("读取时文件变短了（可能正在被改写）"));
    shrinkReport.error = shrunk.pending();
    shrinkReport.out = &out;
    struct sigaction onBus {};
    onBus.sa_sigaction = &onBusError;
    onBus.sa_flags = SA_SIGINFO;
    sigemptyset(&onBus.sa_mask);
    ::sigaction(SIGBUS, &onBus, nullptr);
    size_t rowNumber = 0;
    try {
        auto reader = JetTableReader::openFile(path);
        std::vector<LastValue> last(size_t(columns.size()));
        reader->readRows(
            table, columns,
            [&](const JetValue *values) {
                if (rowHook)
                    rowHook(rowNumber);
                ++rowNumber;
                out.put(kRow);
                for (size_t k = 0; k < last.size(); ++k) {
                    const JetValue &v = values[k];
                    if (last[k].sameAs(v)) {
                        out.put(kSame);
                        continue;
                    }
                    last[k].set(v);
                    if (v.isNull) {
                        out.put(kNull);
                    } else if (v.isInteger) {
                        out.put(kInteger);
                        out.put(v.integer);
                    } else {
                        out.put(kText);
                        out.putText(*v.text);
                    }
                }
            },
            [&](size_t rows) {
                out.put(kStart);
                out.put(quint64(rows));
            });
        out.put(kEnd);
    } catch (const JetError &e) {
        putError(out, e.kind(), e.message());
    } catch (const std::exception &e) {
        putError(out, JetError::Kind::Damaged, QString::fromLocal8Bit(e.what()));
    }
    out.flush();
    shrinkReport.out = nullptr;
}

namespace {

struct StreamBroken {
    QString why;
};

class PipeReader {
public:
    // `stopFd` becomes readable when the reading is to be abandoned.
    PipeReader(int fd, int stopFd) : m_fd(fd), m_stopFd(stopFd), m_buffer(kChunk) {}

    // Makes `size` bytes available; false when the stream ends first.
    bool fill(size_t size) {
        if (m_end - m_pos >= size)
            return true;
        if (m_pos > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_pos, m_end - m_pos);
            m_end -= m_pos;
            m_pos = 0;
        }
        if (m_buffer.size() < size)
            m_buffer.resize(size);
        while (m_end < size) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            const int ready = ::poll(p, 2, JetTableProcess::kSilenceLimitMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (p[1].revents != 0)
                throw Cancelled();
            if (ready == 0)
                throw StreamBroken{QStringLiteral("读取进程 %1 秒没有进展，已停止")
                                       .arg(JetTableProcess::kSilenceLimitMs / 1000)};
            const ssize_t n = ::read(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_end += size_t(n);
        }
        return true;
    }

    template <typename T> T get() {
        need(sizeof(T));
        T value;
        std::memcpy(&value, m_buffer.data() + m_pos, sizeof value);
        m_pos += sizeof value;
        return value;
    }

    void getText(QString &text) {
        const auto units = get<quint32>();
        if (units > kMaxTextUnits)
            throw StreamBroken{QStringLiteral("读取进程发来的数据无法识别")};
        const size_t bytes = size_t(units) * sizeof(QChar);
        need(bytes);
        text.resize(qsizetype(units));
        std::memcpy(text.data(), m_buffer.data() + m_pos, bytes);
        m_pos += bytes;
    }

private:
    void need(size_t size) {
        if (!fill(size))
            throw StreamBroken{}; // the child died mid-row; its exit status says how
    }

    int m_fd;
    int m_stopFd;
    std::vector<char> m_buffer;
    size_t m_pos = 0, m_end = 0;
};

// The child and our end of its pipe; a child still running when we leave is killed, and every
// child is reaped.
struct Child {
    Child(pid_t pid, int fd) : pid(pid), fd(fd) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid = -1;
    int fd = -1;

    int wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        return status;
    }
    ~Child() {
        if (fd >= 0)
            ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
    }
};

QString describeEnd(int status) {
    if (WIFSIGNALED(status))
        return QStringLiteral("读取进程因信号 %1（%2）终止")
            .arg(QString::number(WTERMSIG(status)), QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
    if (WIFEXITED(status))
        return QStringLiteral("读取进程意外退出（退出码 %1）").arg(WEXITSTATUS(status));
    return QStringLiteral("读取进程意外终止");
}

} // namespace

QString JetTableProcess::readerExecutable() {
    // Beside the program itself: pelix, pelix-cli and the reader are installed together.
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return QFileInfo(self).absolutePath() + QStringLiteral("/pelix-catalogue-reader");
}

namespace {

QString startError(int error) {
    return QStringLiteral("无法启动读取进程：%1").arg(QString::fromLocal8Bit(::strerror(error)));
}

// Starts the reader on `path`, writing to a pipe whose reading end the answer holds.
Child spawnReader(const QString &path, const QString &table, const QStringList &columns) {
    const QByteArray reader = QFile::encodeName(JetTableProcess::readerExecutable());
    if (::access(reader.constData(), X_OK) != 0)
        throw JetError(
            JetError::Kind::CannotOpen,
            QStringLiteral("找不到目录读取程序 %1（它应与本程序安装在一起）").arg(QFile::decodeName(reader)));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw JetError(JetError::Kind::CannotOpen, startError(errno));
    // A larger pipe lets the child run ahead while we index; refused sizes are harmless.
    ::fcntl(fds[1], F_SETPIPE_SZ, int(kChunk));

    // Everything the new process needs is prepared here; posix_spawn does the rest without
    // running any code of ours in between.
    std::vector<QByteArray> args{reader, QFile::encodeName(path), table.toUtf8()};
    for (const QString &column : columns)
        args.push_back(column.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kReaderFd); // also clears close-on-exec
    // A group of its own: a terminal's Ctrl-C goes to the program, which then stops the reader.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, reader.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw JetError(JetError::Kind::CannotOpen, startError(spawned));
    }
    return Child{pid, fds[0]};
}

// An eventfd that becomes readable once `stop` is requested, for poll() beside the pipe.
class StopEvent {
public:
    explicit StopEvent(std::stop_token stop) : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (m_fd < 0)
            throw JetError(JetError::Kind::CannotOpen, startError(errno));
        m_onStop.emplace(stop, [fd = m_fd] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
        });
    }
    ~StopEvent() {
        m_onStop.reset();
        ::close(m_fd);
    }
    StopEvent(const StopEvent &) = delete;
    StopEvent &operator=(const StopEvent &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
    std::optional<std::stop_callback<std::function<void()>>> m_onStop;
};

// One row's values as the reader sent them, into `values` (whose texts live in `texts`).
void receiveRow(PipeReader &in, std::vector<JetValue> &values, std::vector<QString> &texts) {
    for (size_t k = 0; k < values.size(); ++k) {
        JetValue &v = values[k];
        const auto tag = in.get<unsigned char>();
        if (tag == kSame)
            continue;
        v = JetValue{};
        if (tag == kNull)
            continue;
        v.isNull = false;
        if (tag == kInteger) {
            v.isInteger = true;
            v.integer = in.get<qint64>();
            texts[k] = QString::number(v.integer);
        } else if (tag == kText) {
            in.getText(texts[k]);
        } else {
            throw StreamBroken{QStringLiteral("读取进程发来的数据无法识别")};
        }
        v.text = &texts[k];
    }
}

// Reads the reader's stream to its end, handing each row to `sink`; throws the error it sends.
void receive(PipeReader &in, Child &child, size_t columnCount, const JetTableReader::RowSink &sink,
             const std::function<void(size_t)> &onStart) {
    std::vector<JetValue> values(columnCount);
    std::vector<QString> texts(columnCount);
    for (;;) {
        if (!in.fill(1))
            throw StreamBroken{};
        switch (in.get<unsigned char>()) {
        case kStart: {
            const auto hint = in.get<quint64>();
            if (onStart)
                onStart(size_t(std::min(hint, kMaxRowHint)));
            break;
        }
        case kRow:
            receiveRow(in, values, texts);
            sink(values.data());
            break;
        case kEnd:
            child.wait();
            return;
        case kError: {
            const auto kind = in.get<quint32>();
            QString message;
            in.getText(message);
            if (kind > quint32(JetError::Kind::Damaged))
                throw StreamBroken{QStringLiteral("读取进程发来的数据无法识别")};
            child.wait();
            throw JetError(JetError::Kind(kind), message);
        }
        default:
            throw StreamBroken{QStringLiteral("读取进程发来的数据无法识别")};
        }
    }
}

} // namespace

void JetTableProcess::readRows(const QString &path, const QString &table, const QStringList &columns,
                               const JetTableReader::RowSink &sink,
                               const std::function<void(size_t)> &onStart, std::stop_token stop) {
    if (stop.stop_requested())
        throw Cancelled();
    Child child = spawnReader(path, table, columns);
    // Asked to stop, the reading ends at once: the child is killed on the way out.
    const StopEvent stopEvent(stop);
    PipeReader in(child.fd, stopEvent.fd());
    try {
        receive(in, child, size_t(columns.size()), sink, onStart);
    } catch (const StreamBroken &broken) {
        if (!broken.why.isEmpty())
            throw JetError(JetError::Kind::Damaged, broken.why);
        // The pipe closed early: the child is gone, or about to be.
        ::close(child.fd);
        child.fd = -1;
        throw JetError(JetError::Kind::Damaged, describeEnd(child.wait()));
    }
}
