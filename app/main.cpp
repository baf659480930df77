#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/mainwindow.h"
#include "app/pelixapplication.h"
#include "app/translations.h"
#include "buildconfig.h"
#include "catalogue/catalogue.h"
#include "platform/descriptorlimit.h"
#include "platform/stopsignals.h"
#include "platform/workerpool.h"
#include "thumbnails/fitteddecode.h"

static bool hasDisplay() {
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
           qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

int main(int argc, char **argv) {
    // First of all: a stop signal (logging out, say) at any moment stops a download cleanly.
    if (!StopSignals::install())
        std::fprintf(stderr, "pelix: %s\n", std::strerror(errno));
    // A run writes into many folders and files at once; the limit a session gives by default is
    // not what a download of a large catalogue needs.
    DescriptorLimit::raiseToHard();
    if (!hasDisplay()) {
        std::fprintf(stderr,
                     "pelix: 没有可用的图形显示（DISPLAY 未设置）。\n"
                     "pelix: no graphical display found (DISPLAY is not set).\n"
                     "Start it from a desktop session, or headless with:  xvfb-run -a %s\n",
                     argv[0]);
        return 1;
    }
    PelixApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelix"));
    QApplication::setApplicationVersion(QString::fromLatin1(BuildConfig::version));
    // On Wayland the desktop finds the window's icon and name through its .desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("pelix"));
    quietDecoderMessages();

    installChineseTranslations();

    // Waiting for the workers, which may still be reading the catalogue (each job holds it) or
    // removing a stopped download's partial files, is the last thing the program does.
    WorkerPool pool;
    const auto catalogue = std::make_shared<const Catalogue>(Catalogue::defaultPlaces());
    MainWindow window(pool, catalogue);
    PelixApplication::quitOnStopSignals(window);
    window.show();
    return QApplication::exec();
}
