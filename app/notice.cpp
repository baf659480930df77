#include "app/notice.h"

#include <QMessageBox>

#include "app/desktopopener.h"

static QMessageBox *makeNotice(QWidget *parent, const QString &caption, const QString &text) {
    auto *box = new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("notice"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

void showNotice(QWidget *parent, const QString &caption, const QString &text) {
    makeNotice(parent, caption, text)->exec();
}

void showNoticeLater(QWidget *parent, const QString &caption, const QString &text,
                     std::function<void()> dismissed) {
    QMessageBox *box = makeNotice(parent, caption, text);
    box->setWindowModality(Qt::NonModal);
    if (dismissed)
        QObject::connect(box, &QMessageBox::finished, box, [dismissed] { dismissed(); });
    box->show();
}

void openFolderOrSay(QWidget *parent, const QString &folder) {
    if (!DesktopOpener::openFolder(folder))
        showNoticeLater(parent, noticeCaption,
                        QStringLiteral("无法打开文件浏览器，文件夹位于：%1").arg(folder));
}
