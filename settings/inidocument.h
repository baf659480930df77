#pragma once

#include <utility>
#include <vector>

#include <QByteArray>
#include <QHash>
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
// The file is kept as the bytes it was read as: what the program does not change is written back
// byte for byte (comments in another encoding than UTF-8, line ends, spacing); keys and values
// are UTF-8. Reading takes time in proportion to the file, however many groups it holds.
class IniDocument {
public:
    IniDocument() = default;
    explicit IniDocument(const QByteArray &bytes);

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
        QByteArray bytes;  // as in the file, without the line's end
        QByteArray ending; // "\n", "\r\n", or nothing for a last line without one
        QString group;     // the group the line is in, or names
        QString key;
        QString value;
    };
    static Line parse(const QByteArray &bytes, const QString &group);
    static QByteArray valueLine(const QString &key, const QString &value);
    // The places of the lines in `group` (its headings included), in file order.
    const std::vector<size_t> &linesOf(const QString &group) const;
    void insert(size_t at, std::vector<Line> lines);

    std::vector<Line> m_lines;
    // Built when first asked for after a change.
    mutable QHash<QString, std::vector<size_t>> m_groupLines;
    mutable QStringList m_groupOrder;
    mutable bool m_indexed = false;
};
