// Device IDs on Windows: not asked for; the printer list shows names and paths only.
#include "platform/device_id.h"

namespace platform {

std::optional<std::string> ReadDeviceId(const std::string&) {
    return std::nullopt;
}

std::optional<std::string> UsbPortOf(const std::string&) {
    return std::nullopt;
}

}  // namespace platform
