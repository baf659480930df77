/*
 * Loads a tab-separated fixture listing into memory, so that tests can compare it with what they
 * read elsewhere. load() sorts the lines into table name, column names and rows, and column()
 * turns a name into the index of a cell in a row.
 */
#pragma once

#include <optional>
#include <vector>

#include <QFile>
#include <QString>
#include <QStringList>

// The rows of a fixture's .tsv listing, in the file's physical row order. "\N" is NULL.
struct FixtureTable {
    QString table;
    QStringList columns;
    std::vector<std::vector<std::optional<QString>>> rows;

    // Ignores case and answers -1 for an unknown name, so check the result before indexing a row.
    int column(const QString &name) const {
        for (int i = 0; i < columns.size(); ++i)
            if (columns[i].compare(name, Qt::CaseInsensitive) == 0)
                return i;
        return -1;
    }

    static FixtureTable load(const QString &path) {
        FixtureTable t;
        QFile f(path);
        // A file that cannot be opened gives an empty table, not an error.
        if (!f.open(QIODevice::ReadOnly))
            return t;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            if (line.startsWith(QLatin1String("##")) || line.isEmpty())
                continue;
            if (line.startsWith(QLatin1String("#table\t"))) {
                t.table = line.section(QLatin1Char('\t'), 1);
                continue;
            }
            if (line.startsWith(QLatin1String("#columns\t"))) {
                // Only the part before the first colon is kept: "Id:int" becomes "Id".
                for (const QString &c : line.split(QLatin1Char('\t')).mid(1))
                    t.columns << c.section(QLatin1Char(':'), 0, 0);
                continue;
            }
            std::vector<std::optional<QString>> row;
            for (QString cell : line.split(QLatin1Char('\t'))) {
                // Tested before unescaping, which keeps NULL apart from an empty cell.
                if (cell == QLatin1String("\\N")) {
                    row.emplace_back(std::nullopt);
                    continue;
                }
                // Undone only after the split, so an escaped tab stays inside its cell.
                cell.replace(QLatin1String("\\t"), QLatin1String("\t"));
                row.emplace_back(cell);
            }
            t.rows.push_back(std::move(row));
        }
        return t;
    }
};
