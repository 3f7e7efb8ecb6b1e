// The --stall-timeout option shared by the sending verbs.
#include "cli/stall_option.h"

namespace cli {

bool ApplyStallTimeout(const ParsedArgs& args, MANAGER_OPTIONS* options, std::string* error) {
    // Without the option, the stall timeout already in `options` is left unchanged, and the call
    // succeeds.
    if (!args.Has(kStallTimeoutOption.name))
        return true;
    long long seconds = 0;
    if (!ParseNumber(args.Value(kStallTimeoutOption.name), 0, 86400, &seconds)) {
        *error = "--stall-timeout takes a number of seconds from 0 to 86400 (0: wait for ever)";
        return false;
    }
    // The 0 to 86400 range keeps the product small: 86400 s gives 86,400,000 ms, and 90 s gives
    // 90,000.
    options->nStallTimeoutMs = static_cast<unsigned>(seconds * 1000);
    return true;
}

}  // namespace cli
