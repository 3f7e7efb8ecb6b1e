// Printers plugged in and removed under umockdev: the printer watch runs discovery again when the
// uevents come, and pellmar-cli's list --watch prints a line for each printer added or removed.
// Runs under umockdev-wrapper.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/json_reader.h"
#include "cli/session.h"
#include "cli/station.h"
#include "cli/wait_printer.h"
#include "cli/watch_printers.h"
#include "connection/discovery.h"
#include "connection/printer_watch.h"
#include "printer_emulator.h"
#include "support/temp_file.h"

namespace {

using namespace std::chrono_literals;

// A printer interface (class 07) on USB port 3-N with its node lpN, and the node's sysfs path.
std::string Usb(int n) {
    return "/devices/pci0000:00/0000:00:14.0/usb3/3-" + std::to_string(n);
}
std::string Node(int n) {
    return Usb(n) + "/3-" + std::to_string(n) + ":1.0/usbmisc/lp" + std::to_string(n);
}
std::string PrinterDescription(int n) {
    const std::string minor = std::to_string(n);
    const std::string itf = Usb(n) + "/3-" + minor + ":1.0";
    return "P: " + Node(n) + "\nN: usb/lp" + minor + "\nE: DEVNAME=/dev/usb/lp" + minor +
           "\nE: SUBSYSTEM=usbmisc\nE: MAJOR=180\nE: MINOR=" + minor + "\nA: dev=180:" + minor +
           "\n\nP: " + itf +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usblp\n"
           "A: bInterfaceClass=07\nA: bInterfaceSubClass=01\nA: bInterfaceProtocol=02\n\n"
           "P: " +
           Usb(n) + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=1234\n\n";
}

class UdevWatch : public ::testing::Test {
protected:
    void SetUp() override {
        testbed = umockdev_testbed_new();
        if (!umockdev_in_mock_environment())
            GTEST_SKIP() << "not under umockdev-wrapper";
        ::unsetenv("PELLMAR_DEVICES");
    }
    void TearDown() override {
        emulators.clear();
        if (testbed)
            g_object_unref(testbed);
        PublishUsbPrinters({});
    }
    // Plugs in a printer that answers as "Acme <model>".
    void PlugIn(int n, const char* model) {
        GError* error = nullptr;
        ASSERT_TRUE(
            umockdev_testbed_add_from_string(testbed, PrinterDescription(n).c_str(), &error))
            << (error ? error->message : "");
        const int fd =
            umockdev_testbed_get_dev_fd(testbed, ("/dev/usb/lp" + std::to_string(n)).c_str());
        ASSERT_GE(fd, 0);
        emu::EmulatorOptions o;
        o.protocol.text1 = "Acme";
        o.protocol.text3 = model;
        emulators.push_back(std::make_unique<emu::PrinterEmulator>(o));
        ASSERT_TRUE(emulators.back()->StartOnFd(fd));
    }
    void Unplug(int n) {
        umockdev_testbed_uevent(testbed, ("/sys" + Node(n)).c_str(), "remove");
        umockdev_testbed_remove_device(testbed, ("/sys" + Node(n)).c_str());
    }

    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<emu::PrinterEmulator>> emulators;
};

// Waits until the file holds a line with `needle`, at most 10 s; returns its lines.
bool WaitForLine(const std::string& path, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(UdevWatch, ListWatchPrintsPrintersAddedAndRemoved) {
    PlugIn(1, "Laser 9");
    CConnectionManager manager{CConnectionManager::NoDiscovery{}};
    manager.EnumerateUsbPrinters();
    ASSERT_EQ(UsbPrintersSnapshot().size(), 1u);

    TempFile output({});
    std::FILE* out = std::fopen(output.Path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::atomic<bool> stop{false};
    int code = -1;
    std::thread watch(
        [&] { code = cli::WatchPrinters(manager, true, out, [&] { return stop.load(); }); });
    EXPECT_TRUE(WaitForLine(output.Path(), "\"Acme Laser 9\""));

    PlugIn(2, "Jet 3");
    EXPECT_TRUE(WaitForLine(output.Path(), "\"Acme Jet 3\""));
    Unplug(1);
    EXPECT_TRUE(WaitForLine(output.Path(), "\"removed\""));
    stop = true;
    watch.join();
    std::fclose(out);
    EXPECT_EQ(code, 0);

    std::ifstream in(output.Path());
    std::vector<cli::JsonObject> lines;
    for (std::string line; std::getline(in, line);) {
        auto object = cli::ParseJsonObject(line);
        ASSERT_TRUE(object.has_value()) << line;
        lines.push_back(*object);
    }
    ASSERT_EQ(lines.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {"added", "Acme Laser 9", "/dev/usb/lp1"},
        {"added", "Acme Jet 3", "/dev/usb/lp2"},
        {"removed", "Acme Laser 9", "/dev/usb/lp1"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i]["event"].text, std::get<0>(expected[i]));
        EXPECT_EQ(lines[i]["name"].text, std::get<1>(expected[i]));
        EXPECT_EQ(lines[i]["path"].text, std::get<2>(expected[i]));
        // The fields of list --json come along (null where the printer does not tell).
        for (const char* key : {"row", "device_id", "manufacturer", "model", "serial", "usb_port"})
            EXPECT_EQ(lines[i].count(key), 1u) << key;
    }
    EXPECT_EQ(lines[1]["row"].number, 1);
    EXPECT_EQ(lines[2]["row"].number, 0);
    // The table now holds the one left, as OpenConnection will find it.
    std::string path;
    EXPECT_TRUE(FindUsbPrinterPath("Acme Jet 3", &path));
    EXPECT_EQ(path, "/dev/usb/lp2");
    EXPECT_FALSE(FindUsbPrinterPath("Acme Laser 9", &path));
}

// Text lines show names in their printable form: a printer's answer with terminal controls and a
// line break cannot clear the screen or forge a line.
TEST_F(UdevWatch, ListWatchTextLinesShowHostileNamesEscaped) {
    PlugIn(7, "Laser\x1b[2J 9");
    CConnectionManager manager{CConnectionManager::NoDiscovery{}};
    manager.EnumerateUsbPrinters();
    TempFile output({});
    std::FILE* out = std::fopen(output.Path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::atomic<bool> stop{false};
    std::thread watch(
        [&] { cli::WatchPrinters(manager, false, out, [&] { return stop.load(); }); });
    EXPECT_TRUE(WaitForLine(output.Path(), "Laser\\x1b[2J 9"));
    PlugIn(8, "Jet\n3");
    EXPECT_TRUE(WaitForLine(output.Path(), "added\t1\tAcme Jet\\x0a3\t/dev/usb/lp8"));
    stop = true;
    watch.join();
    std::fclose(out);
    std::ifstream in(output.Path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string lines = text.str();
    EXPECT_EQ(lines.find('\x1b'), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

TEST_F(UdevWatch, APrinterHeldByAnOpenSlotIsNotAskedAndKeepsItsRow) {
    PlugIn(4, "Laser 9");
    CConnectionManager manager{CConnectionManager::NoDiscovery{}};
    manager.EnumerateUsbPrinters();
    const int queries = emulators[0]->IdentifyQueries();
    CONNECTION_REQUEST request;
    request.nType = CONN_USB;
    request.strPort = "Acme Laser 9";
    ASSERT_NE(manager.OpenConnection(request), nullptr) << g_strLinkError.Get();
    const auto table = manager.RediscoverUsbPrinters();
    ASSERT_EQ(table.size(), 1u);
    EXPECT_STREQ(table[0].szName, "Acme Laser 9");
    EXPECT_EQ(emulators[0]->IdentifyQueries(), queries);
    manager.CloseAllConnections();
}

TEST_F(UdevWatch, FlashWaitReturnsOnceTheNamedPrinterIsPluggedIn) {
    PlugIn(5, "Laser 9");
    CConnectionManager manager{CConnectionManager::NoDiscovery{}};
    manager.EnumerateUsbPrinters();
    cli::WaitOption wait;
    wait.given = true;
    wait.seconds = 20;
    // Another printer is there, and one comes later; only the named one ends the wait.
    std::thread plug([&] {
        std::this_thread::sleep_for(300ms);
        PlugIn(6, "Jet 3");
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cli::WaitForPrinter(manager, std::string("Acme Jet 3"), wait), cli::kExitOk);
    plug.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    std::string path;
    EXPECT_TRUE(FindUsbPrinterPath("Acme Jet 3", &path));
    EXPECT_EQ(path, "/dev/usb/lp6");

    // A printer that is there already ends it at once; one that never comes, at the limit.
    EXPECT_EQ(cli::WaitForPrinter(manager, std::string("Acme Laser 9"), wait), cli::kExitOk);
    wait.seconds = 1;
    EXPECT_EQ(cli::WaitForPrinter(manager, std::string("Acme Nowhere"), wait), cli::kExitNotFound);
}

// The station on printer nodes: the printer there at the start and the one plugged in later are
// each flashed once, whole; a result line and a log line each (no serial: the node tells none).
TEST_F(UdevWatch, StationFlashesPrinterNodesAsTheyArePluggedIn) {
    PlugIn(7, "Laser 9");
    CConnectionManager manager{CConnectionManager::NoDiscovery{}};
    manager.EnumerateUsbPrinters();
    std::vector<std::uint8_t> bytes(3 * 4096 + 7);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    TempFile file(bytes);
    TempFile output({});
    TempFile log({});
    std::FILE* out = std::fopen(output.Path().c_str(), "w");
    std::FILE* logFile = std::fopen(log.Path().c_str(), "a");
    ASSERT_NE(out, nullptr);
    ASSERT_NE(logFile, nullptr);
    cli::StationOptions options;
    options.file = file.Path();
    options.size = static_cast<std::int64_t>(bytes.size());
    options.count = 2;
    options.log = logFile;
    std::atomic<bool> stop{false};
    int code = -1;
    std::thread station(
        [&] { code = cli::RunStation(manager, options, out, [&] { return stop.load(); }); });
    EXPECT_TRUE(WaitForLine(output.Path(), "#1 ok: Acme Laser 9 at /dev/usb/lp7"));
    PlugIn(8, "Jet 3");
    EXPECT_TRUE(WaitForLine(output.Path(), "Station: 2 units, 2 ok, 0 failed"));
    stop = true;  // only if the station did not end by itself
    station.join();
    std::fclose(out);
    std::fclose(logFile);
    EXPECT_EQ(code, cli::kExitOk);
    EXPECT_EQ(emulators[0]->Recorded(), bytes);
    EXPECT_EQ(emulators[1]->Recorded(), bytes);
    EXPECT_TRUE(WaitForLine(output.Path(), "#2 ok: Acme Jet 3 at /dev/usb/lp8"));
    std::ifstream in(log.Path());
    std::vector<cli::JsonObject> lines;
    for (std::string line; std::getline(in, line);)
        if (auto object = cli::ParseJsonObject(line))
            lines.push_back(*object);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"].text, "/dev/usb/lp7");
    EXPECT_EQ(lines[1]["path"].text, "/dev/usb/lp8");
    for (auto& line : lines) {
        EXPECT_EQ(line["serial"].kind, cli::JsonScalar::Kind::Null);
        EXPECT_EQ(line["bytes"].number, static_cast<double>(bytes.size()));
        EXPECT_TRUE(line["ok"].boolean);
    }
}

}  // namespace
