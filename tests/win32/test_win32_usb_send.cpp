// The USB send thread through the Win32 layer, against a named-pipe printer: whole files of up to
// 1 MiB arrive byte for byte, one opener per transfer, and a listed printer that cannot be opened
// is not found, with the system's reason. (The send thread's other cases run on every OS, against
// the stand-in device.)
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "connection/manager.h"
#include "connection/workers.h"
#include "support/pipe_device.h"
#include "support/recording_window.h"
#include "support/temp_file.h"
#include "support/test_manager.h"

namespace {

// Each test gets a fresh manager with nChunkPauseMs set to 1 and a pipe device listed under the
// name "Pipe Printer". TearDown closes every connection and waits for the workers before it zeroes
// g_nUsbPrinters, so no worker is still using the printer list when it is emptied for the next
// test.
class Win32UsbSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        MANAGER_OPTIONS options = TestOptions();
        options.nChunkPauseMs = 1;
        Remake(manager, options);
        ListPrinter("Pipe Printer", device.Path());
    }
    void TearDown() override {
        manager->CloseAllConnections();
        EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
        g_nUsbPrinters = 0;
    }
    // Asks for a USB connection to the listed printer by its name, with notifications sent to the
    // recording window; the result is null when the open fails, as the second test expects.
    CONNECTION_SLOT* Open() {
        CONNECTION_REQUEST r;
        r.nType = CONN_USB;
        r.strPort = "Pipe Printer";
        r.hWndNotify = &window;
        return manager->OpenConnection(r);
    }
    // The handle is stored before bSending is raised, so the worker has a file to read once it
    // sees the flag. The caller keeps the returned handle and closes it only after the workers
    // have ended.
    static platform::Handle StartTransfer(CONNECTION_SLOT* slot, const std::string& path) {
        platform::Handle h = platform::OpenFileForReading(path);
        slot->hSourceFile.store(h, std::memory_order_release);
        slot->bSending = 1;
        return h;
    }
    // Ends the connection as soon as a transfer reports WM_LINK_DONE, so the next loop iteration
    // opens a new connection; this is why the device counts one opener per transfer.
    void CloseOnDone() {
        window.onSend = [this](const RecordedMessage& m) {
            if (m.message == WM_LINK_DONE)
                manager->CloseAllConnections();
        };
    }

    std::unique_ptr<CConnectionManager> manager = MakeManager();
    PipeDevice device;
    RecordingWindow window;
};

TEST_F(Win32UsbSendTest, WholeFilesArriveByteForByte) {
    std::vector<std::uint8_t> all;
    // Sizes 0, 5000 and 1 MiB; each pattern is seeded with its own size, so the three files
    // differ.
    for (std::size_t size : {std::size_t{0}, std::size_t{5000}, std::size_t{1} << 20}) {
        window.Clear();
        CloseOnDone();
        const auto bytes = PatternBytes(size, static_cast<unsigned>(size));
        TempFile file(bytes);
        CONNECTION_SLOT* slot = Open();
        ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
        platform::Handle h = StartTransfer(slot, file.Path());
        ASSERT_TRUE(window.WaitFor(WM_LINK_DONE, std::chrono::seconds(60))) << size;
        ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
        platform::Close(h);
        // One progress message per chunk, rounded up; a size of 0 expects no progress message at
        // all.
        const std::size_t chunks = (size + kUsbChunkSize - 1) / kUsbChunkSize;
        EXPECT_EQ(window.Count(WM_LINK_PROGRESS), chunks) << size;
        EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u) << g_strLinkError.Get();
        // The device keeps every byte from every transfer, so it is compared against all files
        // sent so far, in order.
        all.insert(all.end(), bytes.begin(), bytes.end());
        ASSERT_TRUE(device.WaitForBytes(all.size())) << size;
        EXPECT_TRUE(device.Received() == all) << size;
    }
    EXPECT_EQ(device.Openers(), 3);
}

TEST_F(Win32UsbSendTest, ListedPrinterThatCannotBeOpenedIsNotFoundWithSystemText) {
    // The listing still names the printer, but its path now points at a pipe that nobody serves,
    // so opening it fails.
    std::snprintf(g_UsbPrinters[0].szPath, sizeof g_UsbPrinters[0].szPath,
                  "\\\\.\\pipe\\pellmar-unplugged");
    EXPECT_EQ(Open(), nullptr);
    const std::string text = g_strLinkError.Get();
    const std::string head = "USB Printer <<Pipe Printer>> could not be found!";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_GT(text.size(), head.size() + 1);  // the system's reason follows
    // A failed open leaves slot 0 inactive, and the error still reaches the window.
    EXPECT_EQ(g_ConnectionSlots[0].bActive.load(), 0);
    EXPECT_TRUE(window.WaitFor(WM_LINK_ERROR));
}

}  // namespace
