// USB printers through libusb: open handles that are real descriptors (an eventfd each) mapped to
// their claimed interface, so that the generic device I/O can tell them apart from device nodes
// without any flag; bulk transfers with their time-outs; errors with their causes.
#include "platform/posix/usb_libusb.h"

#include <libusb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/posix/usb_descriptors.h"

namespace platform::posix {
namespace {

// A transfer asked to wait forever still waits in slices, so that nothing hangs in libusb.
constexpr int kForeverSliceMs = 1000;
// The time-out of the device ID request and the largest reply it accepts.
constexpr int kDeviceIdTimeoutMs = 1000;
constexpr std::uint16_t kDeviceIdMax = 1024;

// The detail of the calling thread's last error, and the code it belongs to. LastErrorDetail gives
// the detail only while that code is still the last error.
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

// Maps the errno value of a libusb failure to the explanation appended to the error text. Codes
// without one get an empty detail, which SetLastErrorWithDetail stores as no detail.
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

// Always returns false, so failure paths can return its result directly.
bool FailWith(int code, std::string detail) {
    SetLastErrorWithDetail(code, std::move(detail));
    return false;
}
// The libusb code is translated to errno first, so the detail is chosen by the errno value.
bool FailLibusb(int libusbError) {
    int code = ErrnoFromLibusb(libusbError);
    return FailWith(code, DetailFor(code));
}

// One open printer interface.
class UsbConnection {
public:
    // Takes ownership of the context and of an opened handle whose interface is already claimed
    // and set to the setting's alternate.
    UsbConnection(Context context, libusb_device_handle* handle, PrinterSetting setting,
                  int configIndex)
        : m_context(std::move(context)),
          m_handle(handle),
          m_setting(setting),
          m_configIndex(configIndex) {}
    // The destructor body runs before the members are destroyed. So the handle is released and
    // closed before m_context, declared first and destroyed last, ends the libusb context.
    ~UsbConnection() {
        libusb_release_interface(m_handle, m_setting.interfaceNumber);
        libusb_close(m_handle);
    }
    UsbConnection(const UsbConnection&) = delete;
    UsbConnection& operator=(const UsbConnection&) = delete;

    // Each of these reports failure through the thread's last error and returns false.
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
    // Serializes reads so that one read's surplus bytes cannot be taken by another read; writes do
    // not take this lock.
    std::mutex m_readMutex;
    std::vector<unsigned char> m_surplus;  // bytes of a packet beyond what a read asked for
};

// Returns true with *done 0 when a bounded wait ends without data. Only errors other than a
// time-out or an interruption fail.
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
            // A forever wait loops on time-outs until at least one byte has moved.
            if (*done > 0 || timeoutMs != kWaitForever)
                return true;  // partial, or nothing in time
            continue;
        }
        // An interrupted transfer is retried with a fresh slice.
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
        // Only the bytes actually received are kept. A time-out with none leaves the surplus
        // empty, and the read returns 0 bytes.
        m_surplus.assign(whole.begin(), whole.begin() + n);
    }
    // Later reads are served from the surplus alone, with no transfer, until it runs out.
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

// Sends the printer-class device ID request, with the configuration index in wValue and the
// interface and alternate in wIndex. The reply is trimmed to the bytes received, or cleared on
// failure.
bool UsbConnection::DeviceId(std::vector<std::uint8_t>* reply) {
    reply->assign(kDeviceIdMax, 0);
    // Device to host, class request, to the interface.
    constexpr std::uint8_t request = 0xA1;
    // Example: interface 1 with alternate 0 gives 0x0100.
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
    // open maps each eventfd handle to its connection, and paths maps the same handle to its
    // canonical path. Both change together under mutex.
    std::map<Handle, std::shared_ptr<UsbConnection>> open;
    std::map<Handle, std::string> paths;
};
Registry& Connections() {
    // A function-local static, constructed once on first use even when several threads call it.
    static Registry registry;
    return registry;
}

// Returns a shared owner, so a connection stays alive through a transfer even if UsbClose removes
// it meanwhile. A zero count means no USB handle is open, so ordinary descriptors pass without
// taking the lock.
std::shared_ptr<UsbConnection> Find(Handle h) {
    Registry& r = Connections();
    if (r.count.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard lock(r.mutex);
    auto it = r.open.find(h);
    return it == r.open.end() ? nullptr : it->second;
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
    // A failed claim and a failed alternate setting take the same cleanup. Alternate 0 is not set
    // explicitly after the claim.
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

// The steps run in this order: parse the path, refuse a path already open here, find the printer
// interface, refuse a kernel-held one, open and claim, then register under a fresh eventfd.
Handle UsbOpen(const std::string& path) {
    auto address = ParseUsbPath(path);
    if (!address) {
        FailWith(ENOENT, "not a USB printer address (usb:BUS-PORTS:INTERFACE, e.g. usb:1-4.2:0)");
        return kInvalidHandle;
    }
    const std::string canonical = FormatUsbPath(*address);
    {
        // This early check avoids touching the device when the path is already open. It is
        // repeated at registration, since the lock is not held while opening.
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
        // The device list lives only for this block.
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
    // The count rises only after both maps are filled, with release order. A Find that sees it
    // non-zero then finds the entry under the lock.
    r.open[fd] = std::move(connection);
    r.paths[fd] = canonical;
    r.count.fetch_add(1, std::memory_order_release);
    // The eventfd number is the handle. The shown code uses it only as a key and closes it in
    // UsbClose or on a failed registration.
    return fd;
}

bool IsUsbHandle(Handle h) {
    return Find(h) != nullptr;
}

// An unknown handle fails with EBADF and no detail.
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

// The connection is moved out so that its destructor, which releases the interface, runs after the
// lock is dropped. The descriptor is closed while the lock is held and after the entries are
// erased, so a number reused by a concurrent UsbOpen cannot meet a stale entry.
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

// LIBUSB_ERROR_IO, LIBUSB_ERROR_OTHER and any unknown code all map to EIO.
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

// Empty when code is 0, when no detail was stored for it, or when a later error has replaced it as
// the last error.
std::string LastErrorDetail(int code) {
    return code != 0 && code == t_detailCode && code == LastError() ? t_detail : std::string();
}

void ClearLastErrorDetail() {
    t_detailCode = 0;
    t_detail.clear();
}

// An empty detail stores code 0, so an earlier detail cannot attach to this error.
void SetLastErrorWithDetail(int code, std::string detail) {
    SetLastError(code);
    t_detailCode = detail.empty() ? 0 : code;
    t_detail = std::move(detail);
}

}  // namespace platform::posix
