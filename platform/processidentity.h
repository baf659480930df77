#pragma once

#include <QString>

// A process named so that it cannot be mistaken for another later: the machine's boot, its
// process id and the moment it started, as /proc has them. A process id alone comes back for a
// new process once the old one is gone.
namespace ProcessIdentity {
// This process.
QString current();
// Whether the process `identity` names is running now; a zombie is not. False for an empty or
// malformed identity, or one from before the machine last started.
bool isRunning(const QString &identity);
} // namespace ProcessIdentity
