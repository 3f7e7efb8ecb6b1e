// Hotplug under umockdev: uevents for printer nodes and for USB interfaces of the printer class
// reach the watcher's callback as added and removed; other devices do not; nothing arrives once
// the watcher has stopped. Runs under umockdev-wrapper.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/hotplug.h"

namespace {

using Kind = platform::HotplugEvent::Kind;

const char* const kUsb = "/devices/pci0000:00/0000:00:14.0/usb1/1-4";

// A USB device with one interface of class `cls` and, for a printer, its kernel node lpN.
std::string Description(int port, const char* cls, const char* node) {
    const std::string usb = std::string(kUsb) + "." + std::to_string(port);
    const std::string itf = usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0";
    std::string d;
    if (node) {
        d += "P: " + itf + "/usbmisc/" + node + "\nN: usb/" + node + "\nE: DEVNAME=/dev/usb/" +
             node + "\nE: SUBSYSTEM=usbmisc\nE: MAJOR=180\nE: MINOR=" + std::to_string(port) +
             "\n\n";
    }
    d += "P: " + itf + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=" +
         std::to_string(std::stoi(cls)) + "/1/2\nA: bInterfaceClass=" + cls + "\n\n";
    d += "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=1234\n\n";
    return d;
}

class UdevHotplug : public ::testing::Test {
protected:
    void SetUp() override {
        testbed = umockdev_testbed_new();
        if (!umockdev_in_mock_environment())
            GTEST_SKIP() << "not under umockdev-wrapper";
    }
    void TearDown() override {
        watcher.Stop();
        if (testbed)
            g_object_unref(testbed);
    }
    void Add(int port, const char* cls, const char* node) {
        GError* error = nullptr;
        ASSERT_TRUE(
            umockdev_testbed_add_from_string(testbed, Description(port, cls, node).c_str(), &error))
            << (error ? error->message : "");
    }
    static std::string Interface(int port) {
        const std::string usb = std::string("/sys") + kUsb + "." + std::to_string(port);
        return usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0";
    }
    void Uevent(const std::string& syspath, const char* action) {
        umockdev_testbed_uevent(testbed, syspath.c_str(), action);
    }
    void Start() {
        ASSERT_TRUE(watcher.Start([this](const platform::HotplugEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
            cv.notify_all();
        }));
    }
    // Waits until an event of this kind and path has come.
    bool WaitFor(Kind kind, const std::string& path) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const auto& e : events)
                if (e.kind == kind && e.path == path)
                    return true;
            return false;
        });
    }
    std::vector<platform::HotplugEvent> Events() {
        std::lock_guard lock(mutex);
        return events;
    }

    UMockdevTestbed* testbed = nullptr;
    platform::CHotplugWatcher watcher;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<platform::HotplugEvent> events;
};

TEST_F(UdevHotplug, PrinterNodesAndPrinterInterfacesComeAndGo) {
    Start();
    // Adding a device to the testbed sends its "add" uevents (the node first, then its parents).
    // Devices that are no printers first: a keyboard's interface and a HID node.
    Add(1, "03", "hiddev0");
    Add(2, "07", "lp0");
    ASSERT_TRUE(WaitFor(Kind::Added, "/dev/usb/lp0"));
    ASSERT_TRUE(WaitFor(Kind::Added, Interface(2)));

    // A printer reached through libusb only: its interface, no kernel node.
    Add(3, "07", nullptr);
    ASSERT_TRUE(WaitFor(Kind::Added, Interface(3)));

    Uevent(Interface(1) + "/usbmisc/hiddev0", "remove");
    Uevent(Interface(1), "remove");
    Uevent(Interface(2) + "/usbmisc/lp0", "remove");
    Uevent(Interface(2), "remove");
    Uevent(Interface(3), "remove");
    ASSERT_TRUE(WaitFor(Kind::Removed, Interface(3)));

    // Only the printers' events came, in order.
    std::vector<std::pair<Kind, std::string>> seen;
    for (const auto& e : Events()) seen.emplace_back(e.kind, e.path);
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::Added, "/dev/usb/lp0"}, {Kind::Added, Interface(2)},
        {Kind::Added, Interface(3)},   {Kind::Removed, "/dev/usb/lp0"},
        {Kind::Removed, Interface(2)}, {Kind::Removed, Interface(3)},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(UdevHotplug, NothingArrivesOnceStoppedAndItCanStartAgain) {
    Start();
    EXPECT_TRUE(watcher.Running());
    EXPECT_FALSE(watcher.Start([](const platform::HotplugEvent&) {}));  // runs already
    watcher.Stop();
    EXPECT_FALSE(watcher.Running());
    Add(4, "07", "lp1");
    Uevent(Interface(4) + "/usbmisc/lp1", "add");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(Events().empty());

    Start();
    Uevent(Interface(4) + "/usbmisc/lp1", "change");
    EXPECT_TRUE(WaitFor(Kind::Changed, "/dev/usb/lp1"));
}

}  // namespace
