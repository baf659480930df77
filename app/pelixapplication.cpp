#include "app/pelixapplication.h"

#include <exception>
#include <memory>

#include <QMessageBox>
#include <QProxyStyle>
#include <QTimer>

#include "app/mainwindow.h"
#include "buildconfig.h"
#include "platform/jettable.h"
#include "platform/mailbox.h"
#include "platform/stopsignals.h"

namespace {
// Message box buttons carry text only, as on the platform the window was designed for.
class PelixStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override {
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};
} // namespace

PelixApplication::PelixApplication(int &argc, char **argv) : QApplication(argc, argv) {
    setStyle(new PelixStyle);
    // A worker's report that fails is shown like any other error; the reports after it still run.
    Mailbox::setErrorHandler([](const QString &what) { showErrorLater(what); });
}

PelixApplication::~PelixApplication() {
    Mailbox::setErrorHandler({});
}

bool PelixApplication::notify(QObject *receiver, QEvent *event) {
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

void PelixApplication::showError(const QString &message) {
    QMessageBox::critical(activeWindow(), QString::fromUtf8(BuildConfig::productTitle), message);
}

void PelixApplication::showErrorLater(const QString &message) {
    auto *box = new QMessageBox(QMessageBox::Critical, QString::fromUtf8(BuildConfig::productTitle), message,
                                QMessageBox::Ok, activeWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void PelixApplication::quitOnStopSignals(MainWindow &window, std::chrono::milliseconds bound) {
    auto *stops = new StopSignals(&window);
    auto stopping = std::make_shared<bool>(false);
    QObject::connect(stops, &StopSignals::received, &window, [&window, bound, stopping](int signal) {
        if (*stopping) // the first signal decides; the run is already on its way out
            return;
        *stopping = true;
        const int exitCode = 128 + signal;
        auto quit = [exitCode] { QApplication::exit(exitCode); };
        if (!window.isDownloading()) {
            quit();
            return;
        }
        QObject::connect(&window, &MainWindow::downloadEnded, &window, quit);
        QTimer::singleShot(bound, &window, quit);
        window.onDownloadOrStop();
    });
}
