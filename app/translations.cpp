/*
 * Loads Qt's own base texts in Chinese and installs them on the application object, which must
 * exist first because it becomes the translator's parent.
 */
#include "app/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool installChineseTranslations() {
    auto *qtbase = new QTranslator(QCoreApplication::instance());
    if (!qtbase->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                      QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete qtbase;
        return false;
    }
    return QCoreApplication::installTranslator(qtbase);
}
