// The transfer path against printers and files that misbehave: a printer that stops taking data,
// one that talks back while it takes the file, a file that changes while it is sent, and a file
// past 2 GiB. Each case ends within a generous bound, with the kind of failure it deserves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "connection/manager.h"
#include "connection/workers.h"
#include "support/pty_device.h"
#include "support/recording_window.h"
#include "support/temp_file.h"
#include "support/test_manager.h"

namespace {

using namespace std::chrono_literals;

class TransferFaults : public ::testing::Test {
protected:
    void TearDown() override {
        manager->CloseAllConnections();
        EXPECT_TRUE(manager->WaitForWorkers(5s));
        g_nUsbPrinters = 0;
    }
    void Make(unsigned stallMs) {
        MANAGER_OPTIONS o = TestOptions();
        o.nChunkPauseMs = 0;
        o.nStallTimeoutMs = stallMs;
        Remake(manager, o);
    }
    CONNECTION_SLOT* Start(const std::string& devicePath, const std::string& file) {
        ListPrinter("Acme Laser 9", devicePath);
        CONNECTION_SLOT* slot =
            manager->OpenConnection(MakeRequest(CONN_USB, "Acme Laser 9", &window, 2, 20));
        if (slot && !manager->StartTransfer(slot, CTransferFile::Open(file)))
            return nullptr;
        return slot;
    }
    // Waits until the printer has taken nothing for a while: the transfer is held up.
    static bool WaitHeldUp(const CONNECTION_SLOT* slot) {
        for (int i = 0; i < 1000; ++i) {
            if (MsSinceLastTaken(slot) > 300)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::unique_ptr<CConnectionManager> manager = MakeManager();
    RecordingWindow window;
};

TEST_F(TransferFaults, PrinterThatStopsTakingDataEndsAsStalled) {
    Make(500);
    PtyDevice device;  // not collecting: takes nothing once its buffer is full
    TempFile file(PatternBytes(1 << 20));
    CONNECTION_SLOT* slot = Start(device.Path(), file.Path());
    ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
    ASSERT_TRUE(window.WaitFor(WM_LINK_ERROR, 20s));
    const LINK_ERROR e = g_strLinkError.GetError();
    EXPECT_EQ(e.kind, LinkErrorKind::Stalled);
    EXPECT_EQ(e.text, "Write failed with error code " + std::to_string(platform::TimedOutError()) +
                          ": the printer took no data for 500 ms");
    EXPECT_EQ(window.Count(WM_LINK_DONE), 0u);
    EXPECT_TRUE(manager->WaitForWorkers(5s));
    EXPECT_EQ(slot->bActive.load(), 0);
    // What the transfer counts as taken did reach the device.
    const std::int64_t taken = slot->nTotalSent.load();
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 1 << 20);
    device.StartCollecting();
    EXPECT_TRUE(device.WaitForBytes(static_cast<std::size_t>(taken), 10s));
}

TEST_F(TransferFaults, ZeroStallLimitWaitsAndShowsThePrinterIsNotTakingData) {
    Make(0);
    PtyDevice device;
    TempFile file(PatternBytes(1 << 20));
    CONNECTION_SLOT* slot = Start(device.Path(), file.Path());
    ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
    ASSERT_TRUE(WaitHeldUp(slot));  // a front end can tell the printer is not taking data
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);
    device.StartCollecting();
    ASSERT_TRUE(window.WaitFor(WM_LINK_DONE, 20s));
    EXPECT_EQ(slot->nTotalSent.load(), 1 << 20);
}

TEST_F(TransferFaults, WhatThePrinterSendsBackIsReadAndThrownAway) {
    Make(kStallTimeoutMs);
    PtyDevice device;
    TempFile file(PatternBytes(4 << 20));
    CONNECTION_SLOT* slot = Start(device.Path(), file.Path());
    ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
    // The printer takes no more of the file until its answer has been read: far more than the
    // device's buffer holds, which goes only if the sender reads it while it waits to write.
    const std::vector<std::uint8_t> chatter(64 * 1024, 'c');
    EXPECT_EQ(device.ReplyWithin(chatter, 20s), chatter.size());
    device.StartCollecting();
    ASSERT_TRUE(window.WaitFor(WM_LINK_DONE, 30s));
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);
}

struct ChangeCase {
    const char* what;
    void (*change)(const std::string& path);
};

TEST_F(TransferFaults, FileThatChangesWhileSentIsReportedAsChanged) {
    const ChangeCase cases[] = {
        {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100000), 0); }},
        {"grown",
         [](const std::string& p) {
             std::ofstream(p, std::ios::binary | std::ios::app) << std::string(5000, 'g');
         }},
        {"rewritten in place",
         [](const std::string& p) {
             std::this_thread::sleep_for(20ms);  // a later time of change on any file system
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(3 << 20);
             f << "changed";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Make(0);
        window.Clear();
        PtyDevice device;
        TempFile file(PatternBytes(4 << 20));
        CONNECTION_SLOT* slot = Start(device.Path(), file.Path());
        ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
        ASSERT_TRUE(WaitHeldUp(slot));
        c.change(file.Path());
        device.StartCollecting();
        ASSERT_TRUE(window.WaitFor(WM_LINK_ERROR, 30s));
        const LINK_ERROR e = g_strLinkError.GetError();
        EXPECT_EQ(e.kind, LinkErrorKind::FileError);
        EXPECT_EQ(e.nSystemCode, platform::kErrFileChanged);
        EXPECT_EQ(e.text.rfind(platform::ErrorText(platform::kErrFileChanged), 0), 0u) << e.text;
        EXPECT_EQ(window.Count(WM_LINK_DONE), 0u);
        EXPECT_TRUE(manager->WaitForWorkers(5s));
        // Never a byte past the size the file had at the start: what was appended is not sent.
        if (std::string(c.what) == "grown") {
            EXPECT_TRUE(device.WaitForBytes(4 << 20));
            EXPECT_FALSE(device.WaitForBytes((4 << 20) + 1, 1s));
            EXPECT_TRUE(device.Received() == PatternBytes(4 << 20));
        }
    }
}

// Counts messages without keeping them: a transfer of millions of chunks.
class CountingWindow final : public INotifyWindow {
public:
    void SendLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT* slot) override {
        if (message == WM_LINK_PROGRESS)
            lastTotal = slot->nTotalSent.load();
        if (message == WM_LINK_DONE) {
            doneTotal = slot->nTotalSent.load();
            done = true;
        }
    }
    void PostLinkMessage(std::uint32_t, std::uintptr_t, CONNECTION_SLOT*) override {
        failed = true;
    }
    std::atomic<std::int64_t> lastTotal{0}, doneTotal{-1};
    std::atomic<bool> done{false}, failed{false};
};

TEST_F(TransferFaults, TotalsPastTwoGibibytesAreCountedWhole) {
    Make(kStallTimeoutMs);
    // A sparse file just past 2 GiB, sent to a device that takes everything at once.
    constexpr std::int64_t kSize = (std::int64_t{1} << 31) + 5000;
    TempFile file({});
    ASSERT_EQ(::truncate(file.Path().c_str(), kSize), 0);
    CountingWindow counter;
    ListPrinter("Acme Laser 9", "/dev/null");
    CONNECTION_SLOT* slot =
        manager->OpenConnection(MakeRequest(CONN_USB, "Acme Laser 9", &counter, 2, 20));
    ASSERT_NE(slot, nullptr) << g_strLinkError.Get();
    ASSERT_TRUE(manager->StartTransfer(slot, CTransferFile::Open(file.Path())));
    for (int i = 0; i < 6000 && !counter.done && !counter.failed; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(counter.done) << g_strLinkError.Get();
    EXPECT_FALSE(counter.failed);
    EXPECT_EQ(counter.lastTotal.load(), kSize);
    EXPECT_EQ(counter.doneTotal.load(), kSize);
}

}  // namespace
