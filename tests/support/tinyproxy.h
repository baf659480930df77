#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

// A real HTTP proxy for the tests: Debian's tinyproxy (scripts/setup.sh installs it), started here
// as a process of its own on a free loopback port, with its own configuration in a temporary
// folder, in the foreground; the package's service has nothing to do with it. It writes its log
// to standard error, which log() answers.
class TinyProxy {
public:
    // `extra` is appended to the configuration, e.g. "BasicAuth user secret\n".
    explicit TinyProxy(QByteArray extra = {}) : m_extra(std::move(extra)) {}
    ~TinyProxy() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    TinyProxy(const TinyProxy &) = delete;
    TinyProxy &operator=(const TinyProxy &) = delete;

    bool start(QString *error) {
        const QString program =
            QStandardPaths::findExecutable(QStringLiteral("tinyproxy"), {"/usr/bin", "/usr/sbin"});
        if (program.isEmpty()) {
            *error = QStringLiteral("tinyproxy is not installed (bash scripts/setup.sh installs it)");
            return false;
        }
        // A port is free when it is picked; another program could take it before tinyproxy
        // does, so a refusal to listen is tried again on another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = freePort();
            QByteArray conf =
                "Port " + QByteArray::number(m_port) +
                "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\nLogLevel Connect\nAllow 127.0.0.1\n";
            // Root hands its privileges over once the port is bound.
            if (::geteuid() == 0)
                conf += "User nobody\nGroup nogroup\n";
            conf += m_extra;
            QFile file(m_dir.filePath("tinyproxy.conf"));
            if (!file.open(QIODevice::WriteOnly) || file.write(conf) != conf.size()) {
                *error = file.errorString();
                return false;
            }
            file.close();
            m_process.setProcessChannelMode(QProcess::MergedChannels);
            m_process.start(program, {"-d", "-c", file.fileName()});
            if (!m_process.waitForStarted(10000)) {
                *error = m_process.errorString();
                return false;
            }
            for (QDeadlineTimer deadline(15000); !deadline.hasExpired();) {
                if (m_process.state() == QProcess::NotRunning)
                    break;
                if (accepts(m_port))
                    return true;
                m_process.waitForReadyRead(50);
                m_log += m_process.readAll();
            }
            m_log += m_process.readAll();
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        *error = QStringLiteral("tinyproxy did not start: %1").arg(QString::fromLocal8Bit(log()));
        return false;
    }

    QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(m_port); }
    // With a user and password before the host.
    QByteArray url(const QByteArray &user, const QByteArray &password) const {
        return "http://" + user + ':' + password + "@127.0.0.1:" + QByteArray::number(m_port);
    }
    QByteArray log() {
        m_log += m_process.readAll();
        return m_log;
    }

private:
    static int freePort() {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        int port = 0;
        if (::bind(s, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        ::close(s);
        return port;
    }
    static bool accepts(int port) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(quint16(port));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(s);
        return ok;
    }

    QByteArray m_extra;
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_log;
    int m_port = 0;
};
