// The fleet job queue with scripted jobs: how many run side by side, one result per host in the
// order given, failures that stop nobody else, and a stop that ends the running jobs and starts
// no more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "connection/fleet.h"
#include "connection/slots.h"

namespace {

using namespace std::chrono_literals;

// A job that fails for hosts named "bad...", can hold every job until a number of them run
// together, and can wait for the stop.
class ScriptedSender final : public IHostSender {
public:
    // Each Send raises the running count and the peak, wakes the other jobs, then waits up to 5 s
    // until the peak reaches this number; at 0 nothing waits. A runner that never reaches its
    // limit therefore makes every job stall 5 s and leaves MaxRunning below it.
    int holdUntilRunning = 0;  // each job waits (bounded) until this many have run together
    bool waitForStop = false;  // jobs for "slow..." hosts run until the run is stopped

    // Counts itself in under the mutex and holds, reports a thousand progress steps, then picks
    // the outcome from the host's name prefix. A "slow" host with waitForStop set polls the stop
    // every 2 ms and returns Stopped; a "bad" host returns Network with "Connection refused"; any
    // other host succeeds with 100 bytes. The running count is lowered before returning, while the
    // peak only grows.
    FleetResult Send(const FleetHost& host, FleetJobControl& control) override {
        {
            std::unique_lock lock(m_mutex);
            ++m_running;
            m_maxRunning = std::max(m_maxRunning, m_running);
            m_cv.notify_all();
            // The predicate tests the peak, not the current count, so once the limit was reached,
            // later jobs pass at once. This covers the tail of 23 hosts: with parallel 4 the last
            // round has only 3 jobs and would never meet the limit again.
            m_cv.wait_for(lock, 5s, [&] { return m_maxRunning >= holdUntilRunning; });
        }
        FleetResult r;
        // A burst of progress calls; the failures test expects fewer than 10 of them per host to
        // reach the event callback.
        for (int bytes = 1; bytes <= 1000; ++bytes) control.Progress(bytes);
        if (waitForStop && host.name.rfind("slow", 0) == 0) {
            while (!control.StopRequested()) std::this_thread::sleep_for(2ms);
            r.error = FleetError::Stopped;
        } else if (host.name.rfind("bad", 0) == 0) {
            r.error = FleetError::Network;
            r.errorText = "Connection refused";
        } else {
            r.error = FleetError::None;
            r.bytes = 100;
        }
        std::lock_guard lock(m_mutex);
        --m_running;
        return r;
    }
    int MaxRunning() {
        std::lock_guard lock(m_mutex);
        return m_maxRunning;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_running = 0;
    int m_maxRunning = 0;
};

// Each host gets its name and that name plus ".lan" as its two fields.
std::vector<FleetHost> Hosts(const std::vector<std::string>& names) {
    std::vector<FleetHost> hosts;
    for (const auto& n : names) hosts.push_back({n, n + ".lan"});
    return hosts;
}

// 23 hosts never divide evenly into rounds (4 gives 5 full rounds plus 3), and the results must
// still come back one per host, in input order.
TEST(FleetQueue, RunsUpToTheParallelLimitAndTheRestWait) {
    for (int parallel : {1, 4, 10}) {
        ScriptedSender sender;
        sender.holdUntilRunning = parallel;
        FleetOptions options;
        options.parallel = parallel;
        CFleetRunner runner(sender, options);
        std::vector<std::string> names;
        for (int i = 0; i < 23; ++i) names.push_back("printer-" + std::to_string(i));
        const auto results = runner.Run(Hosts(names));
        EXPECT_EQ(sender.MaxRunning(), parallel);
        ASSERT_EQ(results.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(results[i].host, names[i]);
            EXPECT_TRUE(results[i].ok);
        }
    }
}

TEST(FleetQueue, ParallelIsBoundedByTheSlots) {
    ScriptedSender sender;
    // Asked values of zero or below become 1, and values above kSlotCount (10) are capped at 10; 8
    // and 10 pass unchanged.
    for (auto [asked, used] : {std::pair{0, 1}, {-3, 1}, {8, 8}, {10, 10}, {11, 10}, {500, 10}}) {
        FleetOptions options;
        options.parallel = asked;
        EXPECT_EQ(CFleetRunner(sender, options).Parallel(), used) << asked;
    }
    EXPECT_EQ(FleetOptions().parallel, 8);
    EXPECT_EQ(kSlotCount, 10);
}

// Failing hosts sit at indexes 0, 3 and 5, between good ones, with 3 jobs side by side, so
// failures and successes run together.
TEST(FleetQueue, FailuresStopNobodyAndEveryHostHasOneResult) {
    ScriptedSender sender;
    FleetOptions options;
    options.parallel = 3;
    CFleetRunner runner(sender, options);
    std::map<std::size_t, int> started, finished, progress;
    const auto results =
        runner.Run(Hosts({"bad-1", "a", "b", "bad-2", "c", "bad-3"}), [&](const FleetEvent& e) {
            if (e.kind == FleetEvent::Kind::Started)
                ++started[e.index];
            else if (e.kind == FleetEvent::Kind::Progress)
                ++progress[e.index];
            else
                ++finished[e.index];
            // A Finished event carries a pointer to the result, whose ok flag must agree with
            // error being None.
            if (e.kind == FleetEvent::Kind::Finished) {
                EXPECT_EQ(e.result->ok, e.result->error == FleetError::None);
            }
        });
    ASSERT_EQ(results.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(started[i], 1);
        EXPECT_EQ(finished[i], 1);
        // A thousand reports in a moment: only the first few reach the front end.
        EXPECT_GE(progress[i], 1);
        EXPECT_LT(progress[i], 10);
        const bool bad = results[i].host.rfind("bad", 0) == 0;
        EXPECT_EQ(results[i].ok, !bad) << results[i].host;
        EXPECT_EQ(results[i].error, bad ? FleetError::Network : FleetError::None);
        EXPECT_EQ(results[i].errorText, bad ? "Connection refused" : "");
    }
}

// With 2 places, "a" and "b" run first and succeed; "slow-1" and "slow-2" then take both places.
// The callback sets the stop when the second of them starts. Both see the stop and return Stopped,
// and "c" to "e" never start.
TEST(FleetQueue, StopEndsRunningJobsAndStartsNoMore) {
    ScriptedSender sender;
    sender.waitForStop = true;
    FleetOptions options;
    options.parallel = 2;
    std::atomic<bool> interrupt{false};
    options.stopRequested = [&] { return interrupt.load(); };
    CFleetRunner runner(sender, options);
    int slowStarted = 0;
    const auto results =
        runner.Run(Hosts({"a", "b", "slow-1", "slow-2", "c", "d", "e"}), [&](const FleetEvent& e) {
            if (e.kind == FleetEvent::Kind::Started && e.index >= 2 && e.index <= 3 &&
                ++slowStarted == 2)
                interrupt = true;  // as Ctrl+C would, once both slow jobs run
        });
    EXPECT_TRUE(runner.Stopping());
    const FleetError expected[] = {
        FleetError::None,       FleetError::None,       FleetError::Stopped,   FleetError::Stopped,
        FleetError::NotStarted, FleetError::NotStarted, FleetError::NotStarted};
    ASSERT_EQ(results.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(results[i].error, expected[i]) << i << " " << FleetErrorName(results[i].error);
        EXPECT_EQ(results[i].ok, expected[i] == FleetError::None);
    }
    // Unstarted hosts still keep their place in the result list, and they carry an error text.
    EXPECT_EQ(results[4].host, "c");
    EXPECT_FALSE(results[6].errorText.empty());
}

// An empty list gives an empty result and no event at all.
TEST(FleetQueue, AnEmptyListRunsNothing) {
    ScriptedSender sender;
    CFleetRunner runner(sender, FleetOptions());
    int events = 0;
    EXPECT_TRUE(runner.Run({}, [&](const FleetEvent&) { ++events; }).empty());
    EXPECT_EQ(events, 0);
}

}  // namespace
