// The connection table: claiming slots, refusals, CloseAllConnections and the error text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "connection/manager.h"
#include "connection/workers.h"
#include "support/recording_window.h"

namespace {

// Each test starts only once the manager's workers are up, and leaves the shared slot table and
// USB printer count as it found them. The table and the count are global, so a test that skipped
// this cleanup would leak state into the next one.
class SlotsTest : public ::testing::Test {
protected:
    // A failed ASSERT inside SetUp ends the test before its body runs, so no test runs against
    // workers that never started.
    void SetUp() override { ASSERT_TRUE(manager.WaitForWorkers(std::chrono::seconds(5))); }
    void TearDown() override {
        manager.CloseAllConnections();
        // Reset because some tests set the printer count to zero themselves and the next test must
        // not inherit it.
        g_nUsbPrinters = 0;
    }
    // The port names nothing, and notifications go to the recording window, so every error a
    // request raises can be counted there.
    CONNECTION_REQUEST Request(std::int32_t type) {
        CONNECTION_REQUEST r;
        r.nType = type;
        r.strPort = "nowhere";
        r.hWndNotify = &window;
        return r;
    }
    CConnectionManager manager{CConnectionManager::NoDiscovery{}};
    RecordingWindow window;
};

TEST_F(SlotsTest, MessageValues) {
    EXPECT_EQ(WM_LINK_DATA, 0x800Bu);
    EXPECT_EQ(WM_LINK_ERROR, 0x800Cu);
    EXPECT_EQ(WM_LINK_PROGRESS, 0x800Du);
    EXPECT_EQ(WM_LINK_DONE, 0x800Eu);
    EXPECT_EQ(CONN_PARALLEL, 1);
    EXPECT_EQ(CONN_NETWORK, 2);
    EXPECT_EQ(CONN_USB, 3);
    EXPECT_EQ(CONN_SERIAL, 4);
}

// The kinds 0 and 5 lie just outside the range 1 to 4 checked in MessageValues, and -1 is
// negative. Each kind must return null, set the error text and post exactly one error message. It
// must also hand slot 0 back as inactive.
TEST_F(SlotsTest, InvalidKindFailsAndFreesItsSlot) {
    for (std::int32_t type : {0, 5, -1}) {
        // The window is cleared so that Count and Messages()[0] refer to this iteration only.
        window.Clear();
        EXPECT_EQ(manager.OpenConnection(Request(type)), nullptr);
        EXPECT_EQ(g_strLinkError.Get(), "Invalid connection type!");
        ASSERT_EQ(window.Count(WM_LINK_ERROR), 1u);
        EXPECT_TRUE(window.Messages()[0].posted);
        EXPECT_EQ(g_ConnectionSlots[0].bActive.load(), 0);
    }
}

// Every slot is marked busy by hand and its claim counter saved. The refusal must leave both the
// flag and the counter unchanged. CloseAllConnections must then clear slots it never opened
// itself.
TEST_F(SlotsTest, AllSlotsInUseRefusesWithoutTouchingThem) {
    for (auto& s : g_ConnectionSlots) s.bActive = 1;
    std::uint32_t claims[kSlotCount];
    for (int i = 0; i < kSlotCount; ++i) claims[i] = g_ConnectionSlots[i].nClaim.load();
    EXPECT_EQ(manager.OpenConnection(Request(CONN_USB)), nullptr);
    EXPECT_EQ(g_strLinkError.Get(), "Too Many Connections!");
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 1u);
    for (int i = 0; i < kSlotCount; ++i) {
        EXPECT_EQ(g_ConnectionSlots[i].bActive.load(), 1);
        EXPECT_EQ(g_ConnectionSlots[i].nClaim.load(), claims[i]);
    }
    manager.CloseAllConnections();
    for (auto& s : g_ConnectionSlots) EXPECT_EQ(s.bActive.load(), 0);
}

TEST_F(SlotsTest, CloseAllSleepsEvenWithNothingOpen) {
    auto t0 = std::chrono::steady_clock::now();
    manager.CloseAllConnections();
    // Even with no slot open, the call takes at least kCloseAllSettleMs.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kCloseAllSettleMs));
}

// The global text keeps only the latest failure. A handler that reads it after the first of two
// queued messages sees the USB text, not the invalid-kind text.
TEST_F(SlotsTest, TwoFailuresBeforeHandlingShowTheSecondText) {
    manager.OpenConnection(Request(0));
    g_nUsbPrinters = 0;
    manager.OpenConnection(Request(CONN_USB));
    EXPECT_EQ(window.Count(WM_LINK_ERROR), 2u);
    EXPECT_EQ(g_strLinkError.Get(), "USB Printer <<nowhere>> could not be found!");
}

// The writer alternates a 300-character string with a 700-character one. Each of the 20000 reads
// must equal one of the two strings whole, never a mix of them or a cut-off piece.
TEST(LinkErrorText, StaysWholeWhileReplaced) {
    const std::string a(300, 'a'), b(700, 'b');
    g_strLinkError.Set(a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) g_strLinkError.Set(i % 2 ? a : b);
    });
    for (int i = 0; i < 20000; ++i) {
        std::string s = g_strLinkError.Get();
        ASSERT_TRUE(s == a || s == b);
    }
    stop = true;
    writer.join();
}

}  // namespace
