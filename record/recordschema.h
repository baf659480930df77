#pragma once

#include <vector>

// The record's tables, as steps: each brings a record from the version before it to its own
// (SQLite's user_version). A record is brought forward in place, and one from a newer program is
// left alone.
struct SchemaStep {
    int version;
    std::vector<const char *> statements;
};
const std::vector<SchemaStep> &schemaSteps();
inline constexpr int kSchemaVersion = 3;
