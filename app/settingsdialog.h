#pragma once

#include <QDialog>
#include <QHash>
#include <QPointer>

#include "settings/settingsform.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QTabWidget;
class QWidget;

// 设置: every "[download]" setting and the rules for single hosts, as the settings file has them.
// Each value shows its limits and default; 确定 checks every value with the reader's own checks,
// says what is wrong and where, and writes nothing until all are right. Then only the values
// shown here change in the file: its comments and the keys Pelix does not know stay. Downloads
// read the file when they start, so the next one goes by what was saved.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    explicit SettingsDialog(QWidget *parent = nullptr, QString file = QString()); // empty: the user's
    ~SettingsDialog() override;

    QString file() const { return m_file; }

public slots:
    void accept() override;

private:
    QWidget *headerBand();
    void buildTabs();
    void buildProblemLine(const QString &readError);
    class QDialogButtonBox *dialogButtons();
    QWidget *input(const QString &key, bool host);
    QWidget *withBrowseButton(QLineEdit *edit, const QString &key, bool host);
    void browseFor(QLineEdit *edit);
    QWidget *downloadPage();
    QWidget *requestPage();
    QWidget *networkPage();
    QWidget *hostsPage();
    // A labelled field for `key`, its limits and default beside it.
    QWidget *field(const QString &key, const QString &label, const QString &hint, class QFormLayout *form,
                   QHash<QString, QWidget *> &fields);
    void showForm();
    void takeForm();
    void showHost(int row);
    void takeHost(int row);
    void addHost();
    void removeHost();
    // The problem told by the field's label, and for a host rule's field by the rule's name too.
    QString problemText(const FormProblem &problem) const;
    void showProblem(const FormProblem &problem, const QString &text);
    void mark(QWidget *field);
    void unmark();

    QString m_file;
    SettingsForm m_form;
    QTabWidget *m_tabs = nullptr;
    QHash<QString, QWidget *> m_fields;     // "[download]" by key
    QHash<QString, QWidget *> m_hostFields; // the current host rule's, by key ("name" for its name)
    QListWidget *m_hostList = nullptr;
    QWidget *m_hostEditor = nullptr;
    QLabel *m_problem = nullptr;
    int m_shownHost = -1;
    QHash<QWidget *, QString> m_captions; // each field's label, without its access key
    QPointer<QWidget> m_marked;
};
