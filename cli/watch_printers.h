// pellmar-cli list --watch: the printers found, then a line for every printer plugged in or
// removed, until Ctrl+C.
#pragma once

#include <cstdio>
#include <functional>

#include "connection/manager.h"

namespace cli {

// Prints the printer table (rows as list prints them, or with `json` one {"event": "added", ...}
// line each), then one line per printer added or removed, until `stop` says so (asked ten times
// a second). Returns the exit code: 1 when the system's notifications cannot be had.
int WatchPrinters(CConnectionManager& manager, bool json, std::FILE* out,
                  const std::function<bool()>& stop);

// The same on standard output until Ctrl+C.
int RunListWatch(CConnectionManager& manager, bool json);

}  // namespace cli
