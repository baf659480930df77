#pragma once

// The process's limit on open descriptors (RLIMIT_NOFILE).
namespace DescriptorLimit {
// Raises the soft limit to the hard one, as servers do at start: a desktop session's soft limit
// (often 1,024) is a default, not a choice. Answers the soft limit in force afterwards.
long raiseToHard();
// The soft limit in force.
long current();
// Whether a failure with this errno means that descriptors ran out (of the process or the system):
// a passing condition, not a fault of what was being opened.
bool ranOut(int errorNumber);
} // namespace DescriptorLimit
