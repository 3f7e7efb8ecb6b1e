// The device paths the user names: --device options, then the PELLMAR_DEVICES list. The same on
// every OS but for the list separator.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/enumerate.h"
#include "platform/platform.h"

namespace platform {

std::vector<std::string> UserDevicePaths(const std::vector<std::string>& given) {
    std::vector<std::string> named = given;
    if (const char* env = std::getenv("PELLMAR_DEVICES")) {
        std::stringstream ss(env);
        std::string item;
        while (std::getline(ss, item, PathListSeparator())) named.push_back(item);
    }
    // A path named twice (an option and the environment, say) is one printer: asked once. Two
    // paths to one device (a link, another spelling) both stay: discovery asks the device once,
    // under the first, and notes the other as the same device, so that the user learns why.
    std::vector<std::string> paths;
    for (auto& path : named)
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(std::move(path));
    return paths;
}

}  // namespace platform
