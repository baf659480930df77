#pragma once

#include <chrono>

#include <QApplication>

class MainWindow;

// Shows an exception that reaches the event loop in an error box and keeps running.
class PelixApplication : public QApplication {
public:
    PelixApplication(int &argc, char **argv);
    ~PelixApplication() override;
    bool notify(QObject *receiver, QEvent *event) override;

    // An error box for the active window (or the main one), shown by its dialogs without waiting.
    static void showErrorLater(const QString &message);

    // A stop signal (SIGTERM or SIGHUP as the user logs out, SIGINT, SIGQUIT; see StopSignals,
    // installed beforehand) stops `window`'s download without asking, as 停止 does, and once it
    // has ended the event loop quits with 128 + the signal's number. A run that has not ended
    // within `bound` is left to the pool, which sees it to its end as the program ends.
    static void quitOnStopSignals(MainWindow &window,
                                  std::chrono::milliseconds bound = std::chrono::milliseconds(1000));
};
