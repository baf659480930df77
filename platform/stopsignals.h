#pragma once

#include <QObject>

class QSocketNotifier;

// The signals that would otherwise end the program on the spot: SIGINT (Ctrl-C), SIGTERM, SIGHUP
// (the terminal closed, the user logging out) and SIGQUIT (Ctrl-\). Once installed, each one
// arrives as received() on the event loop of the thread that made the StopSignals object, so the
// program stops what it is doing through its usual paths and leaves no half-written file.
class StopSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers for the whole process; false (with errno) when it cannot. First thing
    // in main(), so that no moment is left where a stop signal still ends the program outright.
    // Signals that arrive before a StopSignals object exists are kept for it.
    static bool install();

    // One per program: it takes every signal that arrives.
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

signals:
    void received(int signal);

private:
    QSocketNotifier *m_notifier = nullptr;
};
