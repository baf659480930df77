#include "app/notice.h"

#include <QMessageBox>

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
