#!/usr/bin/env bash
# The 下载记录 window over a record of 10,000 runs (made once, in the build folder): time to the
# list, and the longest gap of the window's event loop while it opens and while the list is
# scrolled to its end and back with the record read again twice on the way. Runs the real window
# under Xvfb when it is there, offscreen otherwise (see window-bench.sh).
# Usage: bench/history-bench.sh [--runs N] [--record FILE]
exec "$(dirname "$0")/window-bench.sh" history-bench "$@"
