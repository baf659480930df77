#pragma once

#include <QApplication>

// Shows an exception that reaches the event loop in an error box and keeps running.
class PelixApplication : public QApplication {
public:
    PelixApplication(int &argc, char **argv);
    ~PelixApplication() override;
    bool notify(QObject *receiver, QEvent *event) override;

    // An error box for the active window (or the main one), shown by its dialogs without waiting.
    static void showErrorLater(const QString &message);
};
