#include "settings/inidocument.h"

#include <algorithm>
#include <optional>

namespace {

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
    text.replace(u'\\', QLatin1String("\\\\")).replace(u'"', QLatin1String("\\\""));
    return u'"' + text + u'"';
}

} // namespace

IniDocument::IniDocument(const QByteArray &utf8) {
    QString text = QString::fromUtf8(utf8);
    m_finalNewline = text.isEmpty() || text.endsWith(u'\n');
    if (text.endsWith(u'\n'))
        text.chop(1);
    if (text.isEmpty())
        return;
    QString group;
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        m_lines.push_back(parse(line, group));
        group = m_lines.back().group;
    }
}

IniDocument::Line IniDocument::parse(const QString &text, const QString &group) {
    Line line;
    line.text = text;
    line.group = group;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u';') || trimmed.startsWith(u'#'))
        return line;
    if (trimmed.startsWith(u'[') && trimmed.endsWith(u']')) {
        line.kind = Line::Kind::Group;
        line.group = trimmed.mid(1, trimmed.size() - 2).trimmed();
        return line;
    }
    const qsizetype equals = trimmed.indexOf(u'=');
    if (equals <= 0)
        return line;
    line.kind = Line::Kind::Value;
    line.key = trimmed.left(equals).trimmed();
    line.value = unquoted(trimmed.mid(equals + 1).trimmed());
    return line;
}

QString IniDocument::valueLine(const QString &key, const QString &value) {
    QString flat = value;
    flat.replace(u'\n', u' ').replace(u'\r', u' '); // one line per value, always
    return key + u'=' + quotedIfNeeded(flat);
}

std::vector<IniDocument::Entry> IniDocument::entries() const {
    std::vector<Entry> all;
    for (const Line &line : m_lines)
        if (line.kind == Line::Kind::Value)
            all.push_back({line.group, line.key, line.value});
    return all;
}

QStringList IniDocument::groups() const {
    QStringList names;
    for (const Line &line : m_lines)
        if (line.kind == Line::Kind::Group && !names.contains(line.group))
            names << line.group;
    return names;
}

QList<std::pair<QString, QString>> IniDocument::values(const QString &group) const {
    QList<std::pair<QString, QString>> found;
    for (const Line &line : m_lines)
        if (line.kind == Line::Kind::Value && line.group == group)
            found.append({line.key, line.value});
    return found;
}

void IniDocument::setValues(const QString &group, const QString &key, const QStringList &values) {
    std::vector<size_t> own;
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].kind == Line::Kind::Value && m_lines[i].group == group && m_lines[i].key == key)
            own.push_back(i);
    // Where values beyond the key's present lines go.
    size_t insertAt = m_lines.size();
    if (!own.empty()) {
        insertAt = own.back() + 1;
    } else {
        std::optional<size_t> last;
        for (size_t i = 0; i < m_lines.size(); ++i) {
            const Line &line = m_lines[i];
            if (line.group == group && (line.kind == Line::Kind::Value || line.kind == Line::Kind::Group))
                last = i;
        }
        if (last) {
            insertAt = *last + 1;
        } else if (!values.isEmpty() && !group.isEmpty()) {
            addGroup(group);
            insertAt = m_lines.size();
        } else if (!values.isEmpty()) {
            insertAt = 0; // keys without a group come before the first group
        }
    }
    std::vector<Line> added;
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (size_t(i) < own.size()) {
            Line &line = m_lines[own[size_t(i)]];
            if (line.value != values[i])
                line = parse(valueLine(key, values[i]), group);
        } else {
            added.push_back(parse(valueLine(key, values[i]), group));
        }
    }
    m_lines.insert(m_lines.begin() + std::ptrdiff_t(insertAt), added.begin(), added.end());
    for (size_t k = own.size(); k > size_t(values.size()); --k)
        m_lines.erase(m_lines.begin() + std::ptrdiff_t(own[k - 1]));
}

void IniDocument::addGroup(const QString &group) {
    if (groups().contains(group) || group.isEmpty())
        return;
    if (!m_lines.empty() && !m_lines.back().text.trimmed().isEmpty())
        m_lines.push_back(parse(QString(), m_lines.back().group));
    m_lines.push_back(parse(u'[' + group + u']', group));
}

void IniDocument::removeGroup(const QString &group) {
    std::erase_if(m_lines, [&](const Line &line) { return line.group == group && !group.isEmpty(); });
}

void IniDocument::renameGroup(const QString &from, const QString &to) {
    for (Line &line : m_lines) {
        if (line.group != from)
            continue;
        line.group = to;
        if (line.kind == Line::Kind::Group)
            line.text = u'[' + to + u']';
    }
}

QByteArray IniDocument::text() const {
    QString text;
    for (const Line &line : m_lines)
        text += line.text + u'\n';
    if (!m_finalNewline && !text.isEmpty())
        text.chop(1);
    return text.toUtf8();
}
