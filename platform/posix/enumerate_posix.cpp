// Interface enumeration on Linux: class 0 holds the USB printer interfaces reached through libusb
// (those no kernel driver holds), class 1 the kernel's USB printer nodes, class 2 the device paths
// that the user names; what device a path leads to.
#include "platform/enumerate.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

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

std::string DeviceIdentity(const std::string& path) {
    // A libusb interface by its address, whatever leading zeros it was written with.
    if (posix::IsUsbPath(path)) {
        if (const auto address = posix::ParseUsbPath(path))
            return posix::FormatUsbPath(*address);
        return "path:" + path;
    }
    // Anything else as the system finds it, links followed: a device by its number (two device
    // nodes of one device are one), any other file by its file system and inode.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "path:" + path;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::string(S_ISCHR(st.st_mode) ? "chr:" : "blk:") +
               std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    return "ino:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace platform
