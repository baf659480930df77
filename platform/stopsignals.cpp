#include "platform/stopsignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <QSocketNotifier>

namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A handler may do next to nothing: it writes the signal's number into this pipe, which the
// event loop reads.
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
    const int saved = errno;
    const char number = char(signal);
    // Non-blocking: a flood of signals drops what the pipe cannot hold rather than hang here.
    [[maybe_unused]] auto n = ::write(signalPipe[1], &number, 1);
    errno = saved;
}

} // namespace

bool StopSignals::install() {
    if (signalPipe[0] < 0) {
        if (::pipe2(signalPipe, O_CLOEXEC) != 0)
            return false;
        ::fcntl(signalPipe[1], F_SETFL, ::fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kHandled)
        if (sigaction(signal, &action, nullptr) != 0)
            return false;
    return true;
}

StopSignals::StopSignals(QObject *parent) : QObject(parent) {
    if (signalPipe[0] < 0)
        return;
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char number = 0;
        if (::read(signalPipe[0], &number, 1) == 1)
            emit received(int(number));
    });
}

StopSignals::~StopSignals() = default;
