// The printer table while discovery runs again: what came and what went between two tables, and
// an OpenConnection that reads the table while another thread replaces it (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "connection/discovery.h"
#include "connection/printer_watch.h"
#include "support/connection_test.h"

namespace {

USB_PRINTER_ENTRY Printer(const char* name, const char* path) {
    USB_PRINTER_ENTRY p{};
    std::strncpy(p.szName, name, sizeof p.szName - 1);
    std::strncpy(p.szPath, path, sizeof p.szPath - 1);
    return p;
}

TEST(PrinterTable, ChangesBetweenTwoTables) {
    const auto a = Printer("Acme Laser 9", "/dev/usb/lp0");
    const auto b = Printer("Acme Jet 3", "/dev/usb/lp1");
    const auto bElsewhere = Printer("Acme Jet 3", "/dev/usb/lp2");
    using Kind = PrinterChange::Kind;
    struct Case {
        std::vector<USB_PRINTER_ENTRY> before, after;
        std::vector<std::pair<Kind, std::string>> changes;  // kind and path, removals first
    } cases[] = {
        {{}, {}, {}},
        {{a, b}, {b, a}, {}},  // the order alone is no change
        {{}, {a}, {{Kind::Added, "/dev/usb/lp0"}}},
        {{a, b}, {a}, {{Kind::Removed, "/dev/usb/lp1"}}},
        {{a, b},
         {bElsewhere, a},  // replugged into another port: gone and come
         {{Kind::Removed, "/dev/usb/lp1"}, {Kind::Added, "/dev/usb/lp2"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<Kind, std::string>> got;
        for (const auto& change : ComparePrinterTables(c.before, c.after))
            got.emplace_back(change.kind, change.printer.szPath);
        EXPECT_EQ(got, c.changes);
    }
}

class PrinterTableTest : public ConnectionTest {
protected:
    void TearDown() override {
        ConnectionTest::TearDown();
        PublishUsbPrinters({});
    }
};

TEST_F(PrinterTableTest, OpenConnectionReadsAWholeTableWhileAnotherThreadReplacesIt) {
    const std::vector<USB_PRINTER_ENTRY> listed = {Printer("Acme Laser 9", "/nonexistent/lp0")};
    std::atomic<bool> stop{false};
    std::thread discovery([&] {
        for (int i = 0; !stop.load(); ++i)
            PublishUsbPrinters(i % 2 ? listed : std::vector<USB_PRINTER_ENTRY>{});
    });
    for (int i = 0; i < 200; ++i) {
        window.Clear();
        CONNECTION_REQUEST request = MakeRequest(CONN_USB, "Acme Laser 9", &window);
        ASSERT_EQ(manager->OpenConnection(request), nullptr);
        const LINK_ERROR error = g_strLinkError.GetError();
        EXPECT_EQ(error.kind, LinkErrorKind::NotFound);
        EXPECT_EQ(error.text.rfind("USB Printer <<Acme Laser 9>> could not be found!", 0), 0u)
            << error.text;
    }
    stop = true;
    discovery.join();
    // Whichever table was published last is whole.
    const auto table = UsbPrintersSnapshot();
    EXPECT_TRUE(table.empty() ||
                (table.size() == 1 && std::strcmp(table[0].szPath, "/nonexistent/lp0") == 0));
}

}  // namespace
