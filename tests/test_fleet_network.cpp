// Fleet runs over network job slots against printers on their own loopback addresses: printers
// that take the whole file, refuse, reset in the middle, or never read; hosts that do not resolve;
// more hosts than slots; and a run stopped in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "connection/fleet.h"
#include "connection/fleet_slot_sender.h"
#include "support/connection_test.h"
#include "support/loopback_printer.h"
#include "support/temp_file.h"

namespace {

using Behaviour = LoopbackPrinter::Behaviour;

class FleetNetworkTest : public ConnectionTest {
protected:
    // Every job of the run sends `file` with the options given.
    std::vector<FleetResult> RunFleet(const std::vector<FleetHost>& hosts, const TempFile& file,
                                      FleetOptions options) {
        CSlotHostSender sender(*manager, file.Path(), options);
        CFleetRunner runner(sender, options);
        return runner.Run(hosts);
    }
    static FleetOptions Quick(int parallel = 8) {
        FleetOptions o;
        o.parallel = parallel;
        o.idleSeconds = 1;
        o.stallSeconds = 1;
        return o;
    }
};

std::string Text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST_F(FleetNetworkTest, GoodRefusingResettingAndSilentPrintersEachGetTheirOwnResult) {
    // Larger than what the kernel buffers for a printer that never reads.
    const auto bytes = PatternBytes(6 * 1024 * 1024);
    TempFile file(bytes);
    LoopbackPrinter good1("127.0.0.31"), good2("127.0.0.32"), good3("127.0.0.33");
    LoopbackPrinter refusing("127.0.0.34", Behaviour::Refuse);
    LoopbackPrinter resetting("127.0.0.35", Behaviour::ResetAfter, 64 * 1024);
    LoopbackPrinter silent("127.0.0.36", Behaviour::NeverRead);
    // Takes every byte, then resets instead of closing: the job is not confirmed.
    LoopbackPrinter resettingAtEnd("127.0.0.37", Behaviour::ResetAfter, bytes.size());
    const std::vector<FleetHost> hosts = {
        {"good-1", good1.HostText()},
        {"refusing", refusing.HostText()},
        {"good-2", good2.HostText()},
        {"resetting", resetting.HostText()},
        {"silent", silent.HostText()},
        {"good-3", good3.HostText()},
        {"nowhere", "no-such-printer.invalid:9100"},
        {"reset-at-end", resettingAtEnd.HostText()},
    };
    const auto results = RunFleet(hosts, file, Quick());
    ASSERT_EQ(results.size(), hosts.size());
    for (const auto& r : results) {
        EXPECT_EQ(r.ok, r.host.rfind("good", 0) == 0) << r.host << ": " << r.errorText;
        EXPECT_GT(r.seconds, 0.0);
    }
    for (const auto* p : {&good1, &good2, &good3}) {
        ASSERT_EQ(p->Connections(), 1);
        EXPECT_TRUE(p->Received(0) == Text(bytes)) << p->HostText();
        EXPECT_TRUE(LoopbackPrinter::WaitUntil([&] { return p->Closed(0); }));
    }
    EXPECT_EQ(results[0].bytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(results[0].error, FleetError::None);
    EXPECT_TRUE(results[0].errorText.empty());

    EXPECT_EQ(results[1].error, FleetError::Network);
    EXPECT_EQ(results[1].errorText, platform::ErrorText(ECONNREFUSED));
    EXPECT_EQ(results[1].bytes, 0);

    EXPECT_EQ(results[3].error, FleetError::Network) << results[3].errorText;
    EXPECT_LT(results[3].bytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(resetting.Received(0), Text(bytes).substr(0, 64 * 1024));

    EXPECT_EQ(results[4].error, FleetError::Stalled) << results[4].errorText;
    EXPECT_EQ(results[4].errorText, "the printer took no data for 1 s");
    EXPECT_LT(results[4].bytes, static_cast<std::int64_t>(bytes.size()));

    EXPECT_EQ(results[6].error, FleetError::InvalidHost);
    EXPECT_EQ(results[6].errorText, "Invalid host name or IP address!");

    EXPECT_EQ(results[7].error, FleetError::Network) << results[7].errorText;
    // Every byte arrived; the count of the last block may not have come in before the reset was
    // noticed, so the result may claim one block less, never more.
    EXPECT_LE(results[7].bytes, static_cast<std::int64_t>(bytes.size()));
    EXPECT_GE(results[7].bytes, static_cast<std::int64_t>(bytes.size()) - 1024);
    EXPECT_TRUE(resettingAtEnd.Received(0) == Text(bytes));
}

TEST_F(FleetNetworkTest, MoreHostsThanSlotsShareThemInTurn) {
    const auto bytes = PatternBytes(100 * 1000, 7);
    TempFile file(bytes);
    std::vector<std::unique_ptr<LoopbackPrinter>> printers;
    std::vector<FleetHost> hosts;
    for (int i = 0; i < 13; ++i) {
        printers.push_back(std::make_unique<LoopbackPrinter>("127.0.1." + std::to_string(i + 1)));
        hosts.push_back({"printer-" + std::to_string(i), printers.back()->HostText()});
    }
    if (LoopbackPrinter::CanListenOn("::1")) {
        printers.push_back(std::make_unique<LoopbackPrinter>("::1"));
        hosts.push_back({"ipv6", printers.back()->HostText()});
    }
    const auto results = RunFleet(hosts, file, Quick(10));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_TRUE(results[i].ok) << results[i].host << ": " << results[i].errorText;
        EXPECT_EQ(results[i].host, hosts[i].name);
        ASSERT_EQ(printers[i]->Connections(), 1) << hosts[i].name;
        EXPECT_TRUE(printers[i]->Received(0) == Text(bytes)) << hosts[i].name;
    }
}

TEST_F(FleetNetworkTest, StoppedRunMarksUnfinishedHostsIncomplete) {
    const auto bytes = PatternBytes(6 * 1024 * 1024, 3);
    TempFile file(bytes);
    LoopbackPrinter silent1("127.0.0.41", Behaviour::NeverRead);
    LoopbackPrinter silent2("127.0.0.42", Behaviour::NeverRead);
    LoopbackPrinter later("127.0.0.43");
    FleetOptions options = Quick(2);
    options.stallSeconds = 60;
    std::atomic<bool> interrupt{false};
    options.stopRequested = [&] { return interrupt.load(); };
    CSlotHostSender sender(*manager, file.Path(), options);
    CFleetRunner runner(sender, options);
    std::thread ctrlC([&] {
        // Both jobs are connected and their printers have stopped reading.
        LoopbackPrinter::WaitUntil(
            [&] { return silent1.Connections() == 1 && silent2.Connections() == 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        interrupt = true;
    });
    const auto results = runner.Run({{"silent-1", silent1.HostText()},
                                     {"silent-2", silent2.HostText()},
                                     {"later", later.HostText()}});
    ctrlC.join();
    EXPECT_EQ(results[0].error, FleetError::Stopped) << results[0].errorText;
    EXPECT_EQ(results[1].error, FleetError::Stopped) << results[1].errorText;
    EXPECT_EQ(results[2].error, FleetError::NotStarted);
    for (const auto& r : results) EXPECT_FALSE(r.ok) << r.host;
    EXPECT_GT(results[0].bytes, 0);
    EXPECT_EQ(later.Connections(), 0);
    // The stopped jobs' connections are closed.
    EXPECT_TRUE(LoopbackPrinter::WaitUntil([&] { return manager->RunningWorkers() == 0; }));
}

// A stream that gives its first block, then nothing for `pause`, then the rest.
class PausingSource final : public ITransferSource {
public:
    PausingSource(std::vector<std::uint8_t> bytes, std::size_t first,
                  std::chrono::milliseconds pause)
        : m_bytes(std::move(bytes)), m_first(first), m_pause(pause) {}
    Status Read(void* buffer, std::uint32_t size, std::uint32_t* got, int) override {
        if (m_at == m_first && !m_paused) {
            m_paused = true;
            std::this_thread::sleep_for(m_pause);
        }
        const std::size_t end = m_at < m_first ? m_first : m_bytes.size();
        *got = static_cast<std::uint32_t>(std::min<std::size_t>(size, end - m_at));
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at), *got,
                    static_cast<std::uint8_t*>(buffer));
        m_at += *got;
        return *got == 0 ? Status::End : Status::Data;
    }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_first;
    std::chrono::milliseconds m_pause;
    std::size_t m_at = 0;
    bool m_paused = false;
};

TEST_F(FleetNetworkTest, APauseInTheFileDoesNotSplitTheJob) {
    // The data stops coming for longer than the idle limit (1 s, counted in whole seconds: the
    // worker would close within 3 s) after the first block. The job is not ended between two
    // blocks of the file: the printer gets it whole, as one job.
    const auto bytes = PatternBytes(6000, 5);
    LoopbackPrinter printer("127.0.0.45");
    FleetOptions options = Quick();
    options.stallSeconds = 10;
    CSlotHostSender sender(
        *manager,
        [&] {
            return std::make_unique<PausingSource>(bytes, 1024, std::chrono::milliseconds(4000));
        },
        options);
    CFleetRunner runner(sender, options);
    const auto results = runner.Run({{"paused", printer.HostText()}});
    EXPECT_EQ(printer.Connections(), 1);
    EXPECT_TRUE(results[0].ok) << results[0].errorText;
    EXPECT_EQ(results[0].bytes, 6000);
    EXPECT_TRUE(printer.Received(0) == Text(bytes)) << printer.Received(0).size() << " bytes";
}

TEST_F(FleetNetworkTest, EachJobsWorkersAreJoinedWhenItEnds) {
    // A long run must not keep a thread (and its stack) for every host it has done.
    TempFile file(PatternBytes(20000));
    LoopbackPrinter good("127.0.0.46");
    LoopbackPrinter refusing("127.0.0.47", Behaviour::Refuse);
    std::vector<FleetHost> hosts;
    for (int i = 0; i < 24; ++i)
        hosts.push_back({"refusing-" + std::to_string(i), refusing.HostText()});
    hosts.push_back({"good", good.HostText()});
    CSlotHostSender sender(*manager, file.Path(), Quick(3));
    CFleetRunner runner(sender, Quick(3));
    const auto results = runner.Run(hosts);
    ASSERT_EQ(results.size(), hosts.size());
    EXPECT_TRUE(results.back().ok) << results.back().errorText;
    // (Checked before the sender goes: its end waits for every worker.)
    EXPECT_EQ(manager->WorkersNotJoined(), 0u);
}

// A stop (Ctrl+C) that comes once the printer has closed in order does not undo the job: it was
// taken whole, and a report that called it stopped would have it sent twice.
TEST_F(FleetNetworkTest, AStopAfterThePrintersOrderlyCloseLeavesTheJobDone) {
    TempFile file(PatternBytes(20000, 9));
    LoopbackPrinter printer("127.0.0.48");
    struct StopOnceClosedInOrder final : FleetJobControl {
        bool StopRequested() const override {
            for (const auto& slot : g_ConnectionSlots)
                if (slot.bActive.load() != 0 && slot.nJobEnd.load() == JOB_CLOSED_IN_ORDER)
                    return true;
            return false;
        }
        void Progress(std::int64_t) override {}
    } control;
    CSlotHostSender sender(*manager, file.Path(), Quick());
    const FleetResult result = sender.Send({"closes", printer.HostText()}, control);
    EXPECT_TRUE(result.ok) << result.errorText;
    EXPECT_EQ(result.error, FleetError::None);
    EXPECT_EQ(result.bytes, 20000);
    EXPECT_TRUE(printer.Received(0) == Text(PatternBytes(20000, 9)));
}

TEST_F(FleetNetworkTest, AFileThatCannotBeOpenedFailsEveryHostWithoutConnecting) {
    LoopbackPrinter printer("127.0.0.44");
    FleetOptions options = Quick();
    CSlotHostSender sender(*manager, "/nonexistent/flash.fls", options);
    CFleetRunner runner(sender, options);
    const auto results = runner.Run({{"a", printer.HostText()}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].error, FleetError::SourceFile);
    EXPECT_NE(results[0].errorText.find("/nonexistent/flash.fls"), std::string::npos);
    EXPECT_EQ(printer.Connections(), 0);
}

// A report names the file the run began with: a host whose open finds the path given another file
// since (here one of the same size) is not sent to, while the hosts before it got the first one.
TEST_F(FleetNetworkTest, AFileReplacedDuringTheRunIsNotSentUnderTheFirstOnesName) {
    const auto first = PatternBytes(100000);
    TempFile file(first);
    FleetOptions options = Quick(1);
    options.fileStamp = CTransferFile::Open(file.Path()).Stamp();
    LoopbackPrinter before("127.0.0.41"), after("127.0.0.42");
    const auto r1 = RunFleet({{"before", before.HostText()}}, file, options);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_TRUE(r1[0].ok) << r1[0].errorText;
    EXPECT_EQ(before.TotalReceived(), first.size());
    TempFile replacement(std::vector<std::uint8_t>(first.size(), 0x5A));
    ASSERT_EQ(std::rename(replacement.Path().c_str(), file.Path().c_str()), 0);
    const auto r2 = RunFleet({{"after", after.HostText()}}, file, options);
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_FALSE(r2[0].ok);
    EXPECT_EQ(r2[0].error, FleetError::SourceFile);
    EXPECT_NE(r2[0].errorText.find("changed or replaced"), std::string::npos) << r2[0].errorText;
    EXPECT_EQ(after.Connections(), 0);
}

}  // namespace
