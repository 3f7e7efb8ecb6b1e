// flash --wait[=SECONDS]: waiting for a matching printer to be plugged in.
#pragma once

#include <optional>
#include <string>

#include "cli/verbs.h"
#include "connection/manager.h"

namespace cli {

struct WaitOption {
    bool given = false;
    std::optional<long long> seconds;  // none: until Ctrl+C
};

// Takes --wait and --wait=SECONDS out of the arguments (the option's value is optional, which
// the verbs' parser does not know). False with *error set on a bad value.
bool TakeWaitOption(Args* args, WaitOption* wait, std::string* error);

// Waits until the printer table holds a printer named `name` (any printer when no name is
// given), running discovery again whenever a printer is plugged in. Returns kExitOk when one is
// there; otherwise says why on stderr and returns kExitNotFound (time-out), or kExitFailed
// (Ctrl+C, or no notifications of plugged-in printers to be had).
int WaitForPrinter(CConnectionManager& manager, const std::optional<std::string>& name,
                   const WaitOption& wait);

}  // namespace cli
