// The members that list --json gives each printer beyond its row, name and path.
#pragma once

#include <string>

namespace cli {

// ", \"device_id\": ..., \"manufacturer\": ..., \"model\": ..., \"serial\": ..., \"usb_port\": ..."
// for the printer at `path` (null where the printer does not tell).
std::string DeviceIdMembers(const std::string& path);

}  // namespace cli
