#pragma once

#include <QApplication>

// Shows an exception that reaches the event loop in an error box and keeps running.
class PelixApplication : public QApplication {
public:
    PelixApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;

    static void showError(const QString &message);
};
