// Fleet jobs over network job slots: one receiver per job, so that an error names its host.
#include "connection/fleet_slot_sender.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "connection/transfer.h"
#include "connection/workers.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a job looks at its slot, its receiver and the run when nothing wakes it.
constexpr auto kJobSlice = std::chrono::milliseconds(50);
// The worker ends the job (SecondsToEndIdleJob), then waits for the printer to close its side (its
// manager's close wait); this is the margin over either before a job is given up.
constexpr double kCloseMargin = 1.25;
// How long a released slot's workers may take to end before the slot is claimed anyway.
constexpr auto kWorkerEndLimit = std::chrono::seconds(15);
// How long the receivers are kept for workers that are still ending.
constexpr auto kWorkersStopLimit = std::chrono::seconds(10);

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

FleetError KindOf(LinkErrorKind kind) {
    switch (kind) {
        case LinkErrorKind::NotFound:
        case LinkErrorKind::BadName:
            return FleetError::InvalidHost;
        case LinkErrorKind::TooManyConnections:
            return FleetError::NoFreeSlot;
        case LinkErrorKind::FileError:
            return FleetError::SourceFile;
        case LinkErrorKind::Stalled:
            return FleetError::Stalled;
        default:
            return FleetError::Network;
    }
}

}  // namespace

// The receiver of one job's messages: the first error, the bytes the worker has sent, the end of
// the transfer, and the time of the last bytes taken or received.
class CSlotHostSender::JobWindow final : public INotifyWindow {
public:
    void SendLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT* slot) override {
        if (message == WM_LINK_DATA) {
            m_lastData.store(Clock::now().time_since_epoch().count());
        } else if (message == WM_LINK_PROGRESS && slot) {
            m_sent.store(slot->nTotalSent.load());
            m_lastTaken.store(Clock::now().time_since_epoch().count());
        } else if (message == WM_LINK_DONE) {
            m_done.store(true);
        }
        Wake();
    }
    void PostLinkMessage(std::uint32_t message, std::uintptr_t, CONNECTION_SLOT*) override {
        if (message != WM_LINK_ERROR)
            return;
        {
            std::lock_guard lock(m_mutex);
            if (!m_failed.load())
                m_error = g_strLinkError.GetError();
            m_failed.store(true);
        }
        Wake();
    }
    // Waits at most `limit` for the next message to this job, or until `pred` holds. Only the
    // job's own thread waits here, so a message wakes it alone (not every worker of the module).
    template <typename Pred>
    void WaitFor(std::chrono::milliseconds limit, Pred pred) {
        std::unique_lock lock(m_wakeMutex);
        m_wakeCv.wait_for(lock, limit, [&] { return m_woken || pred(); });
        m_woken = false;
    }
    bool Failed() const { return m_failed.load(); }
    bool Done() const { return m_done.load(); }
    std::int64_t Sent() const { return m_sent.load(); }
    LINK_ERROR Error() const {
        std::lock_guard lock(m_mutex);
        LINK_ERROR e = m_error;
        if (e.text.empty())
            e.text = "the connection failed";
        return e;
    }
    // Starts the stall clock: the printer's time to take the first block begins.
    void StartClock() { m_lastTaken.store(Clock::now().time_since_epoch().count()); }
    Clock::time_point LastTaken() const { return At(m_lastTaken); }
    Clock::time_point LastData() const { return At(m_lastData); }

private:
    void Wake() {
        {
            std::lock_guard lock(m_wakeMutex);
            m_woken = true;
        }
        m_wakeCv.notify_one();
    }
    static Clock::time_point At(const std::atomic<Clock::rep>& t) {
        return Clock::time_point(Clock::duration(t.load()));
    }

    mutable std::mutex m_mutex;
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCv;
    bool m_woken = false;
    LINK_ERROR m_error;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_done{false};
    std::atomic<std::int64_t> m_sent{0};
    std::atomic<Clock::rep> m_lastTaken{0};
    std::atomic<Clock::rep> m_lastData{0};
};

struct CSlotHostSender::Job {
    JobWindow& window;
    std::int64_t size = -1;
    CONNECTION_SLOT* slot = nullptr;
    std::uint32_t claim = 0;
    std::uint32_t connections = 0;  // the slot's count of connections when the job began
    std::uint32_t jobsEnded = 0;    // and of the jobs its worker had ended
};

CSlotHostSender::CSlotHostSender(CConnectionManager& manager, std::string filePath,
                                 const FleetOptions& options)
    : m_manager(manager),
      m_filePath(std::move(filePath)),
      m_idleSeconds(options.idleSeconds),
      m_stallSeconds(options.stallSeconds),
      m_answerSeconds(options.answerSeconds),
      m_fileStamp(options.fileStamp) {}

CSlotHostSender::CSlotHostSender(CConnectionManager& manager, SourceFactory makeSource,
                                 const FleetOptions& options)
    : m_manager(manager),
      m_makeSource(std::move(makeSource)),
      m_idleSeconds(options.idleSeconds),
      m_stallSeconds(options.stallSeconds),
      m_answerSeconds(options.answerSeconds) {}

CSlotHostSender::~CSlotHostSender() {
    // A worker that outlives the bound may still deliver to its receiver: keep them all then.
    if (!m_manager.WaitForWorkers(kWorkersStopLimit))
        for (auto& window : m_windows) (void)window.release();
}

CSlotHostSender::JobWindow& CSlotHostSender::NewWindow() {
    std::lock_guard lock(m_mutex);
    m_windows.push_back(std::make_unique<JobWindow>());
    return *m_windows.back();
}

CONNECTION_SLOT* CSlotHostSender::Claim(const FleetHost& host, JobWindow& window) {
    std::lock_guard lock(m_mutex);
    // A slot is claimed only once the workers of its previous claim have ended, so that a worker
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
    Job job{NewWindow()};
    if (Start(job, host, &result)) {
        result.error = Feed(job, control, &result.errorText);
        if (result.error == FleetError::None)
            result.error = Drain(job, control, &result.errorText);
        if (result.error == FleetError::None)
            result.error = CheckWhole(job, &result.errorText);
    }
    result.bytes = job.window.Sent();
    bool ended = true;
    if (job.slot) {
        ended = Release(job);
        // A job that ended early counts what the printer acknowledged, as its worker settled it
        // (read while no later claim of the slot can have started a transfer on it).
        const std::int64_t settled = job.slot->nTotalSent.load();
        if (result.error != FleetError::None && job.slot->nClaim.load() == job.claim)
            result.bytes = std::min(result.bytes, settled);
    }
    if (ended)
        DropWindow(job.window);
    result.ok = result.error == FleetError::None;
    if (result.ok)
        result.errorText.clear();
    result.seconds = SecondsSince(start);
    return result;
}

// Opens the file (before any printer), claims a slot for the host and starts the transfer. False
// with the result's error filled in when any of it failed.
bool CSlotHostSender::Start(Job& job, const FleetHost& host, FleetResult* result) {
    LINK_ERROR error;
    CTransferFile file;
    if (!m_makeSource) {
        file = CTransferFile::Open(m_filePath, &error);
        if (!file.IsOpen()) {
            result->error = FleetError::SourceFile;
            result->errorText = error.text + " " + error.strReason;
            return false;
        }
        if (m_fileStamp.size >= 0 && file.Stamp() != m_fileStamp) {
            result->error = FleetError::SourceFile;
            result->errorText =
                "the file was changed or replaced since the run began; this printer was not sent "
                "to (the run's report names the file it began with)";
            return false;
        }
        job.size = file.Size();
    }
    if (!(job.slot = Claim(host, job.window))) {
        result->error = Failure(job, &result->errorText);
        return false;
    }
    job.claim = job.slot->nClaim.load();
    job.connections = job.slot->nConnections.load();
    job.jobsEnded = job.slot->nJobsEnded.load();
    job.window.StartClock();
    const bool started = m_makeSource ? m_manager.StartTransfer(job.slot, m_makeSource())
                                      : m_manager.StartTransfer(job.slot, std::move(file));
    if (!started)
        result->error = Failure(job, &result->errorText);
    return started;
}

FleetError CSlotHostSender::Failure(Job& job, std::string* text) {
    const LINK_ERROR error = job.window.Error();
    *text = error.text;
    return KindOf(error.kind);
}

// Waits until the transfer has handed every byte to the worker and the worker has sent it.
FleetError CSlotHostSender::Feed(Job& job, FleetJobControl& control, std::string* text) {
    std::int64_t reported = -1;
    while (!job.window.Done()) {
        if (job.window.Failed())
            return Failure(job, text);
        if (control.StopRequested()) {
            *text = "stopped before the printer had the whole file";
            return FleetError::Stopped;
        }
        if (const std::int64_t sent = job.window.Sent(); sent != reported) {
            reported = sent;
            control.Progress(sent);
        }
        if (m_stallSeconds != 0 && SecondsSince(job.window.LastTaken()) > m_stallSeconds) {
            m_manager.CancelTransfer(job.slot);
            *text = "the printer took no data for " + std::to_string(m_stallSeconds) + " s";
            return FleetError::Stalled;
        }
        job.window.WaitFor(kJobSlice, [&] {
            return job.window.Done() || job.window.Failed() || job.window.Sent() != reported;
        });
    }
    control.Progress(job.window.Sent());
    return FleetError::None;
}

// Waits until the worker has ended the job. It is done only when the printer closed the connection
// in order after the job. One that kept it open past the worker's wait, or kept talking past the
// answer limit may not have received all of it: failed. Bytes the printer refused after the last
// block (a reset) are reported until then.
FleetError CSlotHostSender::Drain(Job& job, FleetJobControl& control, std::string* text) {
    const auto start = Clock::now();
    for (;;) {
        if (job.window.Failed())
            return Failure(job, text);
        // A printer that has closed in order is done, even when a stop came since. (A file sent
        // over more than one connection is told apart by CheckWhole.)
        const bool ended = job.slot->nJobsEnded.load() != job.jobsEnded;
        if (job.slot->nJobEnd.load() == JOB_CLOSED_IN_ORDER ||
            (ended && job.slot->nConnections.load() - job.connections > 1))
            return FleetError::None;
        if (control.StopRequested()) {
            *text = "stopped before the printer's connection had closed";
            return FleetError::Stopped;
        }
        if (ended) {
            *text = JobNotClosedText(CloseWaitSeconds());
            return FleetError::Network;
        }
        if (Overdue(job, start, text))
            return FleetError::Network;
        job.window.WaitFor(kJobSlice, [&] {
            return job.window.Failed() || job.slot->nJobsEnded.load() != job.jobsEnded;
        });
    }
}

// A job whose end is overdue: the worker did not end it in time (the printer went on sending past
// the answer limit), or the printer did not close in time once it was ended. Each bound has a
// margin over the worker's own, which reports first when all goes as it should.
bool CSlotHostSender::Overdue(const Job& job, Clock::time_point start, std::string* text) const {
    const double answerLimit = m_answerSeconds != 0 ? static_cast<double>(m_answerSeconds)
                                                    : DefaultAnswerSeconds(m_idleSeconds);
    if (job.slot->nJobEnd.load() == JOB_ENDING) {
        const double closeWait = CloseWaitSeconds();
        const double ending = static_cast<double>(SteadyMs() - job.slot->nJobEndingMs.load());
        if (ending / 1000 <= closeWait + kCloseMargin)
            return false;
        *text = JobNotClosedText(static_cast<long long>(closeWait));
        return true;
    }
    const auto last = std::max(job.window.LastTaken(), job.window.LastData());
    const double toEnd = SecondsToEndIdleJob(m_idleSeconds);
    // A printer that is still taking in what waits in the connection is not idle.
    const double sinceTaken =
        static_cast<double>(SteadyMs() - job.slot->nLastTakenMs.load()) / 1000;
    if (std::min(SecondsSince(last), sinceTaken) <= toEnd + kCloseMargin &&
        std::min(SecondsSince(start), sinceTaken) <= toEnd + answerLimit)
        return false;
    *text = JobNotEndedText(static_cast<long long>(answerLimit));
    return true;
}

// How long the worker waits for the printer's close once it has ended a job.
unsigned CSlotHostSender::CloseWaitSeconds() const {
    return JobCloseWaitSeconds(m_manager.Options(), m_idleSeconds);
}

// A job that ended cleanly still fails when the printer got the file in parts or not all of it.
FleetError CSlotHostSender::CheckWhole(Job& job, std::string* text) {
    if (job.slot->nConnections.load() - job.connections > 1) {
        // The worker found the connection idle between two blocks and closed it: the printer
        // got the file as two jobs or more.
        *text = "the connection was idle for more than " + std::to_string(m_idleSeconds) +
                " s in the middle of the file and closed; the printer got it in parts";
        return FleetError::Network;
    }
    if (job.size >= 0 && job.window.Sent() != job.size) {
        *text = "the file changed while it was sent (" + std::to_string(job.window.Sent()) +
                " of " + std::to_string(job.size) + " bytes)";
        return FleetError::SourceFile;
    }
    return FleetError::None;
}

// Releases the job's slot and waits, bounded, until its workers have ended; they are joined then,
// so that a long run does not keep a thread's stack for every host. False when a worker is still
// ending.
bool CSlotHostSender::Release(Job& job) {
    return m_manager.CloseConnection(job.slot, job.claim, kWorkerEndLimit);
}

// Forgets a job's receiver once no worker can deliver to it any more.
void CSlotHostSender::DropWindow(JobWindow& window) {
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_windows.begin(), m_windows.end(),
                           [&](const auto& w) { return w.get() == &window; });
    if (it != m_windows.end())
        m_windows.erase(it);
}
