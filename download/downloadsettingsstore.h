#pragma once

#include "download/downloadtypes.h"

// The download settings a user may change, read from the "[download]" group of
// ~/.config/pelix/pelix.conf; anything missing or out of range keeps its default.
DownloadSettings loadDownloadSettings();
