#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "platform/error.h"

class IniDocument;

// The settings file's values as the 设置 dialog shows and edits them: text as written, checked
// when saved with the same checks the reader uses.
struct SettingsForm {
    QMap<QString, QString> values; // "[download]": key -> value; empty or missing keeps the default
    QStringList headers;           // its header= lines
    struct Host {
        QString group; // "host:NAME" as the file had it; empty for a rule new in the dialog
        QString name;  // NAME: a host, or *.domain
        QMap<QString, QString> values;
        QStringList headers;

        friend bool operator==(const Host &, const Host &) = default;
    };
    QList<Host> hosts;

    friend bool operator==(const SettingsForm &, const SettingsForm &) = default;
};

SettingsForm settingsFormFrom(const IniDocument &file);

// A value the reader would not take, or a host rule without a usable name.
struct FormProblem {
    int host = -1; // the rule's place in `hosts`, or -1 for "[download]"
    QString key;   // empty when it is the rule's name that is wrong
    QString text; // as the file would be told of it: "maxTransfers=0 无效（应为 1 到 64 之间的整数）"
    QString value;          // the value, trimmed: "0"
    QString reason;         // what it should be ("应为 1 到 64 之间的整数"), or why it cannot be
    bool duplicate = false; // a rule's name given to an earlier rule
};
QList<FormProblem> formProblems(const SettingsForm &form);

// Puts the form's values in place of those of the keys it shows; a host rule no longer in the
// form takes its group with it. Every other line stays as it was.
void writeSettingsForm(IniDocument &file, const SettingsForm &form);
// Reads `path` again (another program may have changed it since), writes the form into it and
// replaces it in one step; or why it cannot.
Expected<void> saveSettingsForm(const SettingsForm &form, const QString &path);
