// The device paths the user names: --device options, then the PELLMAR_DEVICES list. The same on
// every OS but for the list separator.
#include <cstdlib>
#include <sstream>

#include "platform/enumerate.h"
#include "platform/platform.h"

namespace platform {

std::vector<std::string> UserDevicePaths(const std::vector<std::string>& given) {
    std::vector<std::string> paths = given;
    if (const char* env = std::getenv("PELLMAR_DEVICES")) {
        std::stringstream ss(env);
        std::string item;
        while (std::getline(ss, item, PathListSeparator()))
            if (!item.empty())
                paths.push_back(item);
    }
    return paths;
}

}  // namespace platform
