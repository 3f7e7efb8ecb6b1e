// What the USB printer backend reads from descriptors alone: the printer settings of a device's
// interfaces, its address, which interfaces a kernel driver holds; and libusb's context and
// device list as owned objects. Nothing here opens a device.
#pragma once

#include <libusb.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/usb_libusb.h"

namespace platform::posix {

struct ContextDeleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

// A context of its own for each enumeration and each open interface; logging off.
Context NewContext(int* error);

struct DeviceList {
    libusb_device** devices = nullptr;
    ssize_t count = 0;
    explicit DeviceList(libusb_context* c) {
        count = libusb_get_device_list(c, &devices);
        if (count < 0)
            count = 0;
    }
    ~DeviceList() {
        if (devices)
            libusb_free_device_list(devices, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
};

// The alternate setting of one interface that Pellmar talks through, and its endpoints.
struct PrinterSetting {
    int interfaceNumber = 0;
    int altSetting = 0;
    int protocol = 0;
    unsigned char endpointOut = 0;
    unsigned char endpointIn = 0;  // 0: one-way
    int maxPacketIn = 0;
};

// The bus and port path of a device (the interface number left 0); nothing for a root hub.
std::optional<UsbInterfaceAddress> AddressOf(libusb_device* dev);

// sysfs names ("1-4.2:1.0") of the USB interfaces that a kernel driver other than usbfs holds.
// usbfs is libusb's own: a program holding the interface that way shows as busy when claimed.
std::set<std::string> KernelHeldInterfaces();

// The sysfs name of an interface ("1-4.2:1.0").
std::string InterfaceSysname(const UsbInterfaceAddress& a, int configValue);

// The printer settings of a device's active configuration, from its descriptors.
std::vector<PrinterSetting> PrinterSettings(libusb_device* dev, int* configValue);

// Finds the device at the address and the printer setting of its interface.
libusb_device* FindDevice(const DeviceList& list, const UsbInterfaceAddress& want,
                          PrinterSetting* setting, int* configValue);

// The index of the configuration with this value among the device's configurations.
int ConfigIndex(libusb_device* dev, int configValue);

}  // namespace platform::posix
