// The --stall-timeout option of the verbs that send (flash, send, port): how long a printer may
// take no data before the transfer fails.
#pragma once

#include <string>

#include "cli/args.h"
#include "connection/manager.h"

namespace cli {

inline constexpr OptionSpec kStallTimeoutOption{"stall-timeout", true, false};
// Puts the option's value into the manager's options; false (with *error) on a bad value.
bool ApplyStallTimeout(const ParsedArgs& args, MANAGER_OPTIONS* options, std::string* error);

}  // namespace cli
