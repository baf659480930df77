#!/usr/bin/env bash
# The gallery preview over 500 pictures of 1920x1080 JPEG on disk (made once, in the build
# folder): time to the first screen of thumbnails and to all of them, the longest gap of the
# window's event loop, resident memory growth; once left alone and once scrolled throughout.
# Runs the real window under Xvfb when it is there (and then also pings it from outside with
# ../shared/tools/xping.c, when that is beside the project), offscreen otherwise.
# Usage: bench/preview-bench.sh [--count N] [--pictures DIR]
exec "$(dirname "$0")/window-bench.sh" preview-bench "$@"
