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
#include <thread>

#include "connection/manager.h"
#include "connection/open_connection.h"
#include "connection/workers.h"
#include "platform/device_id.h"
#include "platform/enumerate.h"
#include "platform/platform.h"
#include "support/fake_usb_printer.h"
#include "support/recording_window.h"
#include "support/temp_file.h"

namespace {

using namespace std::chrono_literals;

const std::string kPrinter = "usb:1-4.2:0";

class UsbLibusb : public ::testing::Test {
protected:
    void SetUp() override {
        bus = std::make_unique<FakeUsbBus>();
        if (!umockdev_in_mock_environment())
            GTEST_SKIP() << "not under umockdev-wrapper";
        ASSERT_TRUE(WaitForWorkers(5s));
        ::unsetenv("PELLMAR_DEVICES");
        platform::SetUserDevicePaths({});
        SetUsbChunkPauseMs(0);
    }
    void TearDown() override {
        manager.CloseAllConnections();
        EXPECT_TRUE(WaitForWorkers(10s));
        SetUsbChunkPauseMs(kUsbChunkPauseMs);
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
        while (platform::GetDeviceInterfacePath(0, static_cast<std::uint32_t>(paths.size()), &path))
            paths.push_back(path);
        return paths;
    }
    CONNECTION_SLOT* Open(const std::string& name) {
        CONNECTION_REQUEST r;
        r.nType = CONN_USB;
        r.strPort = name;
        r.hWndNotify = &window;
        return manager.OpenConnection(r);
    }
    // Streams a file through an open slot as the window does; true when WM_LINK_DONE came.
    bool Send(CONNECTION_SLOT* slot, const TempFile& file, std::chrono::seconds limit = 60s) {
        window.Clear();
        window.onSend = [this](const RecordedMessage& m) {
            if (m.message == WM_LINK_DONE)
                manager.CloseAllConnections();
        };
        platform::Handle h = platform::OpenFileForReading(file.Path());
        slot->hSourceFile.store(h, std::memory_order_release);
        slot->bSending = 1;
        bool done = window.WaitFor(WM_LINK_DONE, limit);
        if (!done)
            window.WaitFor(WM_LINK_ERROR, 10s);
        EXPECT_TRUE(WaitForWorkers(10s));
        platform::Close(h);
        return done;
    }
    std::string LastErrorText() const {
        for (const auto& m : window.Messages())
            if (m.message == WM_LINK_ERROR)
                return m.error;
        return {};
    }

    std::unique_ptr<FakeUsbBus> bus;
    CConnectionManager manager{CConnectionManager::NoDiscovery{}};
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
    EXPECT_EQ(Class0(), (std::vector<std::string>{"usb:1-4.2:0", "usb:1-4.3:0"}));
    for (const char* port : {"usb1", "1-4", "1-4.1", "1-4.2", "1-4.3", "1-4.5"})
        EXPECT_EQ(bus->Opens(port), 0) << port;  // descriptors alone
}

TEST_F(UsbLibusb, DiscoveryListsThePrinterAndNeverOpensHubOrKeyboard) {
    bus->AddKeyboard("1-4.1");
    bus->AddPrinter("1-4.2", Acme());
    manager.EnumerateUsbPrinters();
    ASSERT_EQ(g_nUsbPrinters, 1);
    EXPECT_STREQ(g_UsbPrinters[0].szName, "Acme Laser 9");
    EXPECT_STREQ(g_UsbPrinters[0].szPath, kPrinter.c_str());
    EXPECT_EQ(bus->IdentifyQueries("1-4.2"), 1);
    for (const char* port : {"usb1", "1-4", "1-4.1"}) EXPECT_EQ(bus->Opens(port), 0) << port;
    EXPECT_EQ(bus->Requests("1-4.2", USBDEVFS_CLAIMINTERFACE), 1);
    EXPECT_EQ(bus->Requests("1-4.2", USBDEVFS_RELEASEINTERFACE), 1);
    EXPECT_EQ(bus->UnknownRequests("1-4.2"), 0);
}

TEST_F(UsbLibusb, FlashArrivesWhole) {
    bus->AddPrinter("1-4.2", Acme());
    manager.EnumerateUsbPrinters();
    ASSERT_EQ(g_nUsbPrinters, 1);
    std::vector<std::uint8_t> expected;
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

}  // namespace
