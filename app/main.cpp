#include <cstdio>
#include <cstdlib>

#include "app/pelixapplication.h"
#include "app/tfrmpelix.h"
#include "app/translations.h"
#include "buildconfig.h"
#include "catalogue/gallerydatabase.h"

static bool hasDisplay() {
    return qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ||
           qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

int main(int argc, char **argv) {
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

    installChineseTranslations();

    GalleryDatabase database(GalleryDatabase::defaultFilePath());
    Tfrmpelix frmpelix(database);
    frmpelix.show();
    return QApplication::exec();
}
