// The USB send thread against the stand-in device (a pseudo-terminal or a named pipe): chunks,
// progress, done, write failures, stopping, and successive transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "connection/manager.h"
#include "connection/workers.h"
#include "support/recording_window.h"
#include "support/stand_in_device.h"
#include "support/temp_file.h"
#include "support/test_manager.h"

namespace {

// Drives the USB send thread through the manager against a StandInDevice. SetUp puts the device
// into the global printer table as "Test Printer". Open requests it with mode 2 and idle timeout
// 20, reporting to the recording window. StartTransfer stores the source handle in the slot before
// raising bSending; the worker then writes, sends WM_LINK_PROGRESS with running totals and finally
// WM_LINK_DONE. CloseOnDone makes the done message close every connection, so the worker exits and
// WaitForWorkers succeeds. Without it, the slot stays open for another transfer.
class UsbSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
        ListPrinter("Test Printer", device.Path());
    }
    void TearDown() override {
        manager->CloseAllConnections();
        EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
        // The printer table is global; clearing the count keeps this test's row out of the next
        // one.
        g_nUsbPrinters = 0;
    }

    CONNECTION_SLOT* Open() {
        CONNECTION_REQUEST r;
        r.nType = CONN_USB;
        r.strPort = "Test Printer";
        r.nMode = 2;
        r.nIdleTimeout = 20;
        r.hWndNotify = &window;
        return manager->OpenConnection(r);
    }
    // Hands the file to the worker the way the window does: handle first, then the flag.
    static platform::Handle StartTransfer(CONNECTION_SLOT* slot, const std::string& path) {
        // The handle is returned so the test can close it after the worker has stopped.
        platform::Handle h = platform::OpenFileForReading(path);
        slot->hSourceFile.store(h, std::memory_order_release);
        slot->bSending = 1;
        return h;
    }
    void CloseOnDone() {
        window.onSend = [this](const RecordedMessage& m) {
            if (m.message == WM_LINK_DONE)
                manager->CloseAllConnections();
        };
    }
    // Running totals of the progress messages, in the order they came.
    std::vector<std::int32_t> ProgressTotals() const {
        std::vector<std::int32_t> v;
        for (const auto& m : window.Messages())
            if (m.message == WM_LINK_PROGRESS)
                v.push_back(m.nBytesSent);
        return v;
    }

    std::unique_ptr<CConnectionManager> manager = MakeManager();
    StandInDevice device;
    RecordingWindow window;
};

struct SizeCase {
    std::size_t size;
    std::vector<std::int32_t> progress;
};

TEST_F(UsbSendTest, StreamsWholeFileWithProgressThenDone) {
    device.StartCollecting();
    // An empty file gives no progress. A file of 5000 bytes gives one full 4096 chunk and then the
    // 904-byte rest. 8192 bytes gives exactly two totals, with no extra empty chunk.
    const SizeCase cases[] = {{0, {}}, {5000, {4096, 5000}}, {8192, {4096, 8192}}};
    // The device keeps collecting across rounds, so this is the offset where the current file's
    // bytes begin.
    std::size_t before = 0;
    for (const auto& c : cases) {
        window.Clear();
        CloseOnDone();
        auto bytes = PatternBytes(c.size, static_cast<unsigned>(c.size));
        TempFile file(bytes);
        CONNECTION_SLOT* slot = Open();
        ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
        EXPECT_EQ(slot, &g_ConnectionSlots[0]);
        platform::Handle h = StartTransfer(slot, file.Path());
        ASSERT_TRUE(window.WaitFor(WM_LINK_DONE)) << c.size;
        // The worker must be gone before the source handle is closed under it.
        ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
        platform::Close(h);

        EXPECT_EQ(ProgressTotals(), c.progress) << c.size;
        auto msgs = window.Messages();
        ASSERT_FALSE(msgs.empty());
        // The done message comes last, is sent rather than posted, and carries the slot in lParam
        // with zero in wParam, nBytesSent and bSending.
        const RecordedMessage& done = msgs.back();
        EXPECT_EQ(done.message, WM_LINK_DONE);
        EXPECT_FALSE(done.posted);
        EXPECT_EQ(done.lParam, slot);
        EXPECT_EQ(done.wParam, 0u);
        EXPECT_EQ(done.nBytesSent, 0);
        EXPECT_EQ(done.bSending, 0);
        for (const auto& m : msgs) EXPECT_FALSE(m.posted);

        ASSERT_TRUE(device.WaitForBytes(before + c.size));
        auto received = device.Received();
        EXPECT_EQ(
            std::vector<std::uint8_t>(received.begin() + static_cast<long>(before), received.end()),
            bytes)
            << c.size;
        before = received.size();
    }
}

TEST_F(UsbSendTest, DeviceThatHangsUpGivesWriteFailure) {
    // The device hangs up after 10000 bytes, so the 1 MiB file fails part way.
    device.StartCollecting(/*hangUpAfter=*/10000);
    CloseOnDone();
    TempFile file(PatternBytes(1 << 20));
    CONNECTION_SLOT* slot = Open();
    ASSERT_NE(slot, nullptr);
    platform::Handle h = StartTransfer(slot, file.Path());
    ASSERT_TRUE(window.WaitFor(WM_LINK_ERROR));
    ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    platform::Close(h);

    const int code = StandInDevice::HangUpError();
    // The text is the fixed prefix, the code, a colon and a space, then the platform text for that
    // code.
    EXPECT_EQ(g_strLinkError.Get(), "Write failed with error code " + std::to_string(code) + ": " +
                                        platform::ErrorText(code));
    EXPECT_EQ(g_strLinkError.Kind(), LinkErrorKind::WriteFailed);
    EXPECT_EQ(slot->bActive.load(), 0);
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 1u);
    EXPECT_EQ(window.Count(WM_LINK_DONE), 0u);
    auto msgs = window.Messages();
    // Unlike progress and done, the error is posted, and it carries no slot in lParam.
    EXPECT_TRUE(msgs.back().posted);
    EXPECT_EQ(msgs.back().lParam, nullptr);
}

TEST_F(UsbSendTest, ClearingActiveWhileWaitingEndsThread) {
    CONNECTION_SLOT* slot = Open();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(manager->RunningWorkers(), 1);
    // The worker is only waiting, since no transfer was started; closing ends it without any
    // message.
    manager->CloseAllConnections();
    EXPECT_TRUE(manager->WaitForWorkers(std::chrono::seconds(2)));
    EXPECT_TRUE(window.Messages().empty());
    // The thread let go of the device: it opens again at once.
    platform::Handle again = platform::OpenDevice(device.Path());
    EXPECT_NE(again, platform::kInvalidHandle);
    platform::Close(again);
}

TEST_F(UsbSendTest, AlreadyInactiveAtStartDoesNothing) {
    device.StartCollecting();
    TempFile file(PatternBytes(100));
    // The slot is filled by hand and the thread is run on the test's own thread; with bActive 0 it
    // must return 0 at once, ignoring the raised bSending flag and the open handles.
    CONNECTION_SLOT& slot = g_ConnectionSlots[9];
    slot.bActive = 0;
    slot.hWndNotify = &window;
    slot.hDevice.store(platform::OpenDevice(device.Path()));
    slot.hSourceFile.store(platform::OpenFileForReading(file.Path()));
    slot.bSending = 1;
    EXPECT_EQ(UsbSendThread(&slot), 0u);
    platform::Close(slot.hSourceFile.load());
    slot.bSending = 0;
    EXPECT_TRUE(window.Messages().empty());
    // Nothing may reach the device within 100 ms.
    EXPECT_FALSE(device.WaitForBytes(1, std::chrono::milliseconds(100)));
}

TEST_F(UsbSendTest, DoneHandlerThatKeepsSlotAllowsSecondTransfer) {
    device.StartCollecting();
    auto first = PatternBytes(5000, 7), second = PatternBytes(300, 8);
    TempFile f1(first), f2(second);
    CONNECTION_SLOT* slot = Open();
    ASSERT_NE(slot, nullptr);
    platform::Handle h1 = StartTransfer(slot, f1.Path());
    ASSERT_TRUE(window.WaitFor(WM_LINK_DONE));
    // Without CloseOnDone, the slot and its worker outlive the first WM_LINK_DONE.
    EXPECT_EQ(slot->bActive.load(), 1);
    EXPECT_EQ(manager->RunningWorkers(), 1);

    window.Clear();
    CloseOnDone();
    platform::Handle h2 = StartTransfer(slot, f2.Path());
    ASSERT_TRUE(window.WaitFor(WM_LINK_DONE));
    ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    platform::Close(h1);
    platform::Close(h2);
    // The window was cleared between the transfers, so only the 300-byte file's single total
    // remains.
    EXPECT_EQ(ProgressTotals(), std::vector<std::int32_t>{300});
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_TRUE(device.WaitForBytes(first.size()));
    // Both files arrive back to back, in order.
    EXPECT_EQ(device.Received(), first);
}

// With and without the pause: the same bytes in the same order and the same totals; a pause is
// never shorter than asked, counted from the end of the write to the progress message.
TEST_F(UsbSendTest, PauseKeepsBytesAndIsNeverShortened) {
    device.StartCollecting();
    std::size_t before = 0;
    for (unsigned pauseMs : {0u, 12u, 3u}) {
        window.Clear();
        CloseOnDone();
        std::vector<std::chrono::steady_clock::time_point> progressAt;
        // Keeps CloseOnDone's handler and calls it after recording the time, so the done message
        // still closes the connection.
        const auto previousOnSend = window.onSend;
        window.onSend = [&](const RecordedMessage& m) {
            if (m.message == WM_LINK_PROGRESS)
                progressAt.push_back(std::chrono::steady_clock::now());
            previousOnSend(m);
        };
        MANAGER_OPTIONS options = TestOptions();
        options.nChunkPauseMs = pauseMs;
        // A new manager is needed for the new pause to apply.
        Remake(manager, options);
        // 3 * 4096 + 1 = 12289 bytes: three full chunks and a single byte, so four totals.
        auto bytes = PatternBytes(3 * 4096 + 1, pauseMs + 7);
        TempFile file(bytes);
        CONNECTION_SLOT* slot = Open();
        ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
        const auto start = std::chrono::steady_clock::now();
        platform::Handle h = StartTransfer(slot, file.Path());
        ASSERT_TRUE(window.WaitFor(WM_LINK_DONE)) << pauseMs;
        ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
        platform::Close(h);

        EXPECT_EQ(ProgressTotals(), (std::vector<std::int32_t>{4096, 8192, 12288, 12289}));
        ASSERT_EQ(progressAt.size(), 4u);
        const auto pause = std::chrono::milliseconds(pauseMs);
        // The pause comes before each progress message, including the first, so even that one is
        // at least one pause after the start.
        EXPECT_GE(progressAt[0] - start, pause);
        for (std::size_t i = 1; i < progressAt.size(); ++i)
            EXPECT_GE(progressAt[i] - progressAt[i - 1], pause) << pauseMs << " chunk " << i;
        ASSERT_TRUE(device.WaitForBytes(before + bytes.size()));
        auto received = device.Received();
        EXPECT_EQ(
            std::vector<std::uint8_t>(received.begin() + static_cast<long>(before), received.end()),
            bytes)
            << pauseMs;
        before = received.size();
    }
}

TEST(SleepUntil, NeverReturnsBeforeTheDeadline) {
    using Clock = std::chrono::steady_clock;
    // A deadline already in the past (-5 ms) or at now must also return, and never early.
    for (int ms : {-5, 0, 1, 5, 12}) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        platform::SleepUntil(deadline);
        EXPECT_GE(Clock::now(), deadline) << ms;
    }
}

TEST_F(UsbSendTest, StoppingMidTransferEndsWithoutDone) {
    device.StartCollecting();
    MANAGER_OPTIONS options = TestOptions();
    // A 5 ms pause per chunk leaves the 4 MiB file far from done when the close happens.
    options.nChunkPauseMs = 5;
    Remake(manager, options);
    TempFile file(PatternBytes(4 << 20));
    CONNECTION_SLOT* slot = Open();
    ASSERT_NE(slot, nullptr);
    window.onSend = [this](const RecordedMessage& m) {
        // Closing on the second total stops the worker before a third chunk is reported.
        if (m.message == WM_LINK_PROGRESS && m.nBytesSent == 8192)
            manager->CloseAllConnections();
    };
    platform::Handle h = StartTransfer(slot, file.Path());
    ASSERT_TRUE(manager->WaitForWorkers(std::chrono::seconds(5)));
    platform::Close(h);
    EXPECT_EQ(window.Count(WM_LINK_DONE), 0u);
    EXPECT_EQ(window.Count(WM_LINK_PROGRESS), 2u);
    // At least the first two chunks reached the device.
    EXPECT_TRUE(device.WaitForBytes(8192));
}

}  // namespace
