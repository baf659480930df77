#pragma once

#include <QApplication>

// Shows an exception that reaches the event loop in an error box and keeps running.
class PelixApplication : public QApplication {
public:
    PelixApplication(int &argc, char **argv);
    ~PelixApplication() override;
    bool notify(QObject *receiver, QEvent *event) override;

    // An error box, modal, that returns when dismissed.
    static void showError(const QString &message);
    // The same box without waiting: for work that reports while other reports are due.
    static void showErrorLater(const QString &message);
};
