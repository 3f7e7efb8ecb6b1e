// The fake USB bus: umockdev device descriptions plus one usbdevfs emulation per device node.
#include "fake_usb_printer.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>

namespace {

constexpr const char* kBusPath = "/devices/pci0000:00/0000:00:14.0";

// Writes the value low byte first, as USB descriptors store 16-bit fields; for example, 0x5678
// appends 0x78 and then 0x56.
void Put16(std::vector<std::uint8_t>* v, std::uint16_t x) {
    v->push_back(static_cast<std::uint8_t>(x & 0xFF));
    v->push_back(static_cast<std::uint8_t>(x >> 8));
}

// Turns each byte into two lowercase hex digits, high nibble first, so {0x3A, 0x05} becomes
// "3a05"; umockdev reads this as the descriptors attribute.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Finds the port above this one in the tree. "1-4.2" gives "1-4" by cutting at the last dot, "1-4"
// gives "usb1" from the bus number before the dash, and "usb1" gives an empty string, which ends
// the climb.
std::string ParentPort(const std::string& port) {
    auto dot = port.rfind('.');
    if (dot != std::string::npos)
        return port.substr(0, dot);
    auto dash = port.find('-');
    return dash == std::string::npos ? std::string() : "usb" + port.substr(0, dash);
}

// Builds the sysfs device path by recursing up through ParentPort, so "1-4.2" becomes kBusPath +
// "/usb1/1-4/1-4.2" and each device sits beneath its hub.
std::string SysPath(const std::string& port) {
    std::string parent = ParentPort(port);
    return parent.empty() ? std::string(kBusPath) + "/" + port : SysPath(parent) + "/" + port;
}

// Gives the printer interface one bulk OUT endpoint. Protocol 2 also gets a bulk IN endpoint
// (0x82, with the direction bit that Submit tests), so a one-way printer offers nothing to read.
// The configuration descriptor follows the device descriptor in the same vector.
std::vector<std::uint8_t> PrinterDescriptors(int protocol) {
    auto d = UsbDeviceDescriptor(0, 0x5678);
    FakeInterface printer{0, 0, 7, 1, static_cast<std::uint8_t>(protocol), {{0x01, 2, 512}}};
    if (protocol == 2)
        printer.endpoints.push_back({0x82, 2, 512});
    auto c = UsbConfigDescriptor({printer});
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

// A URB the emulation holds: the request and its buffer, both resolved from the client.
struct Urb {
    // Both fields hold references from umockdev_ioctl_data_resolve, and Release drops them. A Urb
    // copied by value hands those references on; it does not duplicate them.
    UMockdevIoctlData* urb = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    usbdevfs_urb* Get() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

void Release(Urb& u) {
    if (u.buffer)
        g_object_unref(u.buffer);
    if (u.urb)
        g_object_unref(u.urb);
    // Resetting to null makes a second Release of the same Urb a no-op.
    u = {};
}

}  // namespace

std::vector<std::uint8_t> UsbDeviceDescriptor(std::uint8_t deviceClass, std::uint16_t product) {
    std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, deviceClass, 0, 0, 64};
    Put16(&d, 0x1d6b == product ? 0x1d6b : 0xacde);  // an invented vendor
    Put16(&d, product);
    Put16(&d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});
    return d;
}

std::vector<std::uint8_t> UsbConfigDescriptor(const std::vector<FakeInterface>& interfaces) {
    // Interface entries that share a number (alternate settings) must be adjacent to count once;
    // the numbers 0, 0, 1 give a count of 2.
    std::vector<std::uint8_t> body;
    std::uint8_t count = 0;
    int last = -1;
    for (const auto& i : interfaces) {
        if (i.number != last)
            ++count;
        last = i.number;
        body.insert(body.end(),
                    {9, 4, i.number, i.alt, static_cast<std::uint8_t>(i.endpoints.size()), i.cls,
                     i.subclass, i.protocol, 0});
        for (const auto& e : i.endpoints) {
            body.insert(body.end(), {7, 5, e.address, e.attributes});
            Put16(&body, e.maxPacket);
            // Only interrupt endpoints (attributes 3) get a nonzero polling interval.
            body.push_back(e.attributes == 3 ? 10 : 0);
        }
    }
    std::vector<std::uint8_t> c = {9, 2};
    // The total length covers this 9-byte header plus every interface and endpoint descriptor in
    // body.
    Put16(&c, static_cast<std::uint16_t>(9 + body.size()));
    c.insert(c.end(), {count, 1, 0, 0xC0, 50});
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

std::vector<std::uint8_t> PrintPattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>('a' + (i * 7 + i / 4096) % 26);
    return bytes;
}

// One device node and its usbdevfs emulation. The handler runs on umockdev's thread.
struct FakeUsbBus::Device {
    std::string port;
    bool printer = false;
    FakeUsbPrinterOptions options;
    UMockdevIoctlBase* handler = nullptr;

    // Guards every field below. Handle runs on umockdev's thread, while the FakeUsbBus queries and
    // Unplug/Replug run on the test's thread.
    mutable std::mutex mutex;
    struct Client {
        // URBs that are finished and wait for REAPURBNDELAY, in completion order; Complete is the
        // only place that adds to this queue.
        std::deque<Urb> done;
        std::vector<Urb> waitingIn;    // bulk IN with nothing to give yet
        std::vector<Urb> heldOut;      // bulk OUT the printer does not take
        std::vector<std::uint8_t> in;  // the printer's replies not yet read
        bool claimed = false;
    };
    // One state per open file handle, created on connect or on that handle's first ioctl.
    std::map<UMockdevIoctlClient*, Client> clients;
    int opens = 0;
    // A count per ioctl request code, including codes Handle does not know.
    std::map<unsigned long, int> requests;
    int unknown = 0;
    bool unplugged = false;
    emu::ProtocolCounters counters;
    std::unique_ptr<emu::Session> session;
    // Print data as the session passed it on; threshold options compare against its size.
    std::vector<std::uint8_t> recorded;

    // Drops the URB references held for any client still connected, then the ioctl handler.
    ~Device() {
        for (auto& [c, state] : clients) DropUrbs(state);
        if (handler)
            g_object_unref(handler);
    }
    static void DropUrbs(Client& c) {
        for (auto& u : c.done) Release(u);
        for (auto& u : c.waitingIn) Release(u);
        for (auto& u : c.heldOut) Release(u);
        c.done.clear();
        c.waitingIn.clear();
        c.heldOut.clear();
    }

    bool Handle(UMockdevIoctlClient* client);
    // Writes the result into the client's copy of the URB and queues it for reaping; the queue now
    // owns the Urb's references until Reap releases them.
    void Complete(Client& c, Urb u, int status, int actual) {
        u.Get()->status = status;
        u.Get()->actual_length = actual;
        c.done.push_back(u);
    }
    // Pairs pending reply bytes with waiting IN URBs, oldest first, each taking at most its buffer
    // length. With 10 bytes and two 4-byte URBs, each URB gets 4 bytes and 2 bytes stay in `in`
    // for the next IN URB.
    void GiveIn(Client& c) {
        while (!c.in.empty() && !c.waitingIn.empty()) {
            Urb u = c.waitingIn.front();
            c.waitingIn.erase(c.waitingIn.begin());
            std::size_t n = std::min<std::size_t>(c.in.size(), u.Get()->buffer_length);
            std::memcpy(u.buffer->data, c.in.data(), n);
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(n));
            Complete(c, u, 0, static_cast<int>(n));
        }
    }
    void BulkOut(Client& c, Urb u);
    void Control(Client& c, Urb u);
    int Submit(Client& c, UMockdevIoctlData* arg);
    int Reap(Client& c, UMockdevIoctlData* arg);
    int Discard(Client& c, UMockdevIoctlData* arg);
};

void FakeUsbBus::Device::BulkOut(Client& c, Urb u) {
    // The thresholds compare against what was recorded before this URB, so a URB that crosses one
    // is still taken whole. With stallAfter 100, 90 bytes recorded and a 50-byte URB, that URB
    // succeeds and the next one stalls.
    const long long before = static_cast<long long>(recorded.size());
    const int length = u.Get()->buffer_length;
    // stopAfter is tested before stallAfter, so holding wins when both are reached.
    if (options.stopAfter >= 0 && before >= options.stopAfter) {
        c.heldOut.push_back(u);  // taken by nobody until the host gives up on it
        return;
    }
    if (options.stallAfter >= 0 && before >= options.stallAfter) {
        Complete(c, u, -EPIPE, 0);
        return;
    }
    emu::Session::Output out;
    if (length > 0)
        session->Feed(u.buffer->data, static_cast<std::size_t>(length), emu::Session::Clock::now(),
                      &out);
    // Only the session's data output is recorded; replies it has due go to this client's read
    // queue.
    recorded.insert(recorded.end(), out.data.begin(), out.data.end());
    auto replies = session->DueReplies(emu::Session::Clock::now());
    c.in.insert(c.in.end(), replies.begin(), replies.end());
    // The OUT URB completes with its full length before any IN URB is filled from the new replies.
    Complete(c, u, 0, length);
    GiveIn(c);
    // The flag is set after this URB has completed, so this transfer still succeeds and only later
    // submits and empty reaps see ENODEV.
    if (options.unplugAfter >= 0 && static_cast<long long>(recorded.size()) >= options.unplugAfter)
        unplugged = true;
}

void FakeUsbBus::Device::Control(Client& c, Urb u) {
    // A control URB's buffer begins with the 8-byte setup packet; any reply data is written after
    // it.
    const std::uint8_t* setup = u.buffer ? u.buffer->data : nullptr;
    const int length = u.Get()->buffer_length;
    if (!setup || length < 8) {
        Complete(c, u, -EPIPE, 0);
        return;
    }
    // wLength is little-endian in setup bytes 6 and 7.
    const int wLength = setup[6] | setup[7] << 8;
    // Only printers answer, and only the request with type 0xA1 and request 0; every other control
    // request stalls.
    if (printer && setup[0] == 0xA1 && setup[1] == 0) {
        std::vector<std::uint8_t> reply = options.rawDeviceIdReply;
        if (reply.empty()) {
            const std::size_t n = options.deviceId.size() + 2;
            // The length prefix is big-endian and counts its own two bytes; a 38-character ID
            // gives n = 40, sent as {0x00, 0x28}.
            reply = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
            reply.insert(reply.end(), options.deviceId.begin(), options.deviceId.end());
        }
        // The copy is capped by the reply size, by wLength and by the buffer space after the setup
        // packet, so it never writes past the client's buffer.
        std::size_t n = std::min<std::size_t>({reply.size(), static_cast<std::size_t>(wLength),
                                               static_cast<std::size_t>(length - 8)});
        std::memcpy(u.buffer->data + 8, reply.data(), n);
        Complete(c, u, 0, static_cast<int>(n));
        return;
    }
    Complete(c, u, -EPIPE, 0);  // a request this device does not know: stall
}

// Returns a positive errno, or 0. Handle turns it into the ioctl's result.
int FakeUsbBus::Device::Submit(Client& c, UMockdevIoctlData* arg) {
    // Checked before anything is resolved, so no references are taken once the device has gone.
    if (unplugged)
        return ENODEV;
    Urb u;
    u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!u.urb)
        return EFAULT;
    const int length = u.Get()->buffer_length;
    // The data buffer is resolved through the pointer stored inside the URB, which lets writes to
    // u.buffer->data reach the client's memory.
    if (length > 0)
        u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                               static_cast<gsize>(length), nullptr);
    // A device that is not a printer refuses every URB with EINVAL. A printer whose buffer cannot
    // be resolved gets EFAULT.
    if (!printer || (length > 0 && !u.buffer)) {
        Release(u);
        return printer ? EFAULT : EINVAL;
    }
    const auto type = u.Get()->type;
    const bool in = (u.Get()->endpoint & 0x80) != 0;
    if (type == USBDEVFS_URB_TYPE_CONTROL)
        Control(c, u);
    else if (type == USBDEVFS_URB_TYPE_BULK && in && options.interfaceProtocol == 2) {
        // Bulk IN is accepted only on a bidirectional printer. The URB waits until reply bytes
        // exist, which may be at once.
        c.waitingIn.push_back(u);
        GiveIn(c);
    } else if (type == USBDEVFS_URB_TYPE_BULK && !in)
        BulkOut(c, u);
    else {
        // Anything else is refused with EINVAL and its references are dropped: interrupt URBs,
        // other types, and bulk IN on a one-way printer.
        Release(u);
        return EINVAL;
    }
    return 0;
}

int FakeUsbBus::Device::Reap(Client& c, UMockdevIoctlData* arg) {
    // The reap never blocks. After an unplug, URBs that already completed can still be reaped;
    // ENODEV comes only once the queue is empty.
    if (c.done.empty())
        return unplugged ? ENODEV : EAGAIN;
    Urb u = c.done.front();
    c.done.pop_front();
    UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    // Hands the client the URB pointer in its own address space, which is how it recognises which
    // transfer finished.
    umockdev_ioctl_data_set_ptr(out, 0, u.urb);
    g_object_unref(out);
    Release(u);
    return 0;
}

int FakeUsbBus::Device::Discard(Client& c, UMockdevIoctlData* arg) {
    // The argument is the client-side address of the URB to cancel. Only waiting IN and held OUT
    // URBs can be found; an URB that already completed gives EINVAL.
    const gulong address = *reinterpret_cast<gulong*>(arg->data);
    for (auto* list : {&c.waitingIn, &c.heldOut}) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (it->urb->client_addr == address) {
                Urb u = *it;
                list->erase(it);
                // A discarded URB completes with -ENOENT, so the client must still reap it.
                Complete(c, u, -ENOENT, 0);
                return 0;
            }
        }
    }
    return EINVAL;
}

bool FakeUsbBus::Device::Handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex);
    // Counted before the dispatch, so refused and unknown requests are counted too.
    ++requests[request];
    // operator[] creates the state when this handle's first ioctl arrives before its connect
    // signal.
    Client& c = clients[client];
    int error = 0;
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
            // The same fixed capability set goes to every device and client.
            const std::uint32_t caps =
                USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_CONTINUATION |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            std::memcpy(d->data, &caps, sizeof caps);
            g_object_unref(d);
            break;
        }
        case USBDEVFS_GETDRIVER: {
            // ENODATA means no kernel driver is bound; the driver name is reported only for a
            // printer whose options say usblp holds it.
            if (!(printer && options.kernelDriver)) {
                error = ENODATA;
                break;
            }
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            std::strcpy(reinterpret_cast<usbdevfs_getdriver*>(d->data)->driver, "usblp");
            g_object_unref(d);
            break;
        }
        case USBDEVFS_CLAIMINTERFACE: {
            bool other = false;
            // One claimed flag per client, whatever interface number is asked for; a claim by any
            // other open handle makes this one busy.
            for (const auto& [k, v] : clients) other = other || (k != client && v.claimed);
            // An unplugged device answers ENODEV before any busy check.
            if (unplugged)
                error = ENODEV;
            else if (options.claimBusy || options.kernelDriver || other)
                error = EBUSY;
            else
                c.claimed = true;
            break;
        }
        case USBDEVFS_RELEASEINTERFACE:
            c.claimed = false;
            break;
        // Accepted without any effect on the emulation.
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
            break;
        case USBDEVFS_SUBMITURB:
            error = Submit(c, arg);
            break;
        case USBDEVFS_REAPURBNDELAY:
            error = Reap(c, arg);
            break;
        case USBDEVFS_DISCARDURB:
            error = Discard(c, arg);
            break;
        case USBDEVFS_DISCONNECT_CLAIM:
        case USBDEVFS_IOCTL:
            error = EPERM;  // detaching or re-attaching a kernel driver: counted, refused
            break;
        default:
            ++unknown;
            error = ENOTTY;
            break;
    }
    // Any nonzero error becomes result -1 with that errno, which the client sees as a failed
    // ioctl.
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
    return TRUE;
}

namespace {

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device) {
    return static_cast<FakeUsbBus::Device*>(device)->Handle(client);
}

// Counts each open of the node and gives the handle empty state.
void OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* device = static_cast<FakeUsbBus::Device*>(data);
    std::lock_guard lock(device->mutex);
    ++device->opens;
    device->clients[client];
}

// When a handle closes, the URBs still held for it are released and its claim goes with its state,
// so another client can then claim.
void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* device = static_cast<FakeUsbBus::Device*>(data);
    std::lock_guard lock(device->mutex);
    auto it = device->clients.find(client);
    if (it != device->clients.end()) {
        FakeUsbBus::Device::DropUrbs(it->second);
        device->clients.erase(it);
    }
}

// Writes the device in umockdev's text record format. For devnum 3 the node is "bus/usb/001/003",
// and node + 12 skips "bus/usb/001/" to give DEVNUM "003".
std::string Description(const std::string& port, int devnum, const std::vector<std::uint8_t>& d,
                        const std::map<int, std::string>& drivers, const std::string& interface) {
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/001/%03d", devnum);
    const std::string path = SysPath(port);
    std::string text;
    // The interfaces first, then the device, as umockdev-record writes them.
    for (const auto& [number, driver] : drivers) {
        // Interface paths sit under the device path, as in "<path>/1-4.2:1.0" for configuration 1,
        // interface 0.
        text += "P: " + path + "/" + port + ":1." + std::to_string(number) + "\n" +
                "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
        // The kernel's class/subclass/protocol key, which hotplug watchers look at.
        if (number == 0 && !interface.empty())
            text += "E: INTERFACE=" + interface + "\n";
        // An empty driver name leaves the interface without a DRIVER key, which reads as unbound.
        if (!driver.empty())
            text += "E: DRIVER=" + driver + "\n";
        text += "\n";
    }
    // Attribute values end in a literal backslash-n, which umockdev stores as the file's trailing
    // newline.
    text += "P: " + path + "\nN: " + node + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" +
            "E: DEVNAME=/dev/" + node + "\nE: BUSNUM=001\nE: DEVNUM=" + std::string(node + 12) +
            "\nA: busnum=1\\n\nA: devnum=" + std::to_string(devnum) +
            "\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\nH: descriptors=" + Hex(d) + "\n";
    return text;
}

}  // namespace

FakeUsbBus::FakeUsbBus() {
    m_testbed = umockdev_testbed_new();
    // The root hub and the hub take devnums 1 and 2, so the first device a test adds gets devnum
    // 3.
    Add("usb1", UsbDeviceDescriptor(9, 0x1d6b), {}, true);
    Add("1-4", UsbDeviceDescriptor(9, 0x0101), {}, true);
}

FakeUsbBus::~FakeUsbBus() {
    // The testbed goes first: it stops serving the nodes before their handlers go.
    if (m_testbed)
        g_object_unref(m_testbed);
    m_devices.clear();
}

FakeUsbBus::Device& FakeUsbBus::Add(const std::string& port, std::vector<std::uint8_t> descriptors,
                                    const std::map<int, std::string>& drivers, bool hub,
                                    const std::string& interface) {
    // Each Device lives behind a unique_ptr, so its address stays fixed while m_devices grows; the
    // signal handlers depend on this, since they keep that raw pointer.
    auto device = std::make_unique<Device>();
    device->port = port;
    device->handler = umockdev_ioctl_base_new();
    g_signal_connect_after(device->handler, "handle-ioctl", G_CALLBACK(OnIoctl), device.get());
    g_signal_connect(device->handler, "client-connected", G_CALLBACK(OnConnected), device.get());
    g_signal_connect(device->handler, "client-vanished", G_CALLBACK(OnVanished), device.get());
    // Devnums only ever go up, and an unplugged device keeps its own.
    const int devnum = m_nextDevnum++;
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    // The node's handler must be in place before the device appears.
    umockdev_testbed_attach_ioctl(m_testbed, node, device->handler, nullptr);
    std::string config;
    // Hubs get a configuration with one class-9 interface that has a single interrupt endpoint,
    // appended to the given device descriptor.
    if (hub) {
        auto c = UsbConfigDescriptor({{0, 0, 9, 0, 0, {{0x81, 3, 1}}}});
        descriptors.insert(descriptors.end(), c.begin(), c.end());
    }
    umockdev_testbed_add_from_string(
        m_testbed, Description(port, devnum, descriptors, drivers, interface).c_str(), nullptr);
    m_devices.push_back(std::move(device));
    return *m_devices.back();
}

void FakeUsbBus::AddPrinter(const std::string& port, FakeUsbPrinterOptions options) {
    // Custom descriptors replace the default ones whole; interfaceProtocol still controls whether
    // bulk IN is served and what the INTERFACE key says.
    auto descriptors = options.descriptors.empty() ? PrinterDescriptors(options.interfaceProtocol)
                                                   : options.descriptors;
    // The INTERFACE key is class/subclass/protocol, so the default options give "7/1/2".
    Device& d = Add(port, descriptors, {{0, options.kernelDriver ? "usblp" : ""}}, false,
                    "7/1/" + std::to_string(options.interfaceProtocol));
    // The node is already being served once Add returns, so these fields are set under the lock.
    std::lock_guard lock(d.mutex);
    d.printer = true;
    d.options = std::move(options);
    // The session writes into d.counters, which IdentifyQueries reads.
    d.session = std::make_unique<emu::Session>(d.options.protocol, d.counters);
}

void FakeUsbBus::AddKeyboard(const std::string& port) {
    auto d = UsbDeviceDescriptor(0, 0x0777);
    auto c = UsbConfigDescriptor({{0, 0, 3, 1, 1, {{0x81, 3, 8}}}});
    d.insert(d.end(), c.begin(), c.end());
    // Not a printer: its node refuses every URB.
    Add(port, d, {{0, "usbhid"}}, false);
}

void FakeUsbBus::AddDevice(const std::string& port, std::vector<std::uint8_t> descriptors,
                           const std::map<int, std::string>& drivers) {
    Add(port, std::move(descriptors), drivers, false);
}

// Every device with this port is unplugged, printer or not.
void FakeUsbBus::Unplug(const std::string& port) {
    for (auto& d : m_devices) {
        if (d->port != port)
            continue;
        {
            std::lock_guard lock(d->mutex);
            d->unplugged = true;
            for (auto& [client, c] : d->clients) {
                for (auto* list : {&c.waitingIn, &c.heldOut}) {
                    // Pending transfers finish with -ENODEV and can still be reaped. URBs already
                    // queued for reaping stay there.
                    for (auto& u : *list) d->Complete(c, u, -ENODEV, 0);
                    list->clear();
                }
            }
        }
        const std::string path = "/sys" + SysPath(port);
        // The interface is removed before the device, the reverse of the order Replug adds them.
        umockdev_testbed_uevent(m_testbed, (path + "/" + port + ":1.0").c_str(), "remove");
        umockdev_testbed_uevent(m_testbed, path.c_str(), "remove");
    }
}

// Only the first printer at this port is plugged in again; other devices are left unplugged.
void FakeUsbBus::Replug(const std::string& port, FakeUsbPrinterOptions options) {
    for (auto& d : m_devices) {
        if (d->port != port || !d->printer)
            continue;
        {
            std::lock_guard lock(d->mutex);
            d->unplugged = false;
            d->options = std::move(options);
            // Gets a fresh session but keeps the same counters, so IdentifyQueries keeps counting
            // across the replug.
            d->session = std::make_unique<emu::Session>(d->options.protocol, d->counters);
            d->recorded.clear();
        }
        const std::string path = "/sys" + SysPath(port);
        umockdev_testbed_uevent(m_testbed, path.c_str(), "add");
        umockdev_testbed_uevent(m_testbed, (path + "/" + port + ":1.0").c_str(), "add");
        return;
    }
}

// Returns the first device added with this port, or null.
const FakeUsbBus::Device* FakeUsbBus::Find(const std::string& port) const {
    for (const auto& d : m_devices)
        if (d->port == port)
            return d.get();
    return nullptr;
}

// Returns -1 for an unknown port, so callers can tell it from a count of 0.
int FakeUsbBus::Opens(const std::string& port) const {
    const Device* d = Find(port);
    if (!d)
        return -1;
    std::lock_guard lock(d->mutex);
    return d->opens;
}

int FakeUsbBus::Requests(const std::string& port, unsigned long request) const {
    const Device* d = Find(port);
    if (!d)
        return -1;
    std::lock_guard lock(d->mutex);
    auto it = d->requests.find(request);
    // A request code that never came counts as 0.
    return it == d->requests.end() ? 0 : it->second;
}

int FakeUsbBus::UnknownRequests(const std::string& port) const {
    const Device* d = Find(port);
    if (!d)
        return -1;
    std::lock_guard lock(d->mutex);
    return d->unknown;
}

std::vector<std::uint8_t> FakeUsbBus::Recorded(const std::string& port) const {
    const Device* d = Find(port);
    if (!d)
        return {};
    std::lock_guard lock(d->mutex);
    std::vector<std::uint8_t> all = d->recorded;
    if (d->session) {
        // Bytes held back as a possible packet start count as data once the line is idle.
        emu::Session::Output out;
        // Ticking ten seconds ahead lets the session flush bytes it holds back. Storing them in
        // recorded keeps them for later calls and in the size that BulkOut's thresholds use.
        d->session->Tick(emu::Session::Clock::now() + std::chrono::seconds(10), &out);
        const_cast<Device*>(d)->recorded.insert(d->recorded.end(), out.data.begin(),
                                                out.data.end());
        all.insert(all.end(), out.data.begin(), out.data.end());
    }
    return all;
}

int FakeUsbBus::IdentifyQueries(const std::string& port) const {
    const Device* d = Find(port);
    // Returns -1 for an unknown port.
    return d ? d->counters.identifyQueries.load() : -1;
}
