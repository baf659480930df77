#include "app/pelixapplication.h"

#include <exception>

#include <QMessageBox>

#include "buildconfig.h"
#include "platform/jettable.h"

PelixApplication::PelixApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool PelixApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const JetError &e) {
        showError(e.message());
    } catch (const std::exception &e) {
        showError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showError(QStringLiteral("发生未知错误"));
    }
    return false;
}

void PelixApplication::showError(const QString &message)
{
    QMessageBox::critical(activeWindow(), QString::fromUtf8(BuildConfig::productTitle), message);
}
