/*
 * Passes notices to the dialogs of the parent's window, and turns a folder that could not be
 * opened into such a notice naming its path.
 */
#include "app/notice.h"

#include "app/desktopopener.h"
#include "app/dialogs.h"

void showNoticeLater(QWidget *parent, const QString &caption, const QString &text,
                     std::function<void()> dismissed) {
    Dialogs::of(parent).notice(caption, text, std::move(dismissed));
}

void openFolderOrSay(QWidget *parent, const QString &folder) {
    if (!DesktopOpener::openFolder(folder))
        showNoticeLater(parent, noticeCaption,
                        QStringLiteral("无法打开文件浏览器，文件夹位于：%1").arg(folder));
}
