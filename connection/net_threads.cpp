// The network workers: a session over one TCP connection for the slot's life, and jobs that open a
// connection for each burst of outgoing bytes and close it when it has been idle too long.
#include <algorithm>
#include <string>
#include <vector>

#include "connection/host_address.h"
#include "connection/workers.h"
#include "platform/socket.h"

namespace {

// Connecting and sending look at the slot this often, so that a released slot ends them.
constexpr int kNetSliceMs = 100;
// A printer with several addresses gets this long on each before the next is tried.
constexpr int kConnectAttemptMs = 20000;

// What a network worker keeps of its claim: the slot's set-up does not change while the claim
// lasts, and a later claim of the slot must not change it under a worker that is still ending.
struct NetWorker {
    explicit NetWorker(CONNECTION_SLOT* s)
        : slot(s),
          claim(s->nClaim.load(std::memory_order_acquire)),
          hWnd(s->hWndNotify),
          host(s->strPort),
          idleSeconds(s->nIdleTimeout),
          sessionPort(SlotOptions(s).nSessionPort),
          jobPort(SlotOptions(s).nJobPort),
          stallMs(SlotOptions(s).nStallTimeoutMs),
          closeWaitSeconds(JobCloseWaitSeconds(SlotOptions(s), s->nIdleTimeout)) {}

    CONNECTION_SLOT* slot;
    std::uint32_t claim;
    HWND_NOTIFY hWnd;
    std::string host;
    std::uint32_t idleSeconds;
    std::uint16_t sessionPort;
    std::uint16_t jobPort;
    unsigned stallMs;
    std::uint32_t closeWaitSeconds;
    platform::Socket socket = platform::kInvalidSocket;

    // Bytes of whole blocks sent on this connection: the transfer has counted them as sent.
    std::int64_t counted = 0;

    bool Active() const { return slot->IsActiveFor(claim); }

    // Before a failure is told: the bytes counted as sent that the printer never acknowledged
    // (still queued here, or lost with the connection) come off the transfer's count.
    void TakeOffUnacknowledged() {
        if (socket == platform::kInvalidSocket)
            return;
        const std::int64_t unacknowledged = platform::BytesNotAcknowledged(socket, counted);
        if (unacknowledged <= 0)
            return;
        slot->nTotalSent.fetch_sub(unacknowledged);
        counted -= unacknowledged;  // taken off once
    }

    void ReportSocketError() {
        const int code = platform::LastError();
        TakeOffUnacknowledged();
        ReportLinkError(hWnd, LinkErrorKind::Disconnected, platform::ErrorText(code), code);
    }

    // Looks the printer up and connects to it: the host may name its own port (HOST:PORT,
    // [V6]:PORT), and each of its addresses is tried in turn. On failure the error has been
    // reported (unless the slot was released meanwhile) and there is no socket.
    bool Connect(std::uint16_t defaultPort) {
        HostAddress address;
        std::vector<platform::SocketAddress> addresses;
        if (ParseHostAddress(host, &address) != HostAddressError::None ||
            !platform::LookUpHost(address.host, address.port != 0 ? address.port : defaultPort,
                                  &addresses)) {
            ReportLinkError(hWnd, LinkErrorKind::NotFound, "Invalid host name or IP address!");
            return false;
        }
        socket = platform::ConnectToAny(addresses, kConnectAttemptMs, kNetSliceMs,
                                        [this] { return Active(); });
        counted = 0;
        ackedSeen = 0;
        slot->nUnacknowledged.store(0);
        if (socket != platform::kInvalidSocket)
            return true;
        if (Active())
            ReportSocketError();
        return false;
    }

    void Disconnect() {
        platform::CloseSocket(socket);
        socket = platform::kInvalidSocket;
        slot->nUnacknowledged.store(0);
    }

    // Ends a job's connection: closed in the ordinary way after the printer's orderly close;
    // otherwise (a failure, a stop, a printer that kept it open) broken off, so that nothing still
    // queued reaches the printer after the job was reported and the printer never sees the end
    // of a whole job.
    void EndJobConnection() {
        if (slot->nJobEnd.load() == JOB_CLOSED_IN_ORDER)
            platform::CloseSocket(socket);
        else
            platform::AbortSocket(socket);
        socket = platform::kInvalidSocket;
        slot->nUnacknowledged.store(0);
    }

    // Sends TxBuf[0, nTxLen) completely, then clears nTxLen. False on a socket error (reported;
    // nTxLen keeps its value) or when the slot was released in the middle.
    bool SendWaiting() {
        const std::uint32_t n = slot->nTxLen.load();
        const std::uint32_t size = n > kLinkBufferSize ? kLinkBufferSize : n;
        std::uint32_t sent = 0;
        // A peer that takes nothing for the stall limit ends the send; the transfer reports it.
        auto keepGoing = [&] { return Active() && !Stalled(sent); };
        if (!platform::SendAll(socket, slot->TxBuf, size, &sent, kNetSliceMs, keepGoing)) {
            ReportSocketError();
            return false;
        }
        if (sent < size) {
            TakeOffUnacknowledged();  // a stalled printer: the transfer reports it
            return false;
        }
        counted += size;
        slot->nTxLen = 0;
        if (SteadyMs() - ackLookMs >= kAckLookMs)
            NoteAcknowledged(0);
        return true;
    }

    // The printer has taken bytes when it has acknowledged more of them: what waits in this
    // system's send buffer (which grows to megabytes) has not reached it. `inFlight`: bytes of a
    // block being sent that the system took so far. (Where the system cannot tell, what it took
    // counts as taken.)
    void NoteAcknowledged(std::uint32_t inFlight) {
        const std::int64_t written = counted + inFlight;
        const std::int64_t acked = written - platform::BytesNotAcknowledged(socket, written);
        ackLookMs = SteadyMs();
        slot->nUnacknowledged.store(written - acked);
        if (acked > ackedSeen) {
            ackedSeen = acked;
            lastAckMs = ackLookMs;
            NoteTaken(slot);
        }
    }

    // True when the printer has acknowledged nothing for the stall limit (looked at afresh
    // before it is said).
    bool Stalled(std::uint32_t inFlight) {
        if (SteadyMs() - ackLookMs >= kAckLookMs)
            NoteAcknowledged(inFlight);
        if (!StalledFor(slot, stallMs))
            return false;
        NoteAcknowledged(inFlight);
        return StalledFor(slot, stallMs);
    }

    // Receives up to 1024 waiting bytes into RxBuf and hands them to the window. False on a
    // socket error (reported).
    bool ReceiveWaiting() {
        std::uint32_t got = 0;
        if (!platform::Receive(socket, slot->RxBuf, kLinkBufferSize, &got)) {
            ReportSocketError();
            return false;
        }
        slot->nRxLen.store(got);
        if (got != 0) {
            HandOverReceived(slot, hWnd);
            lastHeardMs = SteadyMs();
        }
        return true;
    }

    // Reports a connection that failed while nothing moved (a reset by the printer), which no
    // receive or send would otherwise notice. False when it has failed (reported).
    // A job adds what the failure means for it to the system's text.
    bool Sound(const char* meaning = "") {
        if (platform::ConnectionSound(socket))
            return true;
        const int code = platform::LastError();
        TakeOffUnacknowledged();
        ReportLinkError(hWnd, LinkErrorKind::Disconnected, platform::ErrorText(code) + meaning,
                        code);
        return false;
    }

    // Ends a job whose bytes have all been sent: says so to the printer (the sending side is shut
    // down) and waits, at most waitSeconds, for its orderly close. What it still sends is handed
    // to the window. A reset or another error before the close means the printer did not take the
    // job as sent: reported, false. A printer that keeps the connection open past the wait is no
    // failure; nor is a release of the slot.
    bool CloseInOrder(std::uint32_t waitSeconds) {
        if (!platform::ShutDownSending(socket)) {
            const int code = platform::LastError();
            TakeOffUnacknowledged();
            ReportLinkError(hWnd, LinkErrorKind::Disconnected,
                            platform::ErrorText(code) + kUnconfirmedJob, code);
            return false;
        }
        slot->nJobEndingMs.store(SteadyMs());
        slot->nJobEnd.store(JOB_ENDING);
        const std::int64_t wait = 1000 * std::int64_t{waitSeconds};
        std::int64_t until = SteadyMs() + wait;
        std::int64_t givenBack = 0;
        while (Active() && SteadyMs() <= until) {
            if (!Taking())
                return false;
            // A printer still taking in the job has the wait from its latest byte on.
            MoveWait(&until, lastAckMs + wait - until);
            std::uint32_t got = 0;
            const int r =
                platform::AwaitPeerClose(socket, slot->RxBuf, kLinkBufferSize, &got, kNetSliceMs);
            if (r > 0)
                return ConfirmTaken(until);
            if (r < 0) {
                if (!Active())
                    return true;
                const int code = platform::LastError();
                TakeOffUnacknowledged();
                ReportLinkError(hWnd, LinkErrorKind::Disconnected,
                                platform::ErrorText(code) + kUnconfirmedJob, code);
                return false;
            }
            if (got != 0) {
                // The time our side takes to take the answer (a slow reader of it holds the
                // window) is not the printer's: its wait moves on by as much, up to the wait
                // once more (a printer that answers without end is still stopped).
                const std::int64_t handing = SteadyMs();
                slot->nRxLen.store(got);
                HandOverReceived(slot, hWnd);
                const std::int64_t back = std::min(SteadyMs() - handing, wait - givenBack);
                givenBack += back;
                MoveWait(&until, back);
                lastHeardMs = SteadyMs();
            }
        }
        if (Active()) {
            TakeOffUnacknowledged();
            slot->nJobEnd.store(JOB_NOT_CLOSED);
        }
        return true;
    }

    // The transfer ended without its whole file: it failed (a stall, a file that changed) or was
    // stopped. The job is broken off, never ended in order: the printer must not take the part
    // it got for a whole job, whenever the front end comes to release the slot.
    bool FileBroken() const {
        const std::int64_t size = slot->nSourceSize.load();
        return slot->bSending.load() == 0 && size >= 0 && slot->nTotalSent.load() < size;
    }

    // The wait for the printer's close moves on by `ms` (the front ends' backstops with it).
    void MoveWait(std::int64_t* until, std::int64_t ms) {
        if (ms <= 0)
            return;
        *until += ms;
        slot->nJobEndingMs.fetch_add(ms);
    }

    // The printer has closed its side: the job is done once it has acknowledged every byte of
    // it. A printer that closed early and stopped reading leaves bytes unacknowledged; they are
    // given until `until` (a printer may go on reading after it closed its side), then the job
    // fails with what was taken. A reset meanwhile fails it too.
    bool ConfirmTaken(std::int64_t until) {
        while (platform::BytesNotAcknowledged(socket, counted) > 0) {
            if (!Active())
                return true;
            if (!Sound(kUnconfirmedJob))
                return false;
            if (SteadyMs() > until)
                return FailClosedEarly(
                    "The printer closed its side of the connection without taking the whole "
                    "job; it did not receive all of it.");
            Pause(false);
        }
        slot->nJobEnd.store(JOB_CLOSED_IN_ORDER);
        return true;
    }

    // The printer ended its side of the connection while the job still had bytes to send: a
    // close that comes before the end of the job says nothing of what the printer received.
    bool FailClosedEarly(const char* text =
                             "The printer closed its side of the connection before the whole job "
                             "was sent; it may not have received all of it.") {
        TakeOffUnacknowledged();
        ReportLinkError(hWnd, LinkErrorKind::Disconnected, text);
        return false;
    }

    static constexpr const char* kUnconfirmedJob =
        " (the printer did not close the connection in order: it may not have received the "
        "whole job)";

    // Whether the printer goes on taking what was sent to it: bytes that wait in the connection
    // (the system's buffers take in megabytes) have not reached it, and a printer that
    // acknowledges none of them for the stall limit has stopped taking data as surely as one
    // that refuses a block. Once the whole file was sent, one that is talking is not stalled (the
    // answer limit bounds its talk). False when it has stalled (reported).
    bool Taking() {
        const bool answering = slot->bSending.load() == 0 &&
                               SteadyMs() - lastHeardMs <= static_cast<std::int64_t>(stallMs);
        if (!Stalled(0) || ackedSeen >= counted || answering)
            return true;
        const int code = platform::TimedOutError();
        TakeOffUnacknowledged();
        ReportLinkError(hWnd, LinkErrorKind::Stalled, WriteFailedText(code, StallCause(stallMs)),
                        code);
        return false;
    }
    std::int64_t ackedSeen = 0;    // of the bytes sent on this connection, acknowledged
    std::int64_t ackLookMs = 0;    // when the acknowledgements were last looked at
    std::int64_t lastAckMs = 0;    // when they were last seen to grow
    std::int64_t lastHeardMs = 0;  // when the printer last sent something, once handed over
    // Acknowledgements are looked at this often while bytes flow (and always before a stall is
    // said).
    static constexpr std::int64_t kAckLookMs = 50;

    bool Waiting(std::uint32_t* count) {
        if (platform::BytesWaiting(socket, count))
            return true;
        ReportSocketError();
        return false;
    }

    // Pauses between passes; a released slot (or, when asked, new bytes to send) ends it early.
    void Pause(bool untilTx) {
        g_slotSignal.WaitFor(std::chrono::milliseconds(kPortPassPauseMs),
                             [&] { return !Active() || (untilTx && slot->nTxLen.load() != 0); });
    }
};

// True when the job has had no traffic for more than `idleSeconds`, counted in whole seconds of
// the steady clock (a clock set forward is no idle time). A file still being sent is never idle:
// a pause in its data (a slow disk, a stopped process) must not end the job between two of its
// blocks, which would give the printer the file as two jobs.
bool IdleTooLong(const NetWorker& w, std::int64_t lastActivityMs) {
    if (w.slot->bSending.load() != 0)
        return false;
    return (SteadyMs() - lastActivityMs) / 1000 > std::int64_t{w.idleSeconds};
}

// One job: exchanges bytes until the connection has been idle for more than nIdleTimeout
// seconds or the slot is released. Ended by the idle limit, it closes the connection in order.
// False when a socket call failed or the connection failed before the printer had closed it.
bool RunJob(NetWorker& w) {
    CONNECTION_SLOT* slot = w.slot;
    std::int64_t lastActivity = SteadyMs();
    while (w.Active()) {
        std::uint32_t waiting = 0;
        if (w.FileBroken() || !w.Waiting(&waiting))
            return false;
        if (slot->nTxLen.load() != 0 || waiting != 0) {
            if (slot->nTxLen.load() != 0 && platform::PeerClosedSending(w.socket))
                return w.FailClosedEarly();
            if (slot->nTxLen.load() != 0 && !w.SendWaiting())
                return !w.Active();  // a send cut short by the release is no failure
            if (waiting != 0 && !w.ReceiveWaiting())
                return false;
            // A printer that talks while our side sends into the system's buffers may take
            // nothing: it is stalled as one that takes no block is.
            if (!w.Taking())
                return false;
            lastActivity = SteadyMs();
        } else {
            if (!w.Sound(NetWorker::kUnconfirmedJob) || !w.Taking())
                return false;
            w.Pause(true);
        }
        // A printer still taking in what waits in the connection is busy with the job.
        if (IdleTooLong(w, std::max(lastActivity, w.lastAckMs)))
            return !w.FileBroken() && w.CloseInOrder(w.closeWaitSeconds);
    }
    return true;
}

}  // namespace

unsigned NetSessionThread(CONNECTION_SLOT* slot) {
    NetWorker w(slot);
    if (!w.Connect(w.sessionPort))
        return 0;
    while (w.Active()) {
        std::uint32_t waiting = 0;
        if (!w.Waiting(&waiting))
            break;
        if (waiting != 0) {
            if (!w.ReceiveWaiting())
                break;
            slot->nRxLen.store(0);
        }
        if (slot->nTxLen.load() != 0 && !w.SendWaiting())
            break;
        w.Pause(false);
    }
    // The session's connection ends with the thread.
    w.Disconnect();
    return 0;
}

unsigned NetJobThread(CONNECTION_SLOT* slot) {
    NetWorker w(slot);
    while (w.Active()) {
        // Sleeps until there is something to send or the slot is released.
        g_slotSignal.Wait([&] { return !w.Active() || slot->nTxLen.load() != 0; });
        if (!w.Active())
            break;
        slot->nJobEnd.store(JOB_RUNNING);
        if (!w.Connect(w.jobPort))
            return 0;
        slot->nConnections.fetch_add(1, std::memory_order_acq_rel);
        const bool ok = RunJob(w);
        if (slot->nJobEnd.load() != JOB_CLOSED_IN_ORDER)
            w.TakeOffUnacknowledged();  // a job stopped from outside: what never arrived
        w.EndJobConnection();
        if (!ok)
            return 0;
        slot->nJobsEnded = slot->nJobsEnded.load() + 1;
    }
    return 0;
}
