// flash --station: flashes every USB printer as it is plugged in, once per plug-in, several at
// once, with a result line per unit and a JSON line per unit in an optional log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "cli/args.h"
#include "connection/manager.h"

namespace cli {

struct StationOptions {
    std::string file;          // the flash file (checked and sized before the station starts)
    std::int64_t size = 0;     // its size
    long long count = 0;       // end once this many units have finished (0: until stopped)
    std::FILE* log = nullptr;  // a JSON line per unit is appended here, when given
    bool terminal = false;     // standard error is a terminal: live bars, not progress lines
    bool once = false;         // a serial number flashed ok is not flashed again in this run
};

// Runs the station until `stop` says so (Ctrl+C) or `count` units have finished. The printers
// in the table when it starts count as plugged in. Result lines go to `out`, progress and notes
// to standard error. Returns kExitOk when every unit received the whole file, kExitFailed when
// one did not (or was stopped before the end), or when notifications of plugged-in printers
// cannot be had. Every slot is released and the workers have ended on return.
int RunStation(CConnectionManager& manager, const StationOptions& options, std::FILE* out,
               const std::function<bool()>& stop);

// The options of flash --station: --count N, --log FILE and --once belong to it; --printer, --all
// and
// --wait do not go with it. False with *error set on a mistake.
bool CheckStationOptions(const ParsedArgs& args, bool waitGiven, long long* count,
                         std::string* error);

// flash FILE --station: opens the log (exit 3 when it cannot be), starts the module with
// `options` and runs the station until Ctrl+C or --count units.
int FlashStation(const ParsedArgs& args, MANAGER_OPTIONS options, long long count,
                 const std::string& file, std::int64_t size);

// The time as ISO 8601 in UTC, to the second: "2026-12-12T18:40:01Z".
std::string IsoTimeUtc(std::int64_t secondsSinceEpoch);

}  // namespace cli
