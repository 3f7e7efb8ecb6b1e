// Device-interface enumeration: the device paths of the interfaces of three interface classes,
// asked in this order: USB devices of any kind, USB printers, and a third class after whose own
// interfaces come the device paths that the user names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kInterfaceClassCount = 3;
inline constexpr const char* kInterfaceClassGuids[kInterfaceClassCount] = {
    "{A5DCBF10-6530-11D2-901F-00C04FB951ED}",  // USB devices, whatever their kind
    "{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}",  // USB printers
    "{76F4B720-F62F-11D1-9C52-000083612AA1}",  // third class; then the user's device paths
};

// Enumerates the class afresh and gives the device path of its interface number `memberIndex`.
// The third class is followed by `userPaths`, the device paths the user names. False when the
// class has no interface at that index.
bool GetDeviceInterfacePath(int classIndex, std::uint32_t memberIndex, std::string* path,
                            const std::vector<std::string>& userPaths = {});

// The device paths the user names: `given` (--device PATH, in order), followed by the paths in the
// environment variable PELLMAR_DEVICES (separated by ':' on POSIX, ';' on Windows). A path named
// again is left out; another path to a device named before is kept (see DeviceIdentity).
std::vector<std::string> UserDevicePaths(const std::vector<std::string>& given);

// What the device a path names is, for telling whether two paths lead to one device: equal for
// two spellings of one path, a link and what it leads to, or two spellings of one USB address.
// Never opens the device. A path that names nothing the system can look at is its own identity,
// so that its failure is still told under that path.
std::string DeviceIdentity(const std::string& path);

}  // namespace platform
