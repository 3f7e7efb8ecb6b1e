// The fleet job queue: job threads that take the next host until none is left or the run stops.
#include "connection/fleet.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "connection/slots.h"

namespace {

// A job's progress is reported at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// The caller's stop question is asked this often.
constexpr auto kStopPollInterval = std::chrono::milliseconds(50);

}  // namespace

// One running job's view of the run.
class CFleetRunner::Control final : public FleetJobControl {
public:
    // Holds references to the runner and to the caller's callback. Both outlive the Control, which
    // lives only for one Send inside Serve.
    Control(CFleetRunner& runner, const std::function<void(const FleetEvent&)>& onEvent,
            std::size_t index)
        : m_runner(runner), m_onEvent(onEvent), m_index(index) {}

    bool StopRequested() const override { return m_runner.Stopping(); }

    void Progress(std::int64_t bytes) override {
        const auto now = std::chrono::steady_clock::now();
        // The first call always reports. A later call within 100 ms of the last reported one is
        // dropped, so a job's final byte count may never appear as a Progress event.
        if (m_reported && now - m_last < kProgressInterval)
            return;
        m_reported = true;
        m_last = now;
        FleetEvent event;
        event.kind = FleetEvent::Kind::Progress;
        event.index = m_index;
        event.bytes = bytes;
        m_runner.Emit(m_onEvent, event);
    }

private:
    CFleetRunner& m_runner;
    const std::function<void(const FleetEvent&)>& m_onEvent;
    std::size_t m_index;
    bool m_reported = false;
    std::chrono::steady_clock::time_point m_last;
};

CFleetRunner::CFleetRunner(IHostSender& sender, FleetOptions options)
    : m_sender(sender), m_options(std::move(options)) {
    // Zero or a negative value becomes 1 job, and anything above kSlotCount becomes kSlotCount.
    m_options.parallel = std::clamp(m_options.parallel, 1, kSlotCount);
}

void CFleetRunner::Stop() {
    m_stop.store(true);
    g_slotSignal.Notify();  // jobs waiting for their slot look again
}

void CFleetRunner::Emit(const std::function<void(const FleetEvent&)>& onEvent,
                        const FleetEvent& event) {
    if (!onEvent)
        return;
    // Callbacks from every job thread run one at a time under this lock, so a slow callback holds
    // up the other jobs' events.
    std::lock_guard lock(m_eventMutex);
    onEvent(event);
}

void CFleetRunner::Serve(const std::vector<FleetHost>& hosts, std::vector<FleetResult>& results,
                         const std::function<void(const FleetEvent&)>& onEvent) {
    while (!Stopping()) {
        // Each index goes to exactly one thread. Once the counter passes the end every thread
        // leaves, and a stop leaves the remaining indices unclaimed.
        const std::size_t i = m_next.fetch_add(1);
        if (i >= hosts.size())
            return;
        FleetEvent started;
        started.index = i;
        Emit(onEvent, started);
        Control control(*this, onEvent, i);
        FleetResult result = m_sender.Send(hosts[i], control);
        result.host = hosts[i].name;
        result.ok = result.error == FleetError::None;
        results[i] = std::move(result);  // each index has one writer; read after the join
        FleetEvent finished;
        finished.kind = FleetEvent::Kind::Finished;
        finished.index = i;
        // The pointer stays valid because results is sized once in Run and never resized while
        // jobs run.
        finished.result = &results[i];
        Emit(onEvent, finished);
    }
}

std::vector<FleetResult> CFleetRunner::Run(const std::vector<FleetHost>& hosts,
                                           const std::function<void(const FleetEvent&)>& onEvent) {
    // A host that no job claims keeps this entry: its name, the NotStarted default and this text.
    std::vector<FleetResult> results(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        results[i].host = hosts[i].name;
        results[i].errorText = "not started: the run was stopped";
    }
    m_next.store(0);
    const int wanted = static_cast<int>(std::min<std::size_t>(m_options.parallel, hosts.size()));
    std::vector<std::thread> jobs;
    for (int j = 0; j < wanted; ++j) {
        // The lock is held across the thread's start and ++m_running. The thread's decrement needs
        // the same mutex, so it cannot run before the count is raised, and the wait below cannot
        // see 0 too early.
        std::lock_guard lock(m_doneMutex);
        try {
            jobs.emplace_back([&] {
                Serve(hosts, results, onEvent);
                std::lock_guard done(m_doneMutex);
                --m_running;
                m_doneCv.notify_all();
            });
            ++m_running;
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for: the ones there are serve the whole queue
        }
    }
    // When no thread started, the caller serves the whole queue itself. m_running stays 0, so the
    // wait loop is skipped.
    if (jobs.empty() && !hosts.empty())
        Serve(hosts, results, onEvent);
    std::unique_lock lock(m_doneMutex);
    while (m_running > 0) {
        // The wait is timed so that the caller's stop question is asked every 50 ms, even when no
        // job ends.
        m_doneCv.wait_for(lock, kStopPollInterval);
        if (m_options.stopRequested && !Stopping()) {
            // The lock is released while the caller's function runs, so jobs that finish meanwhile
            // can lower the count.
            lock.unlock();
            if (m_options.stopRequested())
                Stop();
            lock.lock();
        }
    }
    lock.unlock();
    for (auto& job : jobs) job.join();
    return results;
}

const char* FleetErrorName(FleetError error) {
    switch (error) {
        case FleetError::None:
            return "none";
        case FleetError::InvalidHost:
            return "invalid host";
        case FleetError::Network:
            return "network";
        case FleetError::Stalled:
            return "stalled";
        case FleetError::SourceFile:
            return "source file";
        case FleetError::NoFreeSlot:
            return "no free slot";
        case FleetError::Stopped:
            return "stopped";
        case FleetError::NotStarted:
            return "not started";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown";
}
