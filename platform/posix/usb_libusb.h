// USB printers reached through libusb (usbdevfs) rather than the kernel's printer driver: the
// printer-class interfaces that no kernel driver holds, named by stable "usb:BUS-PORTS:IF" paths.
// The device I/O functions hand such paths and handles here; nothing else knows about libusb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::posix {

// A parsed "usb:1-4.2:0" path: bus 1, port path 4.2, interface 0.
struct UsbInterfaceAddress {
    int bus = 0;
    std::vector<int> ports;
    int interfaceNumber = 0;
};

// True when the path has the "usb:" form (whether or not it names a present interface).
bool IsUsbPath(const std::string& path);
std::optional<UsbInterfaceAddress> ParseUsbPath(const std::string& path);
std::string FormatUsbPath(const UsbInterfaceAddress& address);
// "1-4.2" for the address above.
std::string UsbPortText(const UsbInterfaceAddress& address);

// Paths of the printer interfaces (class 7, subclass 1, protocol 1 or 2, with a bulk OUT
// endpoint) that no kernel driver holds, ordered by bus, port path and interface number. Built
// from descriptors alone: no device is opened.
std::vector<std::string> UsbPrinterInterfaces();

// Opens the device, claims the interface (never detaching a kernel driver) and finds its
// endpoints. Returns kInvalidHandle with the last error set (EBUSY, EACCES, ENODEV, ...).
Handle UsbOpen(const std::string& path);
// True when the handle came from UsbOpen and is not closed yet.
bool IsUsbHandle(Handle h);
bool UsbRead(Handle h, void* buffer, std::uint32_t size, std::uint32_t* got, int timeoutMs);
bool UsbWrite(Handle h, const void* data, std::uint32_t size, std::uint32_t* written,
              int timeoutMs);
void UsbClose(Handle h);

// The raw reply of the printer class's GET_DEVICE_ID request on an open handle (length prefix
// included); false with the last error set when the printer gives none.
bool UsbDeviceIdReply(Handle h, std::vector<std::uint8_t>* reply);

// Maps a libusb error code onto the errno value the platform layer reports.
int ErrnoFromLibusb(int libusbError);

// A longer explanation of this thread's last error, recorded by the USB backend (who holds a
// busy interface, which udev rule grants access, ...); empty when the last failure left none or
// `code` is not that failure's code.
std::string LastErrorDetail(int code);
void SetLastErrorWithDetail(int code, std::string detail);
void ClearLastErrorDetail();

}  // namespace platform::posix
