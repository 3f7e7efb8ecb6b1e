// pellmar-cli send --hosts LIST FILE: the fleet form of send.
#pragma once

#include "cli/verbs.h"

namespace cli {

// True when the arguments of send name a host list (--hosts), which makes it a fleet run.
bool NamesHostList(const Args& args);

// Sends FILE to every host of the list; one result per host. Exit 0 when every host got the
// whole job, 1 when any failed, 2 for bad usage, 3 when the list (or a report, or the file)
// cannot be read.
int RunSendHosts(const Args& args);

}  // namespace cli
