// The IEEE 1284 device ID of a printer: reading it from a device path, turning a raw reply into
// text whatever the printer sends, and the usual keys picked out of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The longest device ID kept; a longer reply is cut here.
inline constexpr std::size_t kMaxDeviceIdChars = 1023;

// The text of a raw device-ID reply: a two-byte big-endian length that counts itself, then the
// text. Reads only the `n` bytes given: a length field larger than the reply takes what came, a
// NUL ends the text early, control characters become spaces and surrounding blanks go. Nothing
// when the reply holds no text.
std::optional<std::string> DeviceIdFromReply(const std::uint8_t* reply, std::size_t n);

// The fields of a device ID ("MFG:Acme;MDL:Laser 9;SN:X1;"), keys matched without regard to case:
// MFG or MANUFACTURER, MDL or MODEL, SN, SERN or SERIALNUMBER. The first occurrence of a field
// counts; a field that is absent or empty stays empty.
struct DeviceIdFields {
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    std::optional<std::string> serial;
};
DeviceIdFields ParseDeviceId(const std::string& deviceId);

// Asks the printer at a device path for its device ID without disturbing it (the printer class's
// GET_DEVICE_ID request on a USB interface, the kernel driver's ioctl on a printer node). Nothing
// when the device is busy, gone, no printer, or has no device ID.
std::optional<std::string> ReadDeviceId(const std::string& path);

// The USB port a device path leads to ("1-4.2"), when the system can tell.
std::optional<std::string> UsbPortOf(const std::string& path);

}  // namespace platform
