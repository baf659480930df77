#pragma once

#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A settings file in INI form, kept line by line, so that changing some values leaves everything
// else as it was: comments, blank lines, and the groups and keys the program does not know.
//
//   [group]        starts a group, up to the next one; a group written twice is one group
//   key=value      the value runs to the end of the line, without the spaces around it; in double
//                  quotes it keeps them, with \" and \\ standing for " and \ inside
//   ; or # first   a comment line
//
// `;` and `#` later in a line are part of the value. A key may be written more than once, each
// line a value of its own (as `header=` is). Keys before any group are in the group "".
class IniDocument {
public:
    IniDocument() = default;
    explicit IniDocument(const QByteArray &utf8);

    struct Entry {
        QString group;
        QString key;
        QString value;
    };
    std::vector<Entry> entries() const; // in the order of the file
    QStringList groups() const;         // each once, in the order they first appear
    // The keys and values of one group, in the order of the file.
    QList<std::pair<QString, QString>> values(const QString &group) const;

    // Makes `values` the values of `key` in `group`: the key's first line keeps its place (and its
    // spelling when the value is the same), lines the key no longer needs go, and further values
    // follow the last one. A key new to the group comes after the group's last key; a group new to
    // the file, at the end. No values: the key goes.
    void setValues(const QString &group, const QString &key, const QStringList &values);
    // A heading at the end for a group the file does not have yet.
    void addGroup(const QString &group);
    // Takes the group out: its heading and every line up to the next group.
    void removeGroup(const QString &group);
    void renameGroup(const QString &from, const QString &to);

    QByteArray text() const;

private:
    struct Line {
        enum class Kind { Other, Group, Value } kind = Kind::Other;
        QString text;
        QString group; // the group the line is in, or names
        QString key;
        QString value;
    };
    static Line parse(const QString &text, const QString &group);
    static QString valueLine(const QString &key, const QString &value);

    std::vector<Line> m_lines;
    bool m_finalNewline = true;
};
