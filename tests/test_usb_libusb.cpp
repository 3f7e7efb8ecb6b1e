// USB printers through libusb, on a fake USB bus under umockdev: which interfaces are found and
// which devices are never touched, transfers through the module, the errors of a printer that is
// busy, stalls, vanishes or stops taking data, and the device ID. Runs under umockdev-wrapper.
#include <gtest/gtest.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cli/child_process.h"
#include "connection/manager.h"
#include "connection/open_connection.h"
#include "connection/transfer.h"
#include "connection/workers.h"
#include "platform/device_id.h"
#include "platform/enumerate.h"
#include "platform/platform.h"
#include "support/fake_usb_printer.h"
#include "support/recording_window.h"
#include "support/temp_file.h"
#include "support/test_manager.h"

namespace {

using namespace std::chrono_literals;

// Drives the libusb path of the platform layer and the connection manager against a fake USB bus
// provided by umockdev. SetUp creates the FakeUsbBus, skips the test when not under
// umockdev-wrapper, and builds a manager with no pause between chunks. Each test adds keyboards
// and printers at port paths such as "1-4.2". It then calls the platform functions directly
// (GetDeviceInterfacePath, OpenDevice, Read, Write, ReadDeviceId) or goes through
// EnumerateUsbPrinters, OpenConnection and StartTransfer. Results are checked against the bus
// counters of opens, ioctl requests, identify queries and recorded bytes. Addresses take the form
// usb:BUS-PORTS:INTERFACE, and kPrinter is interface 0 at port 1-4.2.
const std::string kPrinter = "usb:1-4.2:0";

class UsbLibusb : public ::testing::Test {
protected:
    void SetUp() override {
        // The bus is created before the skip check. TearDown still runs after a skip in SetUp,
        // which is why it tests manager for null.
        bus = std::make_unique<FakeUsbBus>();
        if (!umockdev_in_mock_environment())
            GTEST_SKIP() << "not under umockdev-wrapper";
        ::unsetenv("PELLMAR_DEVICES");
        MANAGER_OPTIONS options = TestOptions();
        // No pause between chunks keeps the 1 MiB transfers short.
        options.nChunkPauseMs = 0;
        manager = MakeManager(options);
    }
    void TearDown() override {
        if (manager) {
            manager->CloseAllConnections();
            EXPECT_TRUE(manager->WaitForWorkers(10s));
        }
        // The manager goes before the bus, so none of its workers or handles remain when the fake
        // devices are removed.
        manager.reset();
        g_nUsbPrinters = 0;
        bus.reset();
    }
    static FakeUsbPrinterOptions Acme(const std::string& model = "Laser 9") {
        FakeUsbPrinterOptions o;
        o.protocol.text1 = "Acme";
        o.protocol.text3 = model;
        return o;
    }
    static std::vector<std::string> Class0() {
        std::vector<std::string> paths;
        std::string path;
        // Asks for index 0, 1, 2 and so on until a call fails, so the result holds every path up
        // to the first failure, in the order returned.
        while (platform::GetDeviceInterfacePath(0, static_cast<std::uint32_t>(paths.size()), &path))
            paths.push_back(path);
        return paths;
    }
    CONNECTION_SLOT* Open(const std::string& name) {
        CONNECTION_REQUEST r;
        r.nType = CONN_USB;
        r.strPort = name;
        r.hWndNotify = &window;
        return manager->OpenConnection(r);
    }
    // Streams a file through an open slot as the window does; true when WM_LINK_DONE came.
    bool Send(CONNECTION_SLOT* slot, const TempFile& file, std::chrono::seconds limit = 60s) {
        window.Clear();
        window.onSend = [this](const RecordedMessage& m) {
            if (m.message == WM_LINK_DONE)
                manager->CloseAllConnections();
        };
        // EXPECT rather than ASSERT, so the helper still reaches its return value.
        EXPECT_TRUE(manager->StartTransfer(slot, CTransferFile::Open(file.Path())));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls in 20 ms steps for either message, so a failed transfer returns at its error
        // instead of waiting out the whole limit.
        while (window.Count(WM_LINK_DONE) == 0 && window.Count(WM_LINK_ERROR) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            window.WaitFor(WM_LINK_DONE, 20ms);
        // True only for WM_LINK_DONE; an error or a time-out gives false.
        const bool done = window.Count(WM_LINK_DONE) > 0;
        EXPECT_TRUE(manager->WaitForWorkers(10s));
        return done;
    }
    std::string LastErrorText() const {
        // Returns the text of the first WM_LINK_ERROR, or an empty string when none came.
        for (const auto& m : window.Messages())
            if (m.message == WM_LINK_ERROR)
                return m.error;
        return {};
    }

    std::unique_ptr<FakeUsbBus> bus;
    std::unique_ptr<CConnectionManager> manager;
    RecordingWindow window;
};

TEST_F(UsbLibusb, PrinterInterfacesInPortOrderAndOtherDevicesUntouched) {
    bus->AddKeyboard("1-4.1");
    bus->AddPrinter("1-4.3", Acme("Second"));
    auto oneWay = Acme("One Way");
    oneWay.interfaceProtocol = 1;
    bus->AddPrinter("1-4.2", oneWay);
    auto held = Acme("Held");
    held.kernelDriver = true;
    bus->AddPrinter("1-4.5", held);
    // 1-4.2 comes before 1-4.3 although it was added later, and the one-way printer is listed. The
    // kernel-held 1-4.5 and the keyboard are not.
    EXPECT_EQ(Class0(), (std::vector<std::string>{"usb:1-4.2:0", "usb:1-4.3:0"}));
    // Listing reads descriptors only, so not even the root hub "usb1", the hub "1-4" or the
    // printers themselves are opened.
    for (const char* port : {"usb1", "1-4", "1-4.1", "1-4.2", "1-4.3", "1-4.5"})
        EXPECT_EQ(bus->Opens(port), 0) << port;  // descriptors alone
}

TEST_F(UsbLibusb, DiscoveryListsThePrinterAndNeverOpensHubOrKeyboard) {
    bus->AddKeyboard("1-4.1");
    bus->AddPrinter("1-4.2", Acme());
    manager->EnumerateUsbPrinters();
    ASSERT_EQ(g_nUsbPrinters, 1);
    EXPECT_STREQ(g_UsbPrinters[0].szName, "Acme Laser 9");
    EXPECT_STREQ(g_UsbPrinters[0].szPath, kPrinter.c_str());
    // Discovery asks for the identity once and claims and releases the interface exactly once,
    // with no other kinds of request.
    EXPECT_EQ(bus->IdentifyQueries("1-4.2"), 1);
    for (const char* port : {"usb1", "1-4", "1-4.1"}) EXPECT_EQ(bus->Opens(port), 0) << port;
    EXPECT_EQ(bus->Requests("1-4.2", USBDEVFS_CLAIMINTERFACE), 1);
    EXPECT_EQ(bus->Requests("1-4.2", USBDEVFS_RELEASEINTERFACE), 1);
    EXPECT_EQ(bus->UnknownRequests("1-4.2"), 0);
}

TEST_F(UsbLibusb, FlashArrivesWhole) {
    bus->AddPrinter("1-4.2", Acme());
    manager->EnumerateUsbPrinters();
    ASSERT_EQ(g_nUsbPrinters, 1);
    std::vector<std::uint8_t> expected;
    // Recorded bytes accumulate across rounds. A zero-length file must still end in WM_LINK_DONE,
    // because Send returns false otherwise.
    for (std::size_t size : {0u, 4097u, 1u << 20}) {
        SCOPED_TRACE(size);
        auto bytes = PrintPattern(size);
        TempFile file(bytes);
        CONNECTION_SLOT* slot = Open("Acme Laser 9");
        ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
        ASSERT_TRUE(Send(slot, file)) << LastErrorText();
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        ASSERT_EQ(bus->Recorded("1-4.2"), expected);
    }
    EXPECT_EQ(bus->UnknownRequests("1-4.2"), 0);
}

TEST_F(UsbLibusb, KernelBoundInterfaceIsNeitherClaimedNorDetached) {
    auto held = Acme("Held");
    held.kernelDriver = true;
    bus->AddPrinter("1-4.2", held);
    manager->EnumerateUsbPrinters();
    EXPECT_EQ(g_nUsbPrinters, 0);
    // Even when named directly, the interface is refused as busy and left to the kernel.
    EXPECT_EQ(platform::OpenDevice(kPrinter), platform::kInvalidHandle);
    EXPECT_TRUE(platform::IsDeviceBusy(platform::LastError()));
    EXPECT_NE(platform::ErrorText(platform::LastError()).find("/dev/usb/lp"), std::string::npos);
    EXPECT_EQ(bus->Requests("1-4.2", USBDEVFS_CLAIMINTERFACE), 0);
    EXPECT_EQ(bus->Requests("1-4.2", USBDEVFS_DISCONNECT_CLAIM), 0);
    EXPECT_EQ(bus->Requests("1-4.2", USBDEVFS_IOCTL), 0);
    // Refused from descriptors alone: no claim, no disconnect-and-claim, no pass-through ioctl,
    // and no open of the device node.
    EXPECT_EQ(bus->Opens("1-4.2"), 0);
}

TEST_F(UsbLibusb, OpenFailuresSayWhy) {
    auto busy = Acme("Busy");
    busy.claimBusy = true;
    bus->AddPrinter("1-4.2", busy);
    bus->AddPrinter("1-4.3", Acme());
    bus->AddKeyboard("1-4.1");
    struct Case {
        std::string path;
        int code;
        const char* says;
    };
    // In order: a printer whose claim is busy, the keyboard, an empty port, interface 1 of a real
    // printer, and an address that does not parse.
    for (const auto& c : {Case{kPrinter, EBUSY, "print system"},
                          Case{"usb:1-4.1:0", ENODEV, "no printer interface"},  // the keyboard
                          Case{"usb:1-4.7:0", ENODEV, "no printer interface"},  // nothing there
                          Case{"usb:1-4.3:1", ENODEV, "no printer interface"},
                          Case{"usb:1-x:0", ENOENT, "usb:BUS-PORTS:INTERFACE"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::OpenDevice(c.path), platform::kInvalidHandle);
        EXPECT_EQ(platform::LastError(), c.code);
        EXPECT_NE(platform::ErrorText(c.code).find(c.says), std::string::npos)
            << platform::ErrorText(c.code);
    }
    // Naming the keyboard directly still never opens it.
    EXPECT_EQ(bus->Opens("1-4.1"), 0);
    // A second open of an interface that is open already is busy, and names no print system.
    platform::Handle h = platform::OpenDevice("usb:1-4.3:0");
    ASSERT_NE(h, platform::kInvalidHandle);
    EXPECT_EQ(platform::OpenDevice("usb:1-4.3:0"), platform::kInvalidHandle);
    EXPECT_TRUE(platform::IsDeviceBusy(platform::LastError()));
    platform::Close(h);
    h = platform::OpenDevice("usb:1-4.3:0");  // released by the close
    EXPECT_NE(h, platform::kInvalidHandle);
    platform::Close(h);
}

TEST_F(UsbLibusb, OpenConnectionOfABusyPrinterNamesThePrintSystem) {
    bus->AddPrinter("1-4.2", Acme());
    manager->EnumerateUsbPrinters();
    ASSERT_EQ(g_nUsbPrinters, 1);
    platform::Handle holder = platform::OpenDevice(kPrinter);  // the print system, say
    ASSERT_NE(holder, platform::kInvalidHandle);
    EXPECT_EQ(Open("Acme Laser 9"), nullptr);
    const std::string text = g_strLinkError.Get();
    // The message starts with the not-found line and adds that the printer is busy.
    EXPECT_EQ(text.rfind("USB Printer <<Acme Laser 9>> could not be found!", 0), 0u) << text;
    EXPECT_NE(text.find("busy"), std::string::npos) << text;
    platform::Close(holder);
}

TEST_F(UsbLibusb, NoPermissionNamesTheUdevRuleAndTheLpGroup) {
    bus->AddPrinter("1-4.2", Acme());
    gchar* root = umockdev_testbed_get_root_dir(bus->Testbed());
    const std::string dir = root;
    g_free(root);
    // The testbed is private to root: let others use it, all but the printer's node.
    ASSERT_EQ(std::system(("chmod -R a+rwX " + dir).c_str()), 0);
    const std::string node = dir + "/dev/bus/usb/001/003";
    ASSERT_EQ(::chmod(node.c_str(), 0), 0) << node;
    // Root passes every permission check; a file-system identity of nobody does not.
    int code = 0;
    // The file-system identity on Linux is per thread, so only this thread drops to nobody and the
    // rest of the test stays root.
    std::thread([&] {
        ::setfsuid(65534);
        ::setfsgid(65534);
        // If the open succeeded, code stays 0 and the IsAccessDenied check after the join fails.
        if (platform::OpenDevice(kPrinter) == platform::kInvalidHandle)
            code = platform::LastError();
        const std::string text = platform::ErrorText(code);
        EXPECT_NE(text.find("70-pellmar-usb-printers.rules"), std::string::npos) << text;
        EXPECT_NE(text.find("lp group"), std::string::npos) << text;
    }).join();
    EXPECT_TRUE(platform::IsAccessDenied(code)) << code;
}

TEST_F(UsbLibusb, StallEndsTheFlashWithItsCause) {
    auto o = Acme();
    // The endpoint stalls after 8192 bytes, so a 64 KiB file cannot finish.
    o.stallAfter = 8192;
    bus->AddPrinter("1-4.2", o);
    manager->EnumerateUsbPrinters();
    TempFile file(PrintPattern(64 * 1024));
    CONNECTION_SLOT* slot = Open("Acme Laser 9");
    ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
    EXPECT_FALSE(Send(slot, file));
    const std::string text = LastErrorText();
    EXPECT_EQ(text.rfind("Write failed with error code " + std::to_string(EPIPE), 0), 0u) << text;
    EXPECT_NE(text.find("stalled"), std::string::npos) << text;
    // Nothing past the stall point reaches the printer.
    EXPECT_EQ(bus->Recorded("1-4.2").size(), 8192u);
}

TEST_F(UsbLibusb, UnplugMidFlashSaysThePrinterWasDisconnected) {
    auto o = Acme();
    // 3 * 4096 = 12288 bytes reach the printer before it is unplugged.
    o.unplugAfter = 3 * 4096;
    bus->AddPrinter("1-4.2", o);
    manager->EnumerateUsbPrinters();
    TempFile file(PrintPattern(64 * 1024));
    CONNECTION_SLOT* slot = Open("Acme Laser 9");
    ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
    EXPECT_FALSE(Send(slot, file));
    const std::string text = LastErrorText();
    EXPECT_EQ(text.rfind("Write failed with error code " + std::to_string(ENODEV), 0), 0u) << text;
    EXPECT_NE(text.find("disconnected"), std::string::npos) << text;
    // A failed transfer leaves the slot inactive without any done handler closing it.
    EXPECT_EQ(slot->bActive.load(), 0);
}

TEST_F(UsbLibusb, PrinterThatStopsTakingDataIsBoundedAndStops) {
    auto o = Acme();
    o.stopAfter = 8192;
    bus->AddPrinter("1-4.2", o);
    manager->EnumerateUsbPrinters();
    TempFile file(PrintPattern(64 * 1024));
    CONNECTION_SLOT* slot = Open("Acme Laser 9");
    ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
    // Started without Send, so no done handler is set and the worker stays until closed from
    // outside.
    ASSERT_TRUE(manager->StartTransfer(slot, CTransferFile::Open(file.Path())));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (bus->Recorded("1-4.2").size() < 8192 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // After the first 8192 bytes, the worker stays blocked on the next write without failing, so
    // neither done nor error may have arrived.
    std::this_thread::sleep_for(300ms);  // the printer holds the next chunk
    EXPECT_EQ(window.Count(WM_LINK_DONE), 0u);
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);
    // Stopping from outside ends the worker within a second, with nothing more written.
    const auto stop = std::chrono::steady_clock::now();
    manager->CloseAllConnections();
    EXPECT_TRUE(manager->WaitForWorkers(1s));
    // WaitForWorkers gets 1 s, and the whole stop may take at most 1.5 s measured from before the
    // close.
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 1500ms);
    EXPECT_EQ(bus->Recorded("1-4.2").size(), 8192u);

    // A write with a time-out on such a printer returns in time with nothing taken.
    platform::Handle device = platform::OpenDevice(kPrinter);
    ASSERT_NE(device, platform::kInvalidHandle);
    std::uint8_t chunk[512] = {'x'};
    // Starts at 1, so reading 0 afterwards shows that Write set it.
    std::uint32_t written = 1;
    // A write that times out still returns true, with zero bytes taken.
    EXPECT_TRUE(platform::Write(device, chunk, sizeof chunk, &written, 100));
    EXPECT_EQ(written, 0u);
    platform::Close(device);
}

TEST_F(UsbLibusb, ReadsKeepEveryByteOfALongReplyAndOneWayPrintersCannotBeRead) {
    auto o = Acme();
    o.protocol.recordAll = true;
    bus->AddPrinter("1-4.2", o);
    auto oneWay = Acme();
    oneWay.interfaceProtocol = 1;
    bus->AddPrinter("1-4.3", oneWay);
    platform::Handle h = platform::OpenDevice(kPrinter);
    ASSERT_NE(h, platform::kInvalidHandle);
    const std::uint8_t identify[] = {0xA5, 0x00, 0x03, 0x50, 0x01, 0x00};
    std::uint32_t n = 0;
    ASSERT_TRUE(platform::Write(h, identify, sizeof identify, &n, 1000));
    ASSERT_EQ(n, sizeof identify);
    // The answer comes in one packet; reading it a few bytes at a time loses nothing.
    std::vector<std::uint8_t> reply;
    std::uint8_t part[5];
    // Reads 5 bytes at a time until a read fails or returns nothing. Every byte of the reply must
    // survive the small buffer.
    while (platform::Read(h, part, sizeof part, &n, 200) && n > 0)
        reply.insert(reply.end(), part, part + n);
    const auto expected = emu::IdentityReply("Acme", "Laser 9");
    EXPECT_EQ(reply, expected);
    // Nothing more came: the read returns in time with nothing.
    EXPECT_TRUE(platform::Read(h, part, sizeof part, &n, 100));
    EXPECT_EQ(n, 0u);
    platform::Close(h);

    h = platform::OpenDevice("usb:1-4.3:0");
    ASSERT_NE(h, platform::kInvalidHandle);
    // Interface protocol 1 is one-way: Read fails and the error is reported as read-not-supported.
    EXPECT_FALSE(platform::Read(h, part, sizeof part, &n, 100));
    EXPECT_TRUE(platform::IsReadNotSupported(platform::LastError()));
    platform::Close(h);
}

TEST_F(UsbLibusb, DescriptorsThatLieAreNotListedAndNotOpened) {
    // Concatenates a device descriptor and a configuration descriptor that holds the given
    // interfaces.
    auto device = [](std::vector<FakeInterface> interfaces) {
        auto d = UsbDeviceDescriptor(0, 0x1111);
        auto c = UsbConfigDescriptor(interfaces);
        d.insert(d.end(), c.begin(), c.end());
        return d;
    };
    // No bulk endpoint, a zero packet size, the wrong subclass, and a configuration cut short.
    bus->AddDevice("1-4.1", device({{0, 0, 7, 1, 2, {{0x81, 3, 8}}}}));
    bus->AddDevice("1-4.2", device({{0, 0, 7, 1, 2, {{0x01, 2, 0}, {0x82, 2, 0}}}}));
    bus->AddDevice("1-4.3", device({{0, 0, 7, 2, 2, {{0x01, 2, 64}, {0x82, 2, 64}}}}));
    auto truncated = device({{0, 0, 7, 1, 2, {{0x01, 2, 64}, {0x82, 2, 64}}}});
    // Drops the last 10 bytes, so the configuration is shorter than it declares.
    truncated.resize(truncated.size() - 10);
    bus->AddDevice("1-4.4", truncated);
    // A printer whose bidirectional setting lacks an IN endpoint is taken as one-way.
    bus->AddDevice("1-4.5", device({{0, 0, 7, 1, 2, {{0x01, 2, 64}}}}));
    // Only the one-way printer is listed, and no device is opened while the descriptors are
    // checked.
    EXPECT_EQ(Class0(), (std::vector<std::string>{"usb:1-4.5:0"}));
    for (const char* port : {"1-4.1", "1-4.2", "1-4.3", "1-4.4", "1-4.5"})
        EXPECT_EQ(bus->Opens(port), 0) << port;
}

TEST_F(UsbLibusb, InterfaceThatVanishesBeforeTheOpen) {
    bus->AddPrinter("1-4.2", Acme());
    ASSERT_EQ(Class0(), (std::vector<std::string>{kPrinter}));
    bus->Unplug("1-4.2");
    // Gives the unplug time to take effect before the open.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(platform::OpenDevice(kPrinter), platform::kInvalidHandle);
    EXPECT_EQ(platform::LastError(), ENODEV);
}

TEST_F(UsbLibusb, DeviceIdAndPortOfAPrinter) {
    auto o = Acme();
    o.deviceId = "MFG:Acme;MDL:Laser 9;CMD:PCL,PJL;SERN:AC-77;";
    bus->AddPrinter("1-4.2", o);
    auto hostile = Acme("Hostile");
    // The length field claims 4000 bytes, the text has no end and carries control characters.
    hostile.rawDeviceIdReply = {0x0F, 0xA0, 'M', 'F', 'G', ':', 'E', 'v', 'i',
                                'l',  0x07, ';', 'M', 'D', 'L', ':', 'X', '\n'};
    bus->AddPrinter("1-4.3", hostile);
    // The configured ID comes back unchanged, and the port is the bus path given to AddPrinter.
    EXPECT_EQ(platform::ReadDeviceId(kPrinter), "MFG:Acme;MDL:Laser 9;CMD:PCL,PJL;SERN:AC-77;");
    EXPECT_EQ(platform::UsbPortOf(kPrinter), "1-4.2");
    auto id = platform::ReadDeviceId("usb:1-4.3:0");
    ASSERT_TRUE(id);
    // The ID is cut where the data ends, not at the claimed length. The control character becomes
    // a space and the trailing newline is dropped.
    EXPECT_EQ(*id, "MFG:Evil ;MDL:X");
    auto fields = platform::ParseDeviceId(*id);
    // The space before ";" is trimmed from the manufacturer, and no serial field is present.
    EXPECT_EQ(fields.manufacturer, "Evil");
    EXPECT_EQ(fields.model, "X");
    EXPECT_FALSE(fields.serial);
    // A port with no device gives an empty result.
    EXPECT_FALSE(platform::ReadDeviceId("usb:1-4.9:0"));
    EXPECT_EQ(bus->UnknownRequests("1-4.2"), 0);
}

// The kernel driver's printer node: its device ID through the driver's ioctl, its port from udev.
gboolean AnswerDeviceIdIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // Anything other than a read request of type 'P' and number 1 fails with ENOTTY. Returning
    // TRUE tells umockdev the request was handled.
    if (_IOC_TYPE(request) != 'P' || _IOC_NR(request) != 1 || _IOC_DIR(request) != _IOC_READ) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    const std::string id = "MFG:Acme;MDL:Node 3;SN:N3;";
    // The ID is prefixed by a two-byte big-endian length that counts itself: 26 characters plus 2
    // gives {0, 28}.
    std::vector<std::uint8_t> reply = {0, static_cast<std::uint8_t>(id.size() + 2)};
    reply.insert(reply.end(), id.begin(), id.end());
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Resolves the pointer argument to a buffer of the size encoded in the request.
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(arg, 0, _IOC_SIZE(request), nullptr);
    // Copies at most the declared size, so a smaller buffer gets a truncated reply.
    std::memcpy(buffer->data, reply.data(),
                std::min<std::size_t>(reply.size(), _IOC_SIZE(request)));
    // Drops the reference that umockdev_ioctl_data_resolve returned.
    g_object_unref(buffer);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

TEST_F(UsbLibusb, DeviceIdAndPortOfAKernelPrinterNode) {
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(AnswerDeviceIdIoctl), nullptr);
    ASSERT_TRUE(umockdev_testbed_attach_ioctl(bus->Testbed(), "/dev/usb/lp0", handler, nullptr));
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-6";
    // Three udev records: the usbmisc node lp0 under interface 1-6:1.0, that interface bound to
    // usblp, and the USB device 1-6 above it. UsbPortOf reaches "1-6" through that parent chain.
    ASSERT_TRUE(umockdev_testbed_add_from_string(
        bus->Testbed(),
        ("P: " + usb +
         "/1-6:1.0/usbmisc/lp0\nN: usb/lp0\nE: DEVNAME=/dev/usb/lp0\n"
         "E: SUBSYSTEM=usbmisc\nE: MAJOR=180\nE: MINOR=0\nA: dev=180:0\n\n"
         "P: " +
         usb +
         "/1-6:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usblp\n\n"
         "P: " +
         usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n\n")
            .c_str(),
        nullptr));
    EXPECT_EQ(platform::ReadDeviceId("/dev/usb/lp0"), "MFG:Acme;MDL:Node 3;SN:N3;");
    EXPECT_EQ(platform::UsbPortOf("/dev/usb/lp0"), "1-6");
    // lp9 has no record, so there is no port.
    EXPECT_EQ(platform::UsbPortOf("/dev/usb/lp9"), std::nullopt);
    umockdev_testbed_detach_ioctl(bus->Testbed(), "/dev/usb/lp0", nullptr);
    g_object_unref(handler);
}

// The real pellmar-cli as a child process on the same fake bus (it inherits the preload).
TEST_F(UsbLibusb, CliListsAndFlashesAPrinterWithoutKernelNode) {
    bus->AddKeyboard("1-4.1");
    bus->AddPrinter("1-4.2", Acme());
    // The JSON record combines the listing name, the bus address, the device ID reported by the
    // fake printer, its parsed fields, and the port.
    ProcessResult list = RunCli({"list", "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("\"name\": \"Acme Laser 9\", \"path\": \"usb:1-4.2:0\", "
                            "\"device_id\": \"MFG:Acme;MDL:Laser 9;CMD:PCL;SN:AC0001;\", "
                            "\"manufacturer\": \"Acme\", \"model\": \"Laser 9\", "
                            "\"serial\": \"AC0001\", \"usb_port\": \"1-4.2\"}"),
              std::string::npos)
        << list.out;

    auto bytes = PrintPattern(4097);
    TempFile file(bytes);
    // A pace of 0 ms keeps the child's transfer short; all 4097 bytes must arrive.
    ProcessResult flash = RunCli({"flash", file.Path(), "--pace-ms", "0"});
    ASSERT_EQ(flash.exitCode, 0) << flash.err;
    EXPECT_NE(flash.out.find("Sent 4097 bytes to Acme Laser 9"), std::string::npos) << flash.out;
    EXPECT_EQ(bus->Recorded("1-4.2"), bytes);
    EXPECT_EQ(bus->Opens("1-4.1"), 0);
    EXPECT_EQ(bus->UnknownRequests("1-4.2"), 0);
}

// The printer the bus offers, named again by two other spellings of its address, is asked once
// and listed once, under the address as the bus gives it.
TEST_F(UsbLibusb, CliListsAPrinterNamedByOtherSpellingsOnce) {
    bus->AddPrinter("1-4.2", Acme());
    // The two spellings differ from the bus address only in leading zeros.
    ProcessResult list = RunCli({"list", "--device", "usb:01-4.2:0", "--device", "usb:1-004.2:00"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // Only one line is printed: index, name and address separated by tabs, with the address
    // spelled as the bus gives it.
    EXPECT_EQ(list.out, "0\tAcme Laser 9\t" + kPrinter + "\n");
    EXPECT_NE(
        list.err.find("usb:1-004.2:00 was not listed: it leads to the same device as " + kPrinter),
        std::string::npos)
        << list.err;
    // The three spellings lead to one identify query, not three.
    EXPECT_EQ(bus->IdentifyQueries("1-4.2"), 1);
}

TEST_F(UsbLibusb, CliFlashToAHeldPrinterPointsAtThePrintSystem) {
    bus->AddPrinter("1-4.2", Acme());
    // The printer is listed first, while it is still free.
    ProcessResult list = RunCli({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    platform::Handle holder = platform::OpenDevice(kPrinter);
    ASSERT_NE(holder, platform::kInvalidHandle);
    TempFile file(PrintPattern(100));
    ProcessResult flash = RunCli({"flash", file.Path(), "--device", kPrinter});
    EXPECT_NE(flash.exitCode, 0);
    // Released before the checks, so a failed check does not leave the device held.
    platform::Close(holder);
    EXPECT_NE(flash.err.find("no printer found"), std::string::npos) << flash.err;
    EXPECT_NE(flash.err.find("print system"), std::string::npos) << flash.err;
    EXPECT_NE(flash.err.find("70-pellmar-usb-printers.rules"), std::string::npos) << flash.err;
}

}  // namespace
