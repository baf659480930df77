#include "app/pelixapplication.h"

#include <exception>
#include <memory>
#include <utility>

#include <QMainWindow>
#include <QProxyStyle>
#include <QTimer>

#include "app/dialogs.h"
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
        showErrorLater(e.message());
    } catch (const std::exception &e) {
        showErrorLater(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showErrorLater(QStringLiteral("发生未知错误"));
    }
    return false;
}

void PelixApplication::showErrorLater(const QString &message) {
    QWidget *window = activeWindow();
    // Over a box already showing, the error waits its turn with the box's own window.
    while (window && window->windowType() == Qt::Dialog && window->parentWidget())
        window = window->parentWidget()->window();
    for (QWidget *w : topLevelWidgets())
        if (!window && qobject_cast<QMainWindow *>(w))
            window = w;
    if (window)
        Dialogs::of(window).error(message);
    else
        qWarning("pelix: %s", qPrintable(message));
}

void PelixApplication::quitOnStopSignals(MainWindow &window, std::chrono::milliseconds bound) {
    auto *stops = new StopSignals(&window);
    auto stopping = std::make_shared<bool>(false);
    QObject::connect(stops, &StopSignals::received, &window, [&window, bound, stopping](int signal) {
        if (*stopping) // the first signal decides; the run is already on its way out
            return;
        *stopping = true;
        const int exitCode = 128 + signal;
        // Whichever comes first, the run's end or the bound, leaves the event loop; the other must
        // not leave a loop started after it.
        auto quit = [exitCode, done = std::make_shared<bool>(false)] {
            if (!std::exchange(*done, true))
                QApplication::exit(exitCode);
        };
        if (!window.isDownloading()) {
            quit();
            return;
        }
        QObject::connect(&window, &MainWindow::downloadEnded, &window, quit);
        QTimer::singleShot(bound, &window, quit);
        window.onDownloadOrStop();
    });
}
