// The manager as an owner: its options, its workers, and the one transfer call (files and streams
// over USB and network slots, a busy slot, a closed slot, cancelling).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "connection/manager.h"
#include "connection/transfer.h"
#include "support/recording_window.h"
#include "support/stand_in_device.h"
#include "support/tcp_listener.h"
#include "support/temp_file.h"
#include "support/test_manager.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string AsText(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A stream that has nothing to give until it is cancelled.
class SilentSource final : public ITransferSource {
public:
    Status Read(void*, std::uint32_t, std::uint32_t* got, int waitMs) override {
        *got = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        return Status::NoData;
    }
};

// Two managers in one process, each with its own ports: each sends its file to its own listener,
// and closing one leaves the other's slot open.
TEST(ManagerOptions, TwoManagersWithDifferentOptionsSideBySide) {
    TcpListener printerA, printerB;
    MANAGER_OPTIONS a = TestOptions(), b = TestOptions();
    a.nJobPort = printerA.Port();
    b.nJobPort = printerB.Port();
    b.nCloseSettleMs = 0;
    auto managerA = MakeManager(a);
    auto managerB = MakeManager(b);
    EXPECT_EQ(managerA->Options().nJobPort, printerA.Port());
    EXPECT_EQ(managerB->Options().nJobPort, printerB.Port());

    RecordingWindow windowA, windowB;
    const auto bytesA = PatternBytes(3000, 1), bytesB = PatternBytes(2000, 2);
    TempFile fileA(bytesA), fileB(bytesB);
    CONNECTION_SLOT* slotA =
        managerA->OpenConnection(MakeRequest(CONN_NETWORK, "127.0.0.1", &windowA, 2, 1));
    CONNECTION_SLOT* slotB =
        managerB->OpenConnection(MakeRequest(CONN_NETWORK, "127.0.0.1", &windowB, 2, 1));
    ASSERT_NE(slotA, nullptr);
    ASSERT_NE(slotB, nullptr);
    ASSERT_NE(slotA, slotB);
    ASSERT_TRUE(managerA->StartTransfer(slotA, CTransferFile::Open(fileA.Path())));
    ASSERT_TRUE(managerB->StartTransfer(slotB, CTransferFile::Open(fileB.Path())));
    ASSERT_TRUE(windowA.WaitFor(WM_LINK_DONE));
    ASSERT_TRUE(windowB.WaitFor(WM_LINK_DONE));
    EXPECT_TRUE(printerA.WaitUntil([&] { return printerA.AllReceived() == AsText(bytesA); }));
    EXPECT_TRUE(printerB.WaitUntil([&] { return printerB.AllReceived() == AsText(bytesB); }));

    managerB->CloseAllConnections();
    EXPECT_EQ(slotB->bActive.load(), 0);
    EXPECT_EQ(slotA->bActive.load(), 1);  // another manager's slot is left alone
    EXPECT_EQ(managerB->RunningWorkers(), 0);
    EXPECT_EQ(managerA->RunningWorkers(), 1);
    managerA->CloseAllConnections();
    EXPECT_EQ(managerA->RunningWorkers(), 0);
    EXPECT_TRUE(windowA.Messages().size() >= 2u);
    EXPECT_EQ(windowA.Count(WM_LINK_ERROR) + windowB.Count(WM_LINK_ERROR), 0u);
}

class UsbTransferTest : public ::testing::Test {
protected:
    void SetUp() override { ListPrinter("Acme Laser 9", device.Path()); }
    void TearDown() override {
        manager->CloseAllConnections();
        EXPECT_TRUE(manager->WaitForWorkers(10s));
        g_nUsbPrinters = 0;
    }
    CONNECTION_SLOT* Open() {
        return manager->OpenConnection(MakeRequest(CONN_USB, "Acme Laser 9", &window, 2, 20));
    }
    // Opens the printer and starts the big file on it; null once the first chunk was not taken.
    CONNECTION_SLOT* StartBigFile() {
        CONNECTION_SLOT* slot = Open();
        if (!slot || !manager->StartTransfer(slot, CTransferFile::Open(big.Path())) ||
            !window.WaitFor(WM_LINK_PROGRESS))
            return nullptr;
        return slot;
    }

    StandInDevice device;
    RecordingWindow window;
    TempFile big{PatternBytes(1 << 20)};
    std::unique_ptr<CConnectionManager> manager = MakeManager();
};

// The file goes through the one call, is opened once and closed at its end; a second transfer
// while one runs is refused as busy, a stream on a USB slot and a slot that is not open as bad
// requests.
TEST_F(UsbTransferTest, FileThroughTheTransferCallThenBusyAndClosedSlotsRefused) {
    device.StartCollecting();
    const auto bytes = PatternBytes(9000, 5);
    TempFile file(bytes);
    CONNECTION_SLOT* slot = Open();
    ASSERT_NE(slot, nullptr);
    CTransferFile f = CTransferFile::Open(file.Path());
    EXPECT_EQ(f.Size(), 9000);
    ASSERT_TRUE(manager->StartTransfer(slot, std::move(f)));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(manager->StartTransfer(slot, CTransferFile::Open(file.Path())));
    EXPECT_EQ(g_strLinkError.Kind(), LinkErrorKind::Busy);
    ASSERT_TRUE(window.WaitFor(WM_LINK_DONE));
    EXPECT_TRUE(device.WaitForBytes(bytes.size()));
    EXPECT_EQ(device.Received(), bytes);
    EXPECT_EQ(slot->nSourceOwner.load(), 0u);  // the file was closed at its end
    EXPECT_EQ(slot->hSourceFile.load(), platform::kInvalidHandle);
    EXPECT_EQ(slot->nSourceSize.load(), 9000);
    EXPECT_FALSE(manager->StartTransfer(slot, std::make_unique<SilentSource>()));
    EXPECT_EQ(g_strLinkError.Kind(), LinkErrorKind::BadRequest);  // USB slots send files only

    manager->CloseAllConnections();
    EXPECT_FALSE(manager->StartTransfer(slot, CTransferFile::Open(file.Path())));
    EXPECT_EQ(g_strLinkError.Kind(), LinkErrorKind::BadRequest);

    LINK_ERROR error;
    EXPECT_FALSE(CTransferFile::Open("/nonexistent/flash.fls", &error).IsOpen());
    EXPECT_EQ(error.kind, LinkErrorKind::FileError);
    EXPECT_NE(error.nSystemCode, 0);
    EXPECT_FALSE(error.strReason.empty());
}

// Closing while the device takes nothing: the blocked write gives up within its slice, and
// CloseAllConnections returns with every worker joined and the file closed.
TEST_F(UsbTransferTest, CloseDuringAStalledTransferJoinsEveryWorkerWithinTheBound) {
    // The device is never read: its buffer fills and the writes stall.
    CONNECTION_SLOT* slot = StartBigFile();
    ASSERT_NE(slot, nullptr);
    std::this_thread::sleep_for(300ms);  // long enough for the device to stop taking bytes
    EXPECT_EQ(manager->RunningWorkers(), 1);

    const auto start = Clock::now();
    manager->CloseAllConnections();
    const auto took = Clock::now() - start;
    const auto& o = manager->Options();
    EXPECT_LT(took, std::chrono::milliseconds(o.nStopLimitMs + o.nCloseSettleMs));
    EXPECT_GE(took, std::chrono::milliseconds(o.nCloseSettleMs));
    EXPECT_EQ(manager->RunningWorkers(), 0);
    EXPECT_TRUE(manager->WaitForWorkers(0ms));  // nothing left to join
    EXPECT_EQ(slot->nSourceOwner.load(), 0u);
    EXPECT_EQ(window.Count(WM_LINK_DONE), 0u);
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);  // stopped from outside: no failure
}

// One slot closed on its own, during a transfer the device does not take: its workers end and
// the device is let go; a later claim of the slot is not released by the old claim's close.
TEST_F(UsbTransferTest, CloseConnectionReleasesOneClaimAndWaitsForItsWorkers) {
    CONNECTION_SLOT* slot = StartBigFile();
    ASSERT_NE(slot, nullptr);
    const std::uint32_t claim = slot->nClaim.load();
    EXPECT_TRUE(manager->CloseConnection(slot, claim, 10s));
    EXPECT_EQ(slot->bActive.load(), 0);
    EXPECT_EQ(slot->nWorkers.load(), 0);  // its worker has let go of the device and the file
    EXPECT_EQ(slot->nSourceOwner.load(), 0u);
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 0u);  // stopped from outside: no failure

    CONNECTION_SLOT* again = Open();
    ASSERT_EQ(again, slot) << g_strLinkError.Get();            // the first free slot, claimed anew
    EXPECT_TRUE(manager->CloseConnection(again, claim, 10s));  // an old claim: nothing to do
    EXPECT_EQ(again->bActive.load(), 1);
    EXPECT_TRUE(manager->CloseConnection(again, again->nClaim.load(), 10s));
    EXPECT_EQ(again->bActive.load(), 0);
}

// A manager that goes out of scope during a stalled transfer joins its worker as well.
TEST_F(UsbTransferTest, DestroyingTheManagerDuringATransferJoinsItsWorker) {
    CONNECTION_SLOT* slot = StartBigFile();
    ASSERT_NE(slot, nullptr);
    manager.reset();
    EXPECT_EQ(slot->bActive.load(), 0);
    EXPECT_EQ(slot->pManager.load(), nullptr);
    EXPECT_EQ(slot->nSourceOwner.load(), 0u);
    manager = MakeManager();
}

// Cancelling stops the transfer, reports kind Cancelled, and the slot takes the next one.
TEST_F(UsbTransferTest, CancelReportsCancelledAndTheSlotTakesTheNextTransfer) {
    TempFile small(PatternBytes(100, 3));
    CONNECTION_SLOT* slot = StartBigFile();
    ASSERT_NE(slot, nullptr);
    manager->CancelTransfer(slot);
    ASSERT_TRUE(window.WaitFor(WM_LINK_ERROR));
    EXPECT_EQ(g_strLinkError.Kind(), LinkErrorKind::Cancelled);
    EXPECT_EQ(slot->bActive.load(), 1);
    EXPECT_EQ(slot->nSourceOwner.load(), 0u);

    device.StartCollecting();
    window.Clear();
    ASSERT_TRUE(manager->StartTransfer(slot, CTransferFile::Open(small.Path())));
    EXPECT_TRUE(window.WaitFor(WM_LINK_DONE));
}

// A stream over a network session: cancelled from outside, it ends with kind Cancelled.
TEST(StreamTransfer, CancelledStreamReportsCancelled) {
    TcpListener printer;
    MANAGER_OPTIONS o = TestOptions();
    o.nSessionPort = printer.Port();
    auto manager = MakeManager(o);
    RecordingWindow window;
    CONNECTION_SLOT* slot =
        manager->OpenConnection(MakeRequest(CONN_NETWORK, "127.0.0.1", &window, 1, 0));
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(manager->StartTransfer(slot, std::make_unique<SilentSource>()));
    EXPECT_EQ(slot->bSending.load(), 1);
    manager->CancelTransfer(slot);
    ASSERT_TRUE(window.WaitFor(WM_LINK_ERROR));
    EXPECT_EQ(g_strLinkError.Kind(), LinkErrorKind::Cancelled);
    EXPECT_EQ(window.Count(WM_LINK_DONE), 0u);
    manager->CloseAllConnections();
    EXPECT_EQ(manager->RunningWorkers(), 0);
}

}  // namespace
