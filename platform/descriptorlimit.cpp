/*
 * Reads and raises the soft RLIMIT_NOFILE, and tells which errno values mean that no descriptor
 * was free.
 */
#include "platform/descriptorlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>

namespace {
// RLIM_INFINITY and values too large for a long both become LONG_MAX.
long asLong(rlim_t value) {
    return value == RLIM_INFINITY || value > rlim_t(LONG_MAX) ? LONG_MAX : long(value);
}
} // namespace

long DescriptorLimit::raiseToHard() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return current();
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Read again rather than assumed, since setrlimit may have refused and left the old limit.
    return current();
}

long DescriptorLimit::current() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return asLong(limit.rlim_cur);
}

bool DescriptorLimit::ranOut(int errorNumber) {
    return errorNumber == EMFILE || errorNumber == ENFILE;
}
