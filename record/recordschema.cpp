#include "record/recordschema.h"

namespace {

const std::vector<SchemaStep> kSchemaSteps = {
    {1,
     {
         "CREATE TABLE IF NOT EXISTS runs("
         " id INTEGER PRIMARY KEY,"
         " folder TEXT NOT NULL UNIQUE,"
         " working_directory TEXT NOT NULL,"
         " started TEXT NOT NULL,"
         " finished TEXT,"
         " state TEXT NOT NULL)",
         "CREATE TABLE IF NOT EXISTS galleries("
         " run INTEGER NOT NULL,"
         " seq INTEGER NOT NULL,"
         " title TEXT NOT NULL,"
         " folder TEXT NOT NULL,"
         " pictures INTEGER NOT NULL,"
         " PRIMARY KEY(run, seq)) WITHOUT ROWID",
         "CREATE INDEX IF NOT EXISTS galleries_by_title ON galleries(title, run)",
         "CREATE TABLE IF NOT EXISTS pictures("
         " run INTEGER NOT NULL,"
         " gallery INTEGER NOT NULL,"
         " position INTEGER NOT NULL,"
         " url TEXT NOT NULL," // as fetched; empty when unusable
         " source_url TEXT,"   // as the catalogue has it
         " file TEXT NOT NULL,"
         " state TEXT NOT NULL," // pending, saved, failed
         " reason TEXT,"
         " bytes INTEGER,"
         " PRIMARY KEY(run, gallery, position)) WITHOUT ROWID",
         "CREATE INDEX IF NOT EXISTS saved_by_url ON pictures(url) WHERE state = 'saved'",
     }},
    // The gallery's number in the listing the run started from, so a retry speaks of it by the
    // same number; NULL in runs recorded before.
    {2, {"ALTER TABLE galleries ADD COLUMN number INTEGER"}},
    // Each saved picture's SHA-256 (NULL in runs recorded before, and for what is not saved),
    // whether it was placed from an earlier run's file, and whether it is suspected to be a
    // host's stand-in; and the process running a run, which tells a run going on from one whose
    // program died.
    {3,
     {
         "ALTER TABLE pictures ADD COLUMN sha256 TEXT",
         "ALTER TABLE pictures ADD COLUMN reused INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE pictures ADD COLUMN placeholder INTEGER NOT NULL DEFAULT 0",
         "ALTER TABLE runs ADD COLUMN owner TEXT",
     }},
};

} // namespace

const std::vector<SchemaStep> &schemaSteps() {
    return kSchemaSteps;
}
