// Device IDs on Linux: GET_DEVICE_ID through libusb for "usb:" paths, the usblp driver's ioctl
// for its /dev/usb/lpN nodes; and the USB port of either kind of path.
#include <libudev.h>
#include <sys/ioctl.h>

#include <cstring>
#include <vector>

#include "platform/device_id.h"
#include "platform/platform.h"
#include "platform/posix/usb_libusb.h"

// The usblp driver's request for the cached device ID (not in the kernel's exported headers).
#define PELLMAR_LPIOC_GET_DEVICE_ID(len) _IOC(_IOC_READ, 'P', 1, len)

namespace platform {
namespace {

constexpr std::size_t kReplyBytes = 1024;

// The sysname of the USB device ("1-4.2") above a usbmisc printer node.
std::optional<std::string> NodePort(const std::string& node) {
    std::optional<std::string> port;
    udev* u = udev_new();
    if (!u)
        return port;
    udev_enumerate* en = udev_enumerate_new(u);
    if (en && udev_enumerate_add_match_subsystem(en, "usbmisc") >= 0 &&
        udev_enumerate_scan_devices(en) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
            udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!d)
                continue;
            const char* devnode = udev_device_get_devnode(d);
            if (devnode && node == devnode) {
                udev_device* usb =
                    udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
                if (usb && udev_device_get_sysname(usb))
                    port = udev_device_get_sysname(usb);
            }
            udev_device_unref(d);
            if (port)
                break;
        }
    }
    if (en)
        udev_enumerate_unref(en);
    udev_unref(u);
    return port;
}

}  // namespace

std::optional<std::string> ReadDeviceId(const std::string& path) {
    Handle h = OpenDevice(path);
    if (h == kInvalidHandle)
        return std::nullopt;
    std::vector<std::uint8_t> reply;
    if (posix::IsUsbHandle(h)) {
        if (!posix::UsbDeviceIdReply(h, &reply))
            reply.clear();
    } else {
        reply.assign(kReplyBytes, 0);
        if (::ioctl(static_cast<int>(h), PELLMAR_LPIOC_GET_DEVICE_ID(kReplyBytes), reply.data()) <
            0)
            reply.clear();
    }
    Close(h);
    return DeviceIdFromReply(reply.data(), reply.size());
}

std::optional<std::string> UsbPortOf(const std::string& path) {
    if (auto address = posix::ParseUsbPath(path))
        return posix::UsbPortText(*address);
    return NodePort(path);
}

}  // namespace platform
