// Interface enumeration on Linux: class 0 holds the USB printer interfaces reached through libusb
// (those no kernel driver holds), class 1 the kernel's USB printer nodes, class 2 the device paths
// that the user names.
#include "platform/enumerate.h"
#include "platform/posix/usb_libusb.h"
#include "platform/posix/usb_printers_udev.h"

namespace platform {

bool GetDeviceInterfacePath(int classIndex, std::uint32_t memberIndex, std::string* path,
                            const std::vector<std::string>& userPaths) {
    std::vector<std::string> paths;
    switch (classIndex) {
        case 0:
            // USB devices of any kind, narrowed to printer interfaces: only printers may ever
            // be written to.
            paths = posix::UsbPrinterInterfaces();
            break;
        case 1:
            paths = UsbPrinterNodes();
            break;
        case 2:
            paths = userPaths;
            break;
        default:
            return false;
    }
    if (memberIndex >= paths.size())
        return false;
    *path = paths[memberIndex];
    return true;
}

}  // namespace platform
