/*
 * Serves one fixed body over loopback from a thread of its own. The constructor binds, listens and
 * starts serve(), which handles one connection at a time and closes it after a single answer. The
 * test's thread shares only the last target with it, under m_mutex, and the destructor stops the
 * thread by shutting the listener down.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include <QByteArray>

// A loopback HTTP server that takes request lines of any length, which the picture server's
// library refuses past 8 KiB: it answers every request with `body` and keeps the targets asked
// for.
class LongLineServer {
public:
    explicit LongLineServer(QByteArray body) : m_body(std::move(body)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port was left at 0, so the system picks a free one and getsockname() reads it back.
        // If a step fails, no thread starts and m_port stays 0.
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Started last, once the port and the listener are set.
        m_thread = std::thread([this] { serve(); });
    }
    ~LongLineServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        // There is no thread to join if the constructor gave up early.
        if (m_thread.joinable())
            m_thread.join();
    }

    QByteArray url(const QByteArray &target) const {
        return "http://127.0.0.1:" + QByteArray::number(m_port) + target;
    }
    QByteArray lastTarget() const {
        std::lock_guard lock(m_mutex);
        return m_lastTarget;
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string head;
            char buffer[16384];
            // The head may arrive in several pieces, so it is gathered up to the blank line,
            // whatever its length.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                head.append(buffer, size_t(n));
            }
            // The target lies between the first two spaces: for "GET /a HTTP/1.1" start is 4 and
            // end is 6, giving "/a".
            const size_t start = head.find(' ') + 1, end = head.find(' ', start);
            {
                // Stored before the answer is written, so a client that has its answer finds its
                // own target in lastTarget().
                std::lock_guard lock(m_mutex);
                m_lastTarget = QByteArray::fromStdString(head.substr(start, end - start));
            }
            const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nConnection: close\r\n"
                                      "Content-Length: " +
                                      QByteArray::number(m_body.size()) + "\r\n\r\n" + m_body;
            // One write() may take only part of a large answer, so the next continues from `done`.
            for (qsizetype done = 0; done < answer.size();) {
                const ssize_t n = ::write(client, answer.constData() + done, size_t(answer.size() - done));
                if (n <= 0)
                    break;
                done += n;
            }
            ::close(client);
        }
    }

    const QByteArray m_body;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QByteArray m_lastTarget;
};
