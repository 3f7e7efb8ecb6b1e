// Fleet jobs over network job slots: one receiver per job, so that an error names its host.
#include "connection/fleet_slot_sender.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "connection/workers.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a job looks at its slot, its receiver and the run when nothing wakes it.
constexpr auto kJobSlice = std::chrono::milliseconds(50);
// The worker ends the job in its first pass with more than the idle limit counted in whole
// seconds since the last traffic (at most one second more, plus a pass), then waits at most the
// idle limit (at least a second) for the printer to close its side. A job that has not ended
// by then is released.
constexpr double kCloseMargin = 1.25;
// How long a released slot's worker may take to end before the slot is claimed anyway.
constexpr auto kWorkerEndLimit = std::chrono::seconds(15);
// How long the receivers are kept for workers that are still ending.
constexpr auto kWorkersStopLimit = std::chrono::seconds(10);

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

FleetError KindOf(const std::string& text) {
    if (text == "Invalid host name or IP address!")
        return FleetError::InvalidHost;
    if (text == "Too Many Connections!")
        return FleetError::NoFreeSlot;
    return FleetError::Network;
}

}  // namespace

// The receiver of one job's messages: the first error with its text, and the time of the last
// bytes that came from the printer.
class CSlotHostSender::JobWindow final : public INotifyWindow {
public:
    void SendLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT*) override {
        if (message == WM_LINK_DATA)
            m_lastData.store(Clock::now().time_since_epoch().count());
    }
    void PostLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT*) override {
        if (message != WM_LINK_ERROR)
            return;
        {
            std::lock_guard lock(m_mutex);
            if (m_error.empty())
                m_error = g_strLinkError.Get();
        }
        m_failed.store(true);
        g_slotSignal.Notify();
    }
    bool Failed() const { return m_failed.load(); }
    std::string Error() const {
        std::lock_guard lock(m_mutex);
        return m_error.empty() ? "the connection failed" : m_error;
    }
    Clock::time_point LastData() const {
        return Clock::time_point(Clock::duration(m_lastData.load()));
    }

private:
    mutable std::mutex m_mutex;
    std::string m_error;
    std::atomic<bool> m_failed{false};
    std::atomic<Clock::rep> m_lastData{0};
};

struct CSlotHostSender::Job {
    JobWindow& window;
    platform::Handle file = platform::kInvalidHandle;
    std::int64_t size = -1;
    CONNECTION_SLOT* slot = nullptr;
    std::uint32_t claim = 0;
    std::uint32_t connections = 0;  // the slot's count of connections when the job began
    std::uint32_t jobsEnded = 0;    // and of the jobs its worker had ended
    std::int64_t taken = 0;         // bytes the worker has sent
    Clock::time_point lastTaken = Clock::now();
};

CSlotHostSender::CSlotHostSender(CConnectionManager& manager, std::string filePath,
                                 const FleetOptions& options)
    : m_manager(manager),
      m_filePath(std::move(filePath)),
      m_idleSeconds(options.idleSeconds),
      m_stallSeconds(options.stallSeconds) {}

CSlotHostSender::~CSlotHostSender() {
    // A worker that outlives the bound may still deliver to its receiver: keep them all then.
    if (!WaitForWorkers(kWorkersStopLimit))
        for (auto& window : m_windows) (void)window.release();
}

CSlotHostSender::JobWindow& CSlotHostSender::NewWindow() {
    std::lock_guard lock(m_mutex);
    m_windows.push_back(std::make_unique<JobWindow>());
    return *m_windows.back();
}

CONNECTION_SLOT* CSlotHostSender::Claim(const FleetHost& host, JobWindow& window) {
    std::lock_guard lock(m_mutex);
    // A slot is claimed only once the worker of its previous claim has ended, so that a worker
    // that is still ending never touches the buffers of the next job.
    g_slotSignal.WaitFor(kWorkerEndLimit, [] {
        for (const auto& slot : g_ConnectionSlots)
            if (slot.bActive.load() == 0 && slot.nWorkers.load() != 0)
                return false;
        return true;
    });
    CONNECTION_REQUEST request;
    request.nType = CONN_NETWORK;
    request.strPort = host.address;
    request.nMode = 2;  // one connection per burst of bytes, closed when idle
    request.nIdleTimeout = m_idleSeconds;
    request.hWndNotify = &window;
    return m_manager.OpenConnection(request);
}

FleetResult CSlotHostSender::Send(const FleetHost& host, FleetJobControl& control) {
    const auto start = Clock::now();
    FleetResult result;
    result.host = host.name;
    std::string text;
    FleetError error = FleetError::None;
    Job job{NewWindow()};
    job.file = platform::OpenFileForReading(m_filePath);
    if (job.file == platform::kInvalidHandle) {
        error = FleetError::SourceFile;
        text = "cannot open " + m_filePath + ": " + platform::ErrorText(platform::LastError());
    } else if (job.size = platform::FileSize(job.file); !(job.slot = Claim(host, job.window))) {
        text = job.window.Error();
        error = KindOf(text);
    } else {
        job.claim = job.slot->nClaim.load();
        job.connections = job.slot->nConnections.load();
        job.jobsEnded = job.slot->nJobsEnded.load();
        error = Feed(job, control, &text);
        if (error == FleetError::None)
            error = Drain(job, control, &text);
        if (error == FleetError::None && job.slot->nConnections.load() - job.connections > 1) {
            // The worker found the connection idle between two blocks and closed it: the
            // printer got the file as two jobs or more.
            error = FleetError::Network;
            text = "the connection was idle for more than " + std::to_string(m_idleSeconds) +
                   " s in the middle of the file and closed; the printer got it in parts";
        } else if (error == FleetError::None && job.size >= 0 && job.taken != job.size) {
            error = FleetError::SourceFile;
            text = "the file changed while it was sent (" + std::to_string(job.taken) + " of " +
                   std::to_string(job.size) + " bytes)";
        }
        Release(job);
    }
    if (job.file != platform::kInvalidHandle)
        platform::Close(job.file);
    result.error = error;
    result.ok = error == FleetError::None;
    result.errorText = result.ok ? std::string() : text;
    result.bytes = job.taken;
    result.seconds = SecondsSince(start);
    return result;
}

// Hands the file to the worker block by block until all of it has been sent.
FleetError CSlotHostSender::Feed(Job& job, FleetJobControl& control, std::string* text) {
    CONNECTION_SLOT* slot = job.slot;
    std::int64_t queued = 0;
    for (;;) {
        if (job.window.Failed()) {
            *text = job.window.Error();
            return KindOf(*text);
        }
        if (control.StopRequested()) {
            *text = "stopped before the printer had the whole file";
            return FleetError::Stopped;
        }
        if (slot->nTxLen.load() == 0) {
            if (job.taken != queued) {
                job.taken = queued;
                job.lastTaken = Clock::now();
                control.Progress(job.taken);
            }
            std::uint32_t got = 0;
            if (!platform::Read(job.file, slot->TxBuf, kLinkBufferSize, &got)) {
                *text =
                    "cannot read " + m_filePath + ": " + platform::ErrorText(platform::LastError());
                return FleetError::SourceFile;
            }
            if (got == 0)
                break;
            queued += got;
            job.lastTaken = Clock::now();  // the printer's time to take the block starts now
            slot->nTxLen = got;            // after TxBuf: this hands the block over
            continue;
        }
        if (SecondsSince(job.lastTaken) > m_stallSeconds) {
            *text = "the printer took no data for " + std::to_string(m_stallSeconds) + " s";
            return FleetError::Stalled;
        }
        g_slotSignal.WaitFor(kJobSlice,
                             [&] { return slot->nTxLen.load() == 0 || job.window.Failed(); });
    }
    return FleetError::None;
}

// Waits until the worker has ended the job: the connection idle past its limit and closed in
// order. Bytes the printer refused after the last block (a reset) are reported until then.
FleetError CSlotHostSender::Drain(Job& job, FleetJobControl& control, std::string* text) {
    const double idle = static_cast<double>(m_idleSeconds);
    const double limit = idle + kCloseMargin + std::max(idle, 1.0) + kCloseMargin;
    for (;;) {
        if (job.window.Failed()) {
            *text = job.window.Error();
            return KindOf(*text);
        }
        if (control.StopRequested()) {
            *text = "stopped before the printer's connection had closed";
            return FleetError::Stopped;
        }
        if (job.slot->nJobsEnded.load() != job.jobsEnded)
            return FleetError::None;
        const auto last = std::max(job.lastTaken, job.window.LastData());
        if (SecondsSince(last) > limit)
            return FleetError::None;
        g_slotSignal.WaitFor(kJobSlice, [&] {
            return job.window.Failed() || job.slot->nJobsEnded.load() != job.jobsEnded;
        });
    }
}

// Releases the job's slot and waits, bounded, until its worker has ended.
void CSlotHostSender::Release(Job& job) {
    CONNECTION_SLOT* slot = job.slot;
    if (slot->IsActiveFor(job.claim))
        slot->bActive = 0;
    g_slotSignal.WaitFor(kWorkerEndLimit, [&] {
        return slot->nWorkers.load() == 0 || slot->nClaim.load() != job.claim;
    });
}
