// USB printer interfaces from descriptors: which alternate setting and endpoints a printer
// interface offers, which interfaces a kernel driver holds, and "usb:BUS-PORTS:IF" paths.
#include "platform/posix/usb_descriptors.h"

#include <libudev.h>

#include <algorithm>
#include <charconv>
#include <tuple>

namespace platform::posix {
namespace {

// Interface class, subclass and protocol codes of the USB printer class, the hub device class, and
// the longest port path that the port buffer holds and that ParseUsbPath accepts.
constexpr std::uint8_t kPrinterClass = 7;
constexpr std::uint8_t kPrinterSubclass = 1;
constexpr std::uint8_t kOneWay = 1;
constexpr std::uint8_t kBidirectional = 2;
constexpr std::uint8_t kHubClass = 9;
constexpr int kMaxPorts = 7;

// Lets Config free the descriptor that libusb_get_active_config_descriptor allocated whenever it
// goes out of scope.
struct ConfigDeleter {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using Config = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

// Bits 0 to 10 of wMaxPacketSize give the packet size, and the higher bits are dropped; for
// example 0x1200 yields 512.
int PacketSize(const libusb_endpoint_descriptor& e) {
    return e.wMaxPacketSize & 0x7FF;
}

// The setting of a printer-class alternate setting, or nothing when it lacks a usable bulk OUT
// endpoint. A bidirectional setting without a usable bulk IN endpoint counts as one-way.
std::optional<PrinterSetting> SettingOf(const libusb_interface_descriptor& alt) {
    // Only class 7, subclass 1 with protocol 1 or 2 is taken; any other protocol, such as 3,
    // yields nothing.
    if (alt.bInterfaceClass != kPrinterClass || alt.bInterfaceSubClass != kPrinterSubclass ||
        (alt.bInterfaceProtocol != kOneWay && alt.bInterfaceProtocol != kBidirectional))
        return std::nullopt;
    PrinterSetting s;
    s.interfaceNumber = alt.bInterfaceNumber;
    s.altSetting = alt.bAlternateSetting;
    // The null check guards a descriptor that reports endpoints but has no array. Only the first
    // usable bulk IN and the first usable bulk OUT endpoint are kept, and later ones are ignored.
    for (int i = 0; i < alt.bNumEndpoints && alt.endpoint; ++i) {
        const libusb_endpoint_descriptor& e = alt.endpoint[i];
        // Interrupt, isochronous and control endpoints are skipped, and so are bulk endpoints with
        // a zero packet size. Skipping the latter keeps maxPacketIn above 0 wherever endpointIn is
        // set, which Read divides by.
        if ((e.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK || PacketSize(e) == 0)
            continue;
        // Bit 7 of the endpoint address gives the direction.
        if ((e.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
            if (!s.endpointIn) {
                s.endpointIn = e.bEndpointAddress;
                s.maxPacketIn = PacketSize(e);
            }
        } else if (!s.endpointOut) {
            s.endpointOut = e.bEndpointAddress;
        }
    }
    if (!s.endpointOut)
        return std::nullopt;
    // Clearing the IN fields here makes endpointIn 0 the single sign of a one-way setting.
    if (alt.bInterfaceProtocol == kOneWay || !s.endpointIn) {
        s.protocol = kOneWay;
        s.endpointIn = 0;
        s.maxPacketIn = 0;
    } else {
        s.protocol = kBidirectional;
    }
    return s;
}

// The best setting of an interface: bidirectional before one-way, then the lowest alternate.
std::optional<PrinterSetting> BestSetting(const libusb_interface& intf) {
    std::optional<PrinterSetting> best;
    for (int a = 0; a < intf.num_altsetting && intf.altsetting; ++a) {
        auto s = SettingOf(intf.altsetting[a]);
        // The strict greater-than relies on kBidirectional exceeding kOneWay, and it keeps the
        // first of equal settings in descriptor order.
        if (s && (!best || s->protocol > best->protocol))
            best = s;
    }
    return best;
}

// Returns nullptr when libusb cannot read the active configuration.
Config ActiveConfig(libusb_device* dev) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(dev, &raw) != 0)
        return nullptr;
    return Config(raw);
}

// A device whose descriptor cannot be read counts as a hub, so PrinterSettings skips it too.
bool IsHub(libusb_device* dev) {
    libusb_device_descriptor d{};
    return libusb_get_device_descriptor(dev, &d) != 0 || d.bDeviceClass == kHubClass;
}

}  // namespace

// On failure the libusb error code stays in *error and nothing is returned.
Context NewContext(int* error) {
    libusb_context* raw = nullptr;
    *error = libusb_init(&raw);
    if (*error != 0)
        return nullptr;
    // Logging is switched off so that libusb prints nothing on its own.
    libusb_set_option(raw, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    return Context(raw);
}

std::optional<UsbInterfaceAddress> AddressOf(libusb_device* dev) {
    std::uint8_t ports[kMaxPorts];
    // Example: a device on bus 1 behind port 4 of the root hub and port 2 of a further hub gives n
    // 2 and ports {4, 2}.
    int n = libusb_get_port_numbers(dev, ports, kMaxPorts);
    if (n <= 0)
        return std::nullopt;  // a root hub, or a path too deep
    UsbInterfaceAddress a;
    a.bus = libusb_get_bus_number(dev);
    a.ports.assign(ports, ports + n);
    return a;
}

// sysfs names ("1-4.2:1.0") of the USB interfaces that a kernel driver other than usbfs holds.
// usbfs is libusb's own: a program holding the interface that way shows as busy when claimed.
std::set<std::string> KernelHeldInterfaces() {
    std::set<std::string> held;
    // Any udev failure yields an empty set, and every printer interface then counts as free.
    udev* u = udev_new();
    if (!u)
        return held;
    udev_enumerate* en = udev_enumerate_new(u);
    if (en && udev_enumerate_add_match_subsystem(en, "usb") >= 0 &&
        udev_enumerate_add_match_property(en, "DEVTYPE", "usb_interface") >= 0 &&
        udev_enumerate_scan_devices(en) >= 0) {
        udev_list_entry* entry = nullptr;
        // Each entry is a sysfs path. The sysname of the interface, such as "1-4.2:1.0", is what
        // InterfaceSysname builds for comparison.
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
            udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!d)
                continue;
            // The driver link, or the DRIVER entry of the interface's uevent (the same thing).
            const char* driver = udev_device_get_driver(d);
            if (!driver)
                driver = udev_device_get_property_value(d, "DRIVER");
            const char* name = udev_device_get_sysname(d);
            // Interfaces with no driver bound are left out, as are those bound to usbfs.
            if (driver && name && std::string(driver) != "usbfs")
                held.insert(name);
            udev_device_unref(d);
        }
    }
    // The enumeration is unreferenced before the udev context it came from.
    if (en)
        udev_enumerate_unref(en);
    udev_unref(u);
    return held;
}

// Example: bus 1, ports {4, 2}, configuration value 1 and interface 0 give "1-4.2:1.0", the same
// as the sysname udev reports.
std::string InterfaceSysname(const UsbInterfaceAddress& a, int configValue) {
    return UsbPortText(a) + ":" + std::to_string(configValue) + "." +
           std::to_string(a.interfaceNumber);
}

// The printer settings of a device's active configuration, from its descriptors.
std::vector<PrinterSetting> PrinterSettings(libusb_device* dev, int* configValue) {
    // The result is empty for hubs, for devices whose active configuration cannot be read, and for
    // devices without a printer interface. *configValue is written only once the configuration has
    // been read.
    std::vector<PrinterSetting> settings;
    if (IsHub(dev))
        return settings;
    Config config = ActiveConfig(dev);
    if (!config || !config->interface)
        return settings;
    *configValue = config->bConfigurationValue;
    // Each interface contributes at most one setting, its best one.
    for (int i = 0; i < config->bNumInterfaces; ++i)
        if (auto s = BestSetting(config->interface[i]))
            settings.push_back(*s);
    return settings;
}

// Finds the device at the address and the printer setting of its interface.
libusb_device* FindDevice(const DeviceList& list, const UsbInterfaceAddress& want,
                          PrinterSetting* setting, int* configValue) {
    // A port path is unique on its bus, so the first device at the address decides. A missing
    // printer interface there ends the search.
    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device* dev = list.devices[i];
        auto a = AddressOf(dev);
        if (!a || a->bus != want.bus || a->ports != want.ports)
            continue;
        // PrinterSettings writes *configValue even when no interface matches.
        for (const auto& s : PrinterSettings(dev, configValue)) {
            if (s.interfaceNumber == want.interfaceNumber) {
                *setting = s;
                return dev;
            }
        }
        return nullptr;  // the device is there, but that interface is no printer
    }
    return nullptr;
}

// libusb_get_config_descriptor takes an index, while descriptors give a configuration value; this
// maps the value to the index. It falls back to index 0 when the device descriptor cannot be read
// or when no configuration has that value.
int ConfigIndex(libusb_device* dev, int configValue) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0)
        return 0;
    for (int i = 0; i < d.bNumConfigurations; ++i) {
        libusb_config_descriptor* c = nullptr;
        if (libusb_get_config_descriptor(dev, static_cast<std::uint8_t>(i), &c) != 0)
            continue;
        // The value is read before the descriptor is freed.
        const bool match = c->bConfigurationValue == configValue;
        libusb_free_config_descriptor(c);
        if (match)
            return i;
    }
    return 0;
}

bool IsUsbPath(const std::string& path) {
    return path.rfind("usb:", 0) == 0;
}

// Accepts "usb:BUS-PORT[.PORT...]:INTERFACE" with nothing after it. Bus and interface run from 0
// to 255, and there are one to seven ports of 1 to 255 each. Leading zeros pass, so
// "usb:01-04.2:0" parses like "usb:1-4.2:0".
std::optional<UsbInterfaceAddress> ParseUsbPath(const std::string& path) {
    if (!IsUsbPath(path))
        return std::nullopt;
    const char* p = path.data() + 4;
    const char* end = path.data() + path.size();
    UsbInterfaceAddress a;
    auto number = [&](int* out, int max) {
        // from_chars skips no spaces and takes no plus sign. A minus sign is caught by the range
        // check, and an overflow sets ec.
        auto [next, ec] = std::from_chars(p, end, *out);
        if (ec != std::errc() || next == p || *out < 0 || *out > max)
            return false;
        p = next;
        return true;
    };
    if (!number(&a.bus, 255) || p == end || *p != '-')
        return std::nullopt;
    // Each pass consumes the '-' or '.' in front of a port. Port 0 is refused, and an eighth port
    // ends parsing with nothing.
    do {
        ++p;
        int port = 0;
        if (!number(&port, 255) || port == 0 || a.ports.size() == kMaxPorts)
            return std::nullopt;
        a.ports.push_back(port);
    } while (p != end && *p == '.');
    if (p == end || *p != ':')
        return std::nullopt;
    ++p;
    if (!number(&a.interfaceNumber, 255) || p != end)
        return std::nullopt;
    return a;
}

// Bus and ports in sysfs form, "1-4.2" for bus 1 and ports {4, 2}; InterfaceSysname and
// FormatUsbPath both build on this text.
std::string UsbPortText(const UsbInterfaceAddress& a) {
    std::string text = std::to_string(a.bus);
    for (std::size_t i = 0; i < a.ports.size(); ++i)
        text += (i ? "." : "-") + std::to_string(a.ports[i]);
    return text;
}

// This is the canonical form of a path. UsbOpen compares this form rather than the caller's text,
// so spellings with leading zeros match the same open path.
std::string FormatUsbPath(const UsbInterfaceAddress& a) {
    return "usb:" + UsbPortText(a) + ":" + std::to_string(a.interfaceNumber);
}

// Each call makes and ends its own libusb context. Interfaces that a kernel driver holds are left
// out, since UsbOpen would refuse them.
std::vector<std::string> UsbPrinterInterfaces() {
    int error = 0;
    Context context = NewContext(&error);
    if (!context)
        return {};
    const std::set<std::string> held = KernelHeldInterfaces();
    DeviceList list(context.get());
    std::vector<std::tuple<int, std::vector<int>, int>> found;
    for (ssize_t i = 0; i < list.count; ++i) {
        auto address = AddressOf(list.devices[i]);
        if (!address)
            continue;
        int configValue = 0;
        for (const auto& s : PrinterSettings(list.devices[i], &configValue)) {
            // The device address is reused for each of its interfaces; only the interface number
            // changes.
            address->interfaceNumber = s.interfaceNumber;
            if (held.count(InterfaceSysname(*address, configValue)) == 0)
                found.emplace_back(address->bus, address->ports, s.interfaceNumber);
        }
    }
    // Sorting the tuples orders numerically by bus, then port path, then interface. So "usb:1-9:0"
    // comes before "usb:1-10:0", which plain text order would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [bus, ports, number] : found)
        paths.push_back(FormatUsbPath(UsbInterfaceAddress{bus, ports, number}));
    return paths;
}

}  // namespace platform::posix
