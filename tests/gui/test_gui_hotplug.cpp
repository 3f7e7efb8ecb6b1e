// The printer list follows printers plugged in and removed: at once while no transfer runs, after
// the transfer otherwise; the selected printer stays selected by name; the status bar says which
// printers came and went.
#include <QStatusBar>

#include "gui_fixture.h"
#include "support/pty_device.h"
#include "support/temp_file.h"

namespace {

USB_PRINTER_ENTRY Printer(const char* name, const char* path) {
    USB_PRINTER_ENTRY p{};
    std::strncpy(p.szName, name, sizeof p.szName - 1);
    std::strncpy(p.szPath, path, sizeof p.szPath - 1);
    return p;
}

QStringList Listed(CPellmarView* view) {
    QStringList names;
    for (int i = 0; i < view->m_cboPrinters->count(); ++i)
        names << view->m_cboPrinters->itemText(i);
    return names;
}

TEST_F(GuiTest, ListFollowsPluggedPrintersAndKeepsTheSelectionByName) {
    AddPrinter("Acme Laser 9", "/dev/usb/lp0");
    AddPrinter("Acme Jet 3", "/dev/usb/lp1");
    AddPrinter("Acme Label 2", "/dev/usb/lp2");
    Start();
    View()->m_cboPrinters->setCurrentIndex(1);

    const auto laser = Printer("Acme Laser 9", "/dev/usb/lp0");
    const auto label = Printer("Acme Label 2", "/dev/usb/lp2");
    const auto tank = Printer("Acme Tank 7", "/dev/usb/lp3");
    View()->ApplyPrinterTable({Printer("Acme Jet 3", "/dev/usb/lp1"), tank},
                              {{PrinterChange::Kind::Removed, laser},
                               {PrinterChange::Kind::Removed, label},
                               {PrinterChange::Kind::Added, tank}});
    EXPECT_EQ(Listed(View()), (QStringList{"Acme Jet 3", "Acme Tank 7"}));
    EXPECT_EQ(View()->m_cboPrinters->currentText(), QStringLiteral("Acme Jet 3"));
    EXPECT_EQ(Frame()->StatusBar()->currentMessage(),
              QStringLiteral("Printer removed: Acme Laser 9; Printer removed: Acme Label 2; "
                             "Printer connected: Acme Tank 7"));

    // The selected printer went: the first one is selected.
    View()->ApplyPrinterTable(
        {tank}, {{PrinterChange::Kind::Removed, Printer("Acme Jet 3", "/dev/usb/lp1")}});
    EXPECT_EQ(Listed(View()), (QStringList{"Acme Tank 7"}));
    EXPECT_EQ(View()->m_cboPrinters->currentIndex(), 0);
    // START opens the printer of the row shown, not the row of the module's table.
    EXPECT_STREQ(View()->ListedPrinters()[0].szName, "Acme Tank 7");
}

TEST_F(GuiTest, AChangeDuringATransferWaitsForItsEnd) {
    PtyDevice printer;  // not read at first: the transfer waits
    AddPrinter("Acme Laser 9", printer.Path());
    const auto bytes = PatternBytes(256 * 1024, 3);
    TempFile file(bytes);
    Start();
    View()->m_edtFileName->setText(QString::fromStdString(file.Path()));
    View()->m_btnStart->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return View()->m_edtBytesSent->text() != "0"; }, 10000));

    const auto jet = Printer("Acme Jet 3", "/dev/usb/lp1");
    View()->ApplyPrinterTable({Printer("Acme Laser 9", printer.Path().c_str()), jet},
                              {{PrinterChange::Kind::Added, jet}});
    EXPECT_EQ(Listed(View()), (QStringList{"Acme Laser 9"}));
    EXPECT_TRUE(Frame()->StatusBar()->currentMessage().isEmpty());

    printer.StartCollecting();
    ASSERT_TRUE(WaitForTransferEnd());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Listed(View()).size() == 2; }, 5000));
    EXPECT_EQ(View()->m_cboPrinters->currentText(), QStringLiteral("Acme Laser 9"));
    EXPECT_EQ(Frame()->StatusBar()->currentMessage(),
              QStringLiteral("Printer connected: Acme Jet 3"));
    EXPECT_TRUE(boxes.empty());
    ASSERT_TRUE(printer.WaitForBytes(bytes.size()));
}

// The printer being flashed is unplugged: its removal waits for the transfer's end, the transfer
// ends in the write error (not as done), and then the list drops the printer.
TEST_F(GuiTest, APrinterUnpluggedMidTransferEndsInTheWriteErrorThenLeavesTheList) {
    PtyDevice printer;  // not read: the transfer is held up until the printer goes
    AddPrinter("Acme Laser 9", printer.Path());
    AddPrinter("Acme Jet 3", "/dev/usb/lp1");
    TempFile file(PatternBytes(256 * 1024, 4));
    Start();
    View()->m_edtFileName->setText(QString::fromStdString(file.Path()));
    View()->m_btnStart->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return View()->m_edtBytesSent->text() != "0"; }, 10000));

    const auto jet = Printer("Acme Jet 3", "/dev/usb/lp1");
    View()->ApplyPrinterTable(
        {jet}, {{PrinterChange::Kind::Removed, Printer("Acme Laser 9", printer.Path().c_str())}});
    EXPECT_EQ(Listed(View()), (QStringList{"Acme Laser 9", "Acme Jet 3"}));
    printer.HangUp();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 30000));
    ASSERT_TRUE(WaitForTransferEnd());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Write failed with error code ")))
        << qPrintable(boxes[0].text);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Listed(View()).size() == 1; }, 5000));
    EXPECT_EQ(Listed(View()), (QStringList{"Acme Jet 3"}));
    EXPECT_EQ(Frame()->StatusBar()->currentMessage(),
              QStringLiteral("Printer removed: Acme Laser 9"));
    EXPECT_EQ(ControlsEnabled(), AllEnabled());
}

}  // namespace
