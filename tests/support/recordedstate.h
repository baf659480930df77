#pragma once

#include <QDir>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include "record/runrecord.h"

// How the record of runs left the run in `folder`: its state, and whether it has an end time
// ("incomplete at an end", "running without an end"); empty when the record has no such run.
inline QString recordedState(const QString &folder) {
    const QString connection = QStringLiteral("recorded-state");
    QString state;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(RunRecord::defaultFile());
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT state, finished IS NOT NULL FROM runs WHERE folder = ?"));
            q.addBindValue(QDir(folder).canonicalPath());
            if (q.exec() && q.next())
                state = q.value(0).toString() + (q.value(1).toBool() ? QStringLiteral(" at an end")
                                                                     : QStringLiteral(" without an end"));
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return state;
}
