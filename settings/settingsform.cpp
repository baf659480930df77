/*
 * Carries settings between an IniDocument and a form that holds values as text, wrong ones
 * included. settingsFormFrom() fills the form, formProblems() lists what is wrong in it, and
 * saveSettingsForm() merges it into the file. The writing functions check no values, so
 * formProblems() has to be asked first. A host rule remembers the heading it was read under, which
 * lets writing tell a renamed rule from a new or deleted one. Keys the form does not know stay in
 * the file as long as their group does.
 */
#include "settings/settingsform.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include "settings/downloadsettingsstore.h"
#include "settings/inidocument.h"
#include "settings/settingchecks.h"

using namespace SettingChecks;

namespace {

const QString downloadGroup = QStringLiteral("download");

void readGroup(const IniDocument &file, const QString &group, const QStringList &keys,
               QMap<QString, QString> &values, QStringList &headers) {
    // For a key written twice the last value wins, while headers all add up. With retries=2 and
    // retries=5 the form holds 5, and writing it back leaves one line, retries=5.
    for (const auto &[key, value] : file.values(group)) {
        if (key == headerKey)
            headers << value;
        else if (keys.contains(key))
            values.insert(key, value);
    }
}

void writeGroup(IniDocument &file, const QString &group, const QStringList &keys,
                const QMap<QString, QString> &values, const QStringList &headers) {
    for (const QString &key : keys) {
        QStringList lines = key == headerKey ? headers : QStringList{values.value(key)};
        for (QString &line : lines)
            line = line.trimmed();
        // An empty or missing value leaves no lines, and setValues() then takes the key out of the
        // group.
        lines.removeAll(QString());
        file.setValues(group, key, lines);
    }
}

QList<FormProblem> groupProblems(int host, const QString &prefix, const QStringList &keys,
                                 const QMap<QString, QString> &values, const QStringList &headers) {
    QList<FormProblem> problems;
    auto check = [&](const QString &key, const QString &value) {
        if (const std::optional<QString> wrong = problemWith(key, value))
            problems.append({host, key,
                             QStringLiteral("%1%2=%3 无效（%4）")
                                 .arg(prefix, key, withoutPasswords(value.trimmed()), *wrong),
                             withoutPasswords(value.trimmed()), *wrong});
    };
    for (const QString &key : keys) {
        if (key != headerKey)
            check(key, values.value(key));
        else
            for (const QString &line : headers)
                check(key, line);
    }
    return problems;
}

} // namespace

SettingsForm settingsFormFrom(const IniDocument &file) {
    SettingsForm form;
    readGroup(file, downloadGroup, downloadKeys(), form.values, form.headers);
    for (const QString &group : file.groups()) {
        if (!group.startsWith(hostGroupPrefix))
            continue;
        SettingsForm::Host host;
        host.group = group;
        host.name = group.mid(hostGroupPrefix.size());
        readGroup(file, group, hostKeys(), host.values, host.headers);
        form.hosts << host;
    }
    return form;
}

QList<FormProblem> formProblems(const SettingsForm &form) {
    // Host -1 stands for the download group; from 0 on it is an index into form.hosts. An empty
    // key marks a problem with the host's name itself.
    QList<FormProblem> problems = groupProblems(-1, QString(), downloadKeys(), form.values, form.headers);
    QSet<QString> patterns;
    for (int i = 0; i < form.hosts.size(); ++i) {
        const SettingsForm::Host &host = form.hosts[i];
        const QString prefix = QStringLiteral("[%1%2] ").arg(hostGroupPrefix, host.name.trimmed());
        // Duplicates are found by pattern, not by the text typed. The first rule stands and later
        // ones are reported; the values of a rule with a bad name are still checked.
        const std::optional<QString> pattern = hostPattern(host.name);
        if (!pattern)
            problems.append({i, QString(), QStringLiteral("%1无效（%2）").arg(prefix, hostPatternRequirement),
                             host.name.trimmed(), hostPatternRequirement});
        else if (patterns.contains(*pattern))
            problems.append({i, QString(), QStringLiteral("%1与前面的主机规则重复").arg(prefix),
                             host.name.trimmed(), QStringLiteral("与前面的主机规则重复"), true});
        else
            patterns.insert(*pattern);
        problems += groupProblems(i, prefix, hostKeys(), host.values, host.headers);
    }
    return problems;
}

void writeSettingsForm(IniDocument &file, const SettingsForm &form) {
    writeGroup(file, downloadGroup, downloadKeys(), form.values, form.headers);
    // Holds headings as they were read, so a rule whose name changed is not taken for a deleted
    // one.
    QSet<QString> kept;
    for (const SettingsForm::Host &host : form.hosts)
        kept.insert(host.group);
    for (const QString &group : file.groups())
        if (group.startsWith(hostGroupPrefix) && !kept.contains(group))
            file.removeGroup(group);
    for (const SettingsForm::Host &host : form.hosts) {
        const QString group = hostGroupPrefix + host.name.trimmed();
        // Renaming keeps the group's comments and unknown keys, which removing and adding would
        // lose. addGroup() does nothing when the heading is there, and gives a rule without values
        // a heading, which setValues() would not.
        if (!host.group.isEmpty() && host.group != group)
            file.renameGroup(host.group, group);
        file.addGroup(group);
        writeGroup(file, group, hostKeys(), host.values, host.headers);
    }
}

Expected<void> saveSettingsForm(const SettingsForm &form, const QString &path) {
    // The file is read anew, so edits made to its other parts since the form was filled survive.
    // One that cannot be read ends the save here and is not overwritten.
    const Expected<QByteArray> before = readSettingsFile(path);
    if (!before)
        return before.error();
    IniDocument file(*before);
    writeSettingsForm(file, form);
    if (!QDir().mkpath(QFileInfo(path).path()))
        return Error{QStringLiteral("无法创建文件夹 %1").arg(QFileInfo(path).path())};
    // QSaveFile replaces the file only in commit(), so a failure before that leaves the old one
    // whole.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(file.text()) < 0 || !out.commit())
        return Error{out.errorString()};
    return {};
}
