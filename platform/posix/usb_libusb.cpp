// USB printers through libusb: enumeration from descriptors, "usb:BUS-PORTS:IF" paths, and open
// handles that are real descriptors (an eventfd each) mapped to their claimed interface, so that
// the generic device I/O can tell them apart from device nodes without any flag.
#include "platform/posix/usb_libusb.h"

#include <libudev.h>
#include <libusb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace platform::posix {
namespace {

constexpr std::uint8_t kPrinterClass = 7;
constexpr std::uint8_t kPrinterSubclass = 1;
constexpr std::uint8_t kOneWay = 1;
constexpr std::uint8_t kBidirectional = 2;
constexpr std::uint8_t kHubClass = 9;
// A transfer asked to wait forever still waits in slices, so that nothing hangs in libusb.
constexpr int kForeverSliceMs = 1000;
constexpr int kDeviceIdTimeoutMs = 1000;
constexpr std::uint16_t kDeviceIdMax = 1024;
constexpr int kMaxPorts = 7;

thread_local int t_detailCode = 0;
thread_local std::string t_detail;

const char* const kBusyText =
    "the printer's USB interface is held by another program, most likely the print system "
    "(the CUPS USB backend or ipp-usb); pause the printer's queue or stop ipp-usb, then try again";
const char* const kKernelText =
    "the kernel's printer driver holds this interface; use the printer's /dev/usb/lp node instead";
const char* const kOpenHereText = "the printer is already open in this program";
const char* const kAccessText =
    "no permission to open the printer's USB device node; install the udev rule "
    "70-pellmar-usb-printers.rules (it gives the lp group and the logged-in user access), join "
    "the lp group, then unplug and replug the printer";
const char* const kGoneText = "the printer was disconnected (unplugged or switched off)";
const char* const kNoPrinterText = "there is no printer interface at this USB address";
const char* const kStallText =
    "the printer stalled the transfer (it refused the data); switch it off and on, then try again";
const char* const kTimeoutText = "the printer did not answer in time";

std::string DetailFor(int code) {
    switch (code) {
        case EBUSY:
            return kBusyText;
        case EACCES:
            return kAccessText;
        case ENODEV:
            return kGoneText;
        case EPIPE:
            return kStallText;
        case ETIMEDOUT:
            return kTimeoutText;
        default:
            return {};
    }
}

bool FailWith(int code, std::string detail) {
    SetLastErrorWithDetail(code, std::move(detail));
    return false;
}
bool FailLibusb(int libusbError) {
    int code = ErrnoFromLibusb(libusbError);
    return FailWith(code, DetailFor(code));
}

struct ContextDeleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

Context NewContext(int* error) {
    libusb_context* raw = nullptr;
    *error = libusb_init(&raw);
    if (*error != 0)
        return nullptr;
    libusb_set_option(raw, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    return Context(raw);
}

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

struct ConfigDeleter {
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using Config = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

// The alternate setting of one interface that Pellmar talks through, and its endpoints.
struct PrinterSetting {
    int interfaceNumber = 0;
    int altSetting = 0;
    int protocol = 0;
    unsigned char endpointOut = 0;
    unsigned char endpointIn = 0;  // 0: one-way
    int maxPacketIn = 0;
};

int PacketSize(const libusb_endpoint_descriptor& e) {
    return e.wMaxPacketSize & 0x7FF;
}

// The setting of a printer-class alternate setting, or nothing when it lacks a usable bulk OUT
// endpoint. A bidirectional setting without a usable bulk IN endpoint counts as one-way.
std::optional<PrinterSetting> SettingOf(const libusb_interface_descriptor& alt) {
    if (alt.bInterfaceClass != kPrinterClass || alt.bInterfaceSubClass != kPrinterSubclass ||
        (alt.bInterfaceProtocol != kOneWay && alt.bInterfaceProtocol != kBidirectional))
        return std::nullopt;
    PrinterSetting s;
    s.interfaceNumber = alt.bInterfaceNumber;
    s.altSetting = alt.bAlternateSetting;
    for (int i = 0; i < alt.bNumEndpoints && alt.endpoint; ++i) {
        const libusb_endpoint_descriptor& e = alt.endpoint[i];
        if ((e.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK || PacketSize(e) == 0)
            continue;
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
        if (s && (!best || s->protocol > best->protocol))
            best = s;
    }
    return best;
}

std::optional<UsbInterfaceAddress> AddressOf(libusb_device* dev) {
    std::uint8_t ports[kMaxPorts];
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
    udev* u = udev_new();
    if (!u)
        return held;
    udev_enumerate* en = udev_enumerate_new(u);
    if (en && udev_enumerate_add_match_subsystem(en, "usb") >= 0 &&
        udev_enumerate_add_match_property(en, "DEVTYPE", "usb_interface") >= 0 &&
        udev_enumerate_scan_devices(en) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en)) {
            udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!d)
                continue;
            // The driver link, or the DRIVER entry of the interface's uevent (the same thing).
            const char* driver = udev_device_get_driver(d);
            if (!driver)
                driver = udev_device_get_property_value(d, "DRIVER");
            const char* name = udev_device_get_sysname(d);
            if (driver && name && std::string(driver) != "usbfs")
                held.insert(name);
            udev_device_unref(d);
        }
    }
    if (en)
        udev_enumerate_unref(en);
    udev_unref(u);
    return held;
}

std::string InterfaceSysname(const UsbInterfaceAddress& a, int configValue) {
    return UsbPortText(a) + ":" + std::to_string(configValue) + "." +
           std::to_string(a.interfaceNumber);
}

Config ActiveConfig(libusb_device* dev) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(dev, &raw) != 0)
        return nullptr;
    return Config(raw);
}

bool IsHub(libusb_device* dev) {
    libusb_device_descriptor d{};
    return libusb_get_device_descriptor(dev, &d) != 0 || d.bDeviceClass == kHubClass;
}

// The printer settings of a device's active configuration, from its descriptors.
std::vector<PrinterSetting> PrinterSettings(libusb_device* dev, int* configValue) {
    std::vector<PrinterSetting> settings;
    if (IsHub(dev))
        return settings;
    Config config = ActiveConfig(dev);
    if (!config || !config->interface)
        return settings;
    *configValue = config->bConfigurationValue;
    for (int i = 0; i < config->bNumInterfaces; ++i)
        if (auto s = BestSetting(config->interface[i]))
            settings.push_back(*s);
    return settings;
}

// One open printer interface.
class UsbConnection {
public:
    UsbConnection(Context context, libusb_device_handle* handle, PrinterSetting setting,
                  int configIndex)
        : m_context(std::move(context)),
          m_handle(handle),
          m_setting(setting),
          m_configIndex(configIndex) {}
    ~UsbConnection() {
        libusb_release_interface(m_handle, m_setting.interfaceNumber);
        libusb_close(m_handle);
    }
    UsbConnection(const UsbConnection&) = delete;
    UsbConnection& operator=(const UsbConnection&) = delete;

    bool Read(unsigned char* buffer, std::uint32_t size, std::uint32_t* got, int timeoutMs);
    bool Write(const unsigned char* data, std::uint32_t size, std::uint32_t* written,
               int timeoutMs);
    bool DeviceId(std::vector<std::uint8_t>* reply);

private:
    bool Bulk(unsigned char endpoint, unsigned char* data, std::uint32_t size, std::uint32_t* done,
              int timeoutMs);

    Context m_context;
    libusb_device_handle* m_handle;
    PrinterSetting m_setting;
    int m_configIndex;
    std::mutex m_readMutex;
    std::vector<unsigned char> m_surplus;  // bytes of a packet beyond what a read asked for
};

bool UsbConnection::Bulk(unsigned char endpoint, unsigned char* data, std::uint32_t size,
                         std::uint32_t* done, int timeoutMs) {
    *done = 0;
    for (;;) {
        // libusb takes 0 as "no limit": the shortest bounded wait stands in for a poll.
        int slice = timeoutMs == kWaitForever ? kForeverSliceMs : std::max(timeoutMs, 1);
        int transferred = 0;
        int r = libusb_bulk_transfer(m_handle, endpoint, data, static_cast<int>(size), &transferred,
                                     static_cast<unsigned>(slice));
        *done = static_cast<std::uint32_t>(std::max(transferred, 0));
        if (r == 0)
            return true;
        if (r == LIBUSB_ERROR_TIMEOUT) {
            if (*done > 0 || timeoutMs != kWaitForever)
                return true;  // partial, or nothing in time
            continue;
        }
        if (r == LIBUSB_ERROR_INTERRUPTED)
            continue;
        return FailLibusb(r);
    }
}

bool UsbConnection::Read(unsigned char* buffer, std::uint32_t size, std::uint32_t* got,
                         int timeoutMs) {
    *got = 0;
    if (!m_setting.endpointIn)
        return FailWith(EINVAL, "the printer is a one-way printer: it sends nothing back");
    if (size == 0)
        return true;
    std::lock_guard lock(m_readMutex);
    if (m_surplus.empty()) {
        // Ask for whole packets: a device may always send a full one.
        const std::uint32_t packet = static_cast<std::uint32_t>(m_setting.maxPacketIn);
        const std::uint32_t ask = (size + packet - 1) / packet * packet;
        if (ask == size)
            return Bulk(m_setting.endpointIn, buffer, size, got, timeoutMs);
        std::vector<unsigned char> whole(ask);
        std::uint32_t n = 0;
        if (!Bulk(m_setting.endpointIn, whole.data(), ask, &n, timeoutMs))
            return false;
        m_surplus.assign(whole.begin(), whole.begin() + n);
    }
    std::uint32_t n = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(m_surplus.size()));
    std::copy_n(m_surplus.begin(), n, buffer);
    m_surplus.erase(m_surplus.begin(), m_surplus.begin() + n);
    *got = n;
    return true;
}

bool UsbConnection::Write(const unsigned char* data, std::uint32_t size, std::uint32_t* written,
                          int timeoutMs) {
    *written = 0;
    if (size == 0)
        return true;
    // libusb does not write through its buffer argument for an OUT transfer.
    return Bulk(m_setting.endpointOut, const_cast<unsigned char*>(data), size, written, timeoutMs);
}

bool UsbConnection::DeviceId(std::vector<std::uint8_t>* reply) {
    reply->assign(kDeviceIdMax, 0);
    // Device to host, class request, to the interface.
    constexpr std::uint8_t request = 0xA1;
    const auto index =
        static_cast<std::uint16_t>(m_setting.interfaceNumber << 8 | m_setting.altSetting);
    int r = libusb_control_transfer(m_handle, request, 0, static_cast<std::uint16_t>(m_configIndex),
                                    index, reply->data(), kDeviceIdMax, kDeviceIdTimeoutMs);
    if (r < 0) {
        reply->clear();
        return FailLibusb(r);
    }
    reply->resize(static_cast<std::size_t>(r));
    return true;
}

// Open connections by handle, and the paths that are open (an interface opens once at a time).
struct Registry {
    std::atomic<int> count{0};  // lets the I/O of other devices skip the lock
    std::mutex mutex;
    std::map<Handle, std::shared_ptr<UsbConnection>> open;
    std::map<Handle, std::string> paths;
};
Registry& Connections() {
    static Registry registry;
    return registry;
}

std::shared_ptr<UsbConnection> Find(Handle h) {
    Registry& r = Connections();
    if (r.count.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard lock(r.mutex);
    auto it = r.open.find(h);
    return it == r.open.end() ? nullptr : it->second;
}

// Finds the device at the address and the printer setting of its interface.
libusb_device* FindDevice(const DeviceList& list, const UsbInterfaceAddress& want,
                          PrinterSetting* setting, int* configValue) {
    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device* dev = list.devices[i];
        auto a = AddressOf(dev);
        if (!a || a->bus != want.bus || a->ports != want.ports)
            continue;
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

int ConfigIndex(libusb_device* dev, int configValue) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0)
        return 0;
    for (int i = 0; i < d.bNumConfigurations; ++i) {
        libusb_config_descriptor* c = nullptr;
        if (libusb_get_config_descriptor(dev, static_cast<std::uint8_t>(i), &c) != 0)
            continue;
        const bool match = c->bConfigurationValue == configValue;
        libusb_free_config_descriptor(c);
        if (match)
            return i;
    }
    return 0;
}

// Opens and claims; nullptr with the last error set on failure.
libusb_device_handle* OpenAndClaim(libusb_device* dev, const PrinterSetting& s) {
    libusb_device_handle* handle = nullptr;
    int r = libusb_open(dev, &handle);
    if (r != 0) {
        FailLibusb(r);
        return nullptr;
    }
    // A kernel driver is never detached: that would take the printer from everyone else.
    if (libusb_kernel_driver_active(handle, s.interfaceNumber) == 1) {
        libusb_close(handle);
        FailWith(EBUSY, kKernelText);
        return nullptr;
    }
    r = libusb_claim_interface(handle, s.interfaceNumber);
    if (r == 0 && s.altSetting != 0)
        r = libusb_set_interface_alt_setting(handle, s.interfaceNumber, s.altSetting);
    if (r != 0) {
        libusb_release_interface(handle, s.interfaceNumber);
        libusb_close(handle);
        FailLibusb(r);
        return nullptr;
    }
    return handle;
}

}  // namespace

bool IsUsbPath(const std::string& path) {
    return path.rfind("usb:", 0) == 0;
}

std::optional<UsbInterfaceAddress> ParseUsbPath(const std::string& path) {
    if (!IsUsbPath(path))
        return std::nullopt;
    const char* p = path.data() + 4;
    const char* end = path.data() + path.size();
    UsbInterfaceAddress a;
    auto number = [&](int* out, int max) {
        auto [next, ec] = std::from_chars(p, end, *out);
        if (ec != std::errc() || next == p || *out < 0 || *out > max)
            return false;
        p = next;
        return true;
    };
    if (!number(&a.bus, 255) || p == end || *p != '-')
        return std::nullopt;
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

std::string UsbPortText(const UsbInterfaceAddress& a) {
    std::string text = std::to_string(a.bus);
    for (std::size_t i = 0; i < a.ports.size(); ++i)
        text += (i ? "." : "-") + std::to_string(a.ports[i]);
    return text;
}

std::string FormatUsbPath(const UsbInterfaceAddress& a) {
    return "usb:" + UsbPortText(a) + ":" + std::to_string(a.interfaceNumber);
}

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
            address->interfaceNumber = s.interfaceNumber;
            if (held.count(InterfaceSysname(*address, configValue)) == 0)
                found.emplace_back(address->bus, address->ports, s.interfaceNumber);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [bus, ports, number] : found)
        paths.push_back(FormatUsbPath(UsbInterfaceAddress{bus, ports, number}));
    return paths;
}

Handle UsbOpen(const std::string& path) {
    auto address = ParseUsbPath(path);
    if (!address) {
        FailWith(ENOENT, "not a USB printer address (usb:BUS-PORTS:INTERFACE, e.g. usb:1-4.2:0)");
        return kInvalidHandle;
    }
    const std::string canonical = FormatUsbPath(*address);
    {
        Registry& r = Connections();
        std::lock_guard lock(r.mutex);
        for (const auto& [h, p] : r.paths)
            if (p == canonical) {
                FailWith(EBUSY, kOpenHereText);
                return kInvalidHandle;
            }
    }
    int error = 0;
    Context context = NewContext(&error);
    if (!context) {
        FailLibusb(error);
        return kInvalidHandle;
    }
    PrinterSetting setting;
    int configValue = 0;
    libusb_device_handle* handle = nullptr;
    int configIndex = 0;
    {
        DeviceList list(context.get());
        libusb_device* dev = FindDevice(list, *address, &setting, &configValue);
        if (!dev) {
            FailWith(ENODEV, kNoPrinterText);
            return kInvalidHandle;
        }
        if (KernelHeldInterfaces().count(InterfaceSysname(*address, configValue)) != 0) {
            FailWith(EBUSY, kKernelText);
            return kInvalidHandle;
        }
        configIndex = ConfigIndex(dev, configValue);
        handle = OpenAndClaim(dev, setting);  // the handle keeps its own device reference
        if (!handle)
            return kInvalidHandle;
    }
    auto connection =
        std::make_shared<UsbConnection>(std::move(context), handle, setting, configIndex);
    // The handle is a descriptor of its own, so that no file descriptor can share its number.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        FailWith(errno, {});
        return kInvalidHandle;  // the connection releases the interface as it goes
    }
    Registry& r = Connections();
    std::lock_guard lock(r.mutex);
    for (const auto& [h, p] : r.paths)
        if (p == canonical) {  // opened by another thread meanwhile
            ::close(fd);
            FailWith(EBUSY, kOpenHereText);
            return kInvalidHandle;
        }
    r.open[fd] = std::move(connection);
    r.paths[fd] = canonical;
    r.count.fetch_add(1, std::memory_order_release);
    return fd;
}

bool IsUsbHandle(Handle h) {
    return Find(h) != nullptr;
}

bool UsbRead(Handle h, void* buffer, std::uint32_t size, std::uint32_t* got, int timeoutMs) {
    *got = 0;
    auto c = Find(h);
    if (!c)
        return FailWith(EBADF, {});
    return c->Read(static_cast<unsigned char*>(buffer), size, got, timeoutMs);
}

bool UsbWrite(Handle h, const void* data, std::uint32_t size, std::uint32_t* written,
              int timeoutMs) {
    *written = 0;
    auto c = Find(h);
    if (!c)
        return FailWith(EBADF, {});
    return c->Write(static_cast<const unsigned char*>(data), size, written, timeoutMs);
}

void UsbClose(Handle h) {
    std::shared_ptr<UsbConnection> last;
    {
        Registry& r = Connections();
        std::lock_guard lock(r.mutex);
        auto it = r.open.find(h);
        if (it == r.open.end())
            return;
        last = std::move(it->second);
        r.open.erase(it);
        r.paths.erase(h);
        r.count.fetch_sub(1, std::memory_order_release);
        ::close(static_cast<int>(h));
    }
    // The interface is released here, or by the thread whose transfer still holds it.
}

bool UsbDeviceIdReply(Handle h, std::vector<std::uint8_t>* reply) {
    auto c = Find(h);
    if (!c)
        return FailWith(EBADF, {});
    return c->DeviceId(reply);
}

int ErrnoFromLibusb(int e) {
    switch (e) {
        case LIBUSB_SUCCESS:
            return 0;
        case LIBUSB_ERROR_IO:
            return EIO;
        case LIBUSB_ERROR_INVALID_PARAM:
            return EINVAL;
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_TIMEOUT:
            return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW:
            return EOVERFLOW;
        case LIBUSB_ERROR_PIPE:
            return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED:
            return EINTR;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return ENOTSUP;
        default:
            return EIO;
    }
}

std::string LastErrorDetail(int code) {
    return code != 0 && code == t_detailCode && code == LastError() ? t_detail : std::string();
}

void ClearLastErrorDetail() {
    t_detailCode = 0;
    t_detail.clear();
}

void SetLastErrorWithDetail(int code, std::string detail) {
    SetLastError(code);
    t_detailCode = detail.empty() ? 0 : code;
    t_detail = std::move(detail);
}

}  // namespace platform::posix
