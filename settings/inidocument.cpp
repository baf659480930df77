/*
 * Edits INI text by holding it as a sequence of lines, each with its raw bytes, its line end and
 * what was parsed from it. New lines and rewritten values go through parse() as well, so they are
 * held just like lines read from a file. text() joins bytes and ends again, which gives untouched
 * lines back as they were. Lookup by group uses linesOf(), an index of positions in m_lines built
 * on demand. Code that adds, removes or regroups lines has to clear m_indexed, or later lookups
 * would use stale positions.
 */
#include "settings/inidocument.h"

#include <algorithm>
#include <optional>

namespace {

// Quotes come off only as a pair; a value with a quote at just one end stays as typed.
QString unquoted(const QString &value) {
    if (value.size() < 2 || !value.startsWith(u'"') || !value.endsWith(u'"'))
        return value;
    QString text;
    for (qsizetype i = 1; i < value.size() - 1; ++i) {
        if (value[i] == u'\\' && i + 2 < value.size() && (value[i + 1] == u'"' || value[i + 1] == u'\\'))
            ++i;
        text += value[i];
    }
    return text;
}

// Written so that parse() reads back exactly `value`.
QString quotedIfNeeded(const QString &value) {
    if (value.isEmpty() || (value.trimmed() == value && !value.startsWith(u'"')))
        return value;
    QString text = value;
    // Backslashes are doubled first; the other way round, those just added before the quotes would
    // be doubled too.
    text.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\""));
    return u'"' + text + u'"';
}

} // namespace

// Each line is parsed with the group the line before it ended in, which is how a heading reaches
// the lines below it. The bytes "a=1\r\nb=2" give two lines, the first ending in "\r\n", the
// second in nothing; a final "\n" would add no empty line.
IniDocument::IniDocument(const QByteArray &bytes) {
    QString group;
    for (qsizetype at = 0; at < bytes.size();) {
        qsizetype end = bytes.indexOf('\n', at);
        const bool last = end < 0;
        if (last)
            end = bytes.size();
        QByteArray text = bytes.mid(at, end - at);
        QByteArray ending = last ? QByteArray() : QByteArrayLiteral("\n");
        if (text.endsWith('\r')) {
            text.chop(1);
            ending.prepend('\r');
        }
        Line line = parse(text, group);
        line.ending = ending;
        group = line.group;
        m_lines.push_back(std::move(line));
        at = end + 1;
    }
}

IniDocument::Line IniDocument::parse(const QByteArray &bytes, const QString &group) {
    Line line;
    line.bytes = bytes;
    line.ending = QByteArrayLiteral("\n");
    line.group = group;
    const QByteArray trimmed = bytes.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(';') || trimmed.startsWith('#'))
        return line;
    if (trimmed.startsWith('[') && trimmed.endsWith(']')) {
        line.kind = Line::Kind::Group;
        line.group = QString::fromUtf8(trimmed.mid(1, trimmed.size() - 2)).trimmed();
        return line;
    }
    // The first '=' splits the line, so header=X: a=b has the value "X: a=b". With no '=', or
    // nothing before it, the line stays Kind::Other: written back, but passed over by entries()
    // and values().
    const qsizetype equals = trimmed.indexOf('=');
    if (equals <= 0)
        return line;
    line.kind = Line::Kind::Value;
    line.key = QString::fromUtf8(trimmed.left(equals)).trimmed();
    line.value = unquoted(QString::fromUtf8(trimmed.mid(equals + 1)).trimmed());
    return line;
}

QByteArray IniDocument::valueLine(const QString &key, const QString &value) {
    QString flat = value;
    flat.replace(u'\n', u' ').replace(u'\r', u' '); // one line per value, always
    return (key + u'=' + quotedIfNeeded(flat)).toUtf8();
}

// The reference returned points into the index and is good only until the next rebuild, so finish
// with it before changing lines and looking up again.
const std::vector<size_t> &IniDocument::linesOf(const QString &group) const {
    if (!m_indexed) {
        m_groupLines.clear();
        m_groupOrder.clear();
        for (size_t i = 0; i < m_lines.size(); ++i) {
            const Line &line = m_lines[i];
            std::vector<size_t> &lines = m_groupLines[line.group];
            // A group enters the order at its first heading, so one written twice is listed once,
            // and keys above any heading add nothing.
            if (line.kind == Line::Kind::Group && std::none_of(lines.begin(), lines.end(), [&](size_t k) {
                    return m_lines[k].kind == Line::Kind::Group;
                }))
                m_groupOrder << line.group;
            lines.push_back(i);
        }
        m_indexed = true;
    }
    static const std::vector<size_t> none;
    const auto found = m_groupLines.constFind(group);
    return found == m_groupLines.constEnd() ? none : *found;
}

std::vector<IniDocument::Entry> IniDocument::entries() const {
    std::vector<Entry> all;
    for (const Line &line : m_lines)
        if (line.kind == Line::Kind::Value)
            all.push_back({line.group, line.key, line.value});
    return all;
}

QStringList IniDocument::groups() const {
    // Called only to bring m_groupOrder up to date.
    linesOf(QString());
    return m_groupOrder;
}

QList<std::pair<QString, QString>> IniDocument::values(const QString &group) const {
    QList<std::pair<QString, QString>> found;
    for (size_t i : linesOf(group))
        if (m_lines[i].kind == Line::Kind::Value)
            found.append({m_lines[i].key, m_lines[i].value});
    return found;
}

// New lines end as the line before them does ("\r\n" among lines that end so); at the end of a
// file without a final line end, the last of them takes its place as the line without one.
void IniDocument::insert(size_t at, std::vector<Line> lines) {
    if (lines.empty())
        return;
    if (at > 0 && m_lines[at - 1].ending == "\r\n")
        for (Line &line : lines)
            line.ending = m_lines[at - 1].ending;
    if (at == m_lines.size() && at > 0 && m_lines.back().ending.isEmpty()) {
        m_lines.back().ending = QByteArrayLiteral("\n");
        lines.back().ending.clear();
    }
    m_lines.insert(m_lines.begin() + std::ptrdiff_t(at), std::make_move_iterator(lines.begin()),
                   std::make_move_iterator(lines.end()));
    m_indexed = false;
}

void IniDocument::setValues(const QString &group, const QString &key, const QStringList &values) {
    std::vector<size_t> own;
    std::optional<size_t> last; // the group's last heading or value
    for (size_t i : linesOf(group)) {
        const Line &line = m_lines[i];
        if (line.kind == Line::Kind::Value && line.key == key)
            own.push_back(i);
        // Comments and blank lines do not count, so a new key goes above those that trail the
        // group.
        if (line.kind != Line::Kind::Other)
            last = i;
    }
    // Where values beyond the key's present lines go.
    size_t insertAt = m_lines.size();
    if (!own.empty()) {
        insertAt = own.back() + 1;
    } else if (last) {
        insertAt = *last + 1;
    } else if (!values.isEmpty() && !group.isEmpty()) {
        addGroup(group);
        insertAt = m_lines.size();
    } else if (!values.isEmpty()) {
        insertAt = 0; // keys without a group come before the first group
    }
    std::vector<Line> added;
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (size_t(i) < own.size()) {
            Line &line = m_lines[own[size_t(i)]];
            if (line.value != values[i]) {
                const QByteArray ending = line.ending;
                // Position and group stay the same, so the index still holds; the old line end is
                // put back because parse() always sets "\n".
                line = parse(valueLine(key, values[i]), group);
                line.ending = ending;
            }
        } else {
            added.push_back(parse(valueLine(key, values[i]), group));
        }
    }
    // Surplus lines go from the back, so the places left in `own` stay right: with own {2, 5, 7}
    // and one value, 7 goes, then 5. `added` is empty then, so the outdated insertAt does no harm.
    for (size_t k = own.size(); k > size_t(values.size()); --k) {
        // A line that goes takes nothing with it: a file without a final line end keeps none.
        if (own[k - 1] + 1 == m_lines.size() && own[k - 1] > 0)
            m_lines[own[k - 1] - 1].ending = m_lines[own[k - 1]].ending;
        m_lines.erase(m_lines.begin() + std::ptrdiff_t(own[k - 1]));
        m_indexed = false;
    }
    insert(insertAt, std::move(added));
}

void IniDocument::addGroup(const QString &group) {
    if (group.isEmpty() || groups().contains(group))
        return;
    std::vector<Line> lines;
    // The blank line before the heading belongs to the group above, and is removed with that one.
    // After a last line "a=1" without an end the text becomes "a=1\n\n[x]", again without one.
    if (!m_lines.empty() && !m_lines.back().bytes.trimmed().isEmpty())
        lines.push_back(parse(QByteArray(), m_lines.back().group));
    lines.push_back(parse((u'[' + group + u']').toUtf8(), group));
    insert(m_lines.size(), std::move(lines));
}

void IniDocument::removeGroup(const QString &group) {
    // Lines above the first heading have the empty group name, and are not to be taken out here.
    if (group.isEmpty())
        return;
    std::erase_if(m_lines, [&](const Line &line) { return line.group == group; });
    m_indexed = false;
}

void IniDocument::renameGroup(const QString &from, const QString &to) {
    for (Line &line : m_lines) {
        if (line.group != from)
            continue;
        line.group = to;
        // Only headings carry the name in their bytes; the other lines keep theirs and just change
        // group.
        if (line.kind == Line::Kind::Group)
            line.bytes = (u'[' + to + u']').toUtf8();
    }
    m_indexed = false;
}

QByteArray IniDocument::text() const {
    QByteArray text;
    for (const Line &line : m_lines)
        text += line.bytes + line.ending;
    return text;
}
