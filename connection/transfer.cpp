// The one transfer path: the file a transfer sends, StartTransfer and CancelTransfer, and the
// feeder worker that hands a stream to a parallel, serial or network slot.
#include "connection/transfer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "connection/manager.h"
#include "connection/workers.h"

namespace {

// How long the feeder waits for a block of the source, or for a worker to take a block, before
// it looks at the slot again.
constexpr int kFeedSliceMs = 20;

// A file read to its end, never past the size it had at the start. A file that changed while it
// was read ends in an error (kErrFileChanged): what went out is not the file.
class FileSource final : public ITransferSource {
public:
    // Takes the handle over and closes it when destroyed; the end of the read is checked against
    // the stamp taken here.
    explicit FileSource(platform::Handle h) : m_handle(h), m_stamp(platform::StampOf(h)) {}
    ~FileSource() override { platform::Close(m_handle); }
    Status Read(void* buffer, std::uint32_t size, std::uint32_t* got, int) override {
        // A known size caps each read at what is left: with size 2 500 and 2 048 read, a request
        // for 1 024 reads 452.
        if (m_stamp.size >= 0)
            size = static_cast<std::uint32_t>(std::min<std::int64_t>(size, m_stamp.size - m_read));
        *got = 0;
        // At the recorded size the read is skipped, so growth after the start is never read.
        if (size != 0 && !platform::Read(m_handle, buffer, size, got))
            return Status::Error;
        m_read += *got;
        if (*got != 0)
            return Status::Data;
        // Ending short of the recorded size, or with another stamp, is a change: a file cut to 2
        // 000 bytes reads 0 there and fails.
        if (m_stamp.size >= 0 &&
            (m_read != m_stamp.size || platform::StampOf(m_handle) != m_stamp)) {
            platform::SetLastError(platform::kErrFileChanged);
            return Status::Error;
        }
        return Status::End;
    }

private:
    platform::Handle m_handle;
    platform::FileStamp m_stamp;
    std::int64_t m_read = 0;
};

// Feeds a stream to one slot; runs on a worker of the slot's manager.
class Feeder {
public:
    // Claim, receiver, port and options are fixed here, so a slot claimed again later cannot
    // redirect this feeder.
    Feeder(CONNECTION_SLOT* slot, std::shared_ptr<ITransferSource> source)
        : m_slot(slot),
          m_claim(slot->nClaim.load(std::memory_order_acquire)),
          m_hWnd(slot->hWndNotify),
          m_source(std::move(source)),
          m_sliceMs(SlotOptions(slot).nWriteSliceMs),
          m_parallel(slot->nType == CONN_PARALLEL),
          m_port(slot->hDevice.load()) {}

    void Run() {
        unsigned char block[kLinkBufferSize];
        while (Sending()) {
            std::uint32_t got = 0;
            switch (m_source->Read(block, sizeof block, &got, kFeedSliceMs)) {
                case ITransferSource::Status::NoData:
                    continue;
                case ITransferSource::Status::End:
                    // Finish false without a failure means the transfer was stopped; the loop
                    // condition is then false and the cancel path below runs.
                    if (Finish() || m_failed)
                        return;
                    break;  // stopped while the last block waited
                case ITransferSource::Status::Error:
                    return FailSource(platform::LastError());
                case ITransferSource::Status::Data:
                    // Deliver is false only after a failure; a stop in mid-block returns true, and
                    // the loop condition notices it.
                    if (!Deliver(block, got))
                        return;
                    break;
            }
        }
        // Stays silent once the claim has ended or a failure was already reported.
        if (!Active() || m_failed)
            return;
        m_slot->bSending = 0;
        m_slot->bCancel = 0;
        ReportLinkError(m_hWnd, LinkErrorKind::Cancelled, kTransferCancelledText);
    }

private:
    bool Active() const { return m_slot->IsActiveFor(m_claim); }
    bool Sending() const {
        return Active() && m_slot->bSending.load() != 0 && m_slot->bCancel.load() == 0;
    }

    // Waits until the slot's worker has taken the waiting block; false when stopped first, or
    // when the worker took nothing for the stall limit (reported).
    bool WaitTaken() {
        // A non-zero nTxLen is a block the slot's worker has not taken; its store wakes
        // g_slotSignal, and the stall limit is rechecked every slice.
        while (m_slot->nTxLen.load() != 0) {
            if (!Sending())
                return false;
            if (StalledFor(m_slot, m_stallMs)) {
                FailStalled();
                return false;
            }
            g_slotSignal.WaitFor(std::chrono::milliseconds(kFeedSliceMs),
                                 [this] { return m_slot->nTxLen.load() == 0 || !Sending(); });
        }
        return true;
    }

    // Hands one block over, then reports the new total.
    bool Deliver(const unsigned char* block, std::uint32_t n) {
        // A parallel port is written from this thread; the other kinds hand the block to the
        // slot's worker through TxBuf.
        if (m_parallel) {
            std::uint32_t written = 0, seen = 0;
            bool stalled = false;
            // Given to WriteAll, it stamps the slot when written has grown and returns false once
            // stalled or no longer sending.
            auto keepGoing = [&] {
                if (written != seen) {
                    seen = written;
                    NoteTaken(m_slot);
                }
                stalled = StalledFor(m_slot, m_stallMs);
                return !stalled && Sending();
            };
            NoteTaken(m_slot);  // the stall limit counts from the offer of each block
            if (!platform::WriteAll(m_port, block, n, &written, m_sliceMs, keepGoing)) {
                const int code = platform::LastError();
                Fail(LinkErrorKind::WriteFailed, WriteFailedText(code), code);
                return false;
            }
            // A short write with the stall seen is a stall failure; a short write without it means
            // the transfer was stopped.
            if (written < n && stalled) {
                FailStalled();
                return false;
            }
            if (written < n)
                return true;  // stopped; the loop sees why
        } else {
            // Waits for the previous block first, so TxBuf is never overwritten while the worker
            // reads it; this is true when merely stopped.
            if (!WaitTaken())
                return !m_failed;
            std::memcpy(m_slot->TxBuf, block, n);
            NoteOffered(m_slot);
            m_slot->nTxLen = n;  // after TxBuf: this hands the block over
            // The second wait makes the totals below count only bytes the worker has taken.
            if (!WaitTaken())
                return !m_failed;
        }
        // n is at most 1 024, so the 32-bit cast keeps it; only nBytesSent wraps past 2 GiB.
        m_slot->nTotalSent.fetch_add(n);
        NoteOffered(m_slot);
        m_slot->nBytesSent.fetch_add(static_cast<std::int32_t>(n));
        SendLinkMessage(m_hWnd, WM_LINK_PROGRESS, 0, m_slot);
        return true;
    }

    // The end of the stream: once the last block was taken, WM_LINK_DONE. False when stopped
    // first.
    bool Finish() {
        if (!WaitTaken())
            return false;
        // Cleared before WM_LINK_DONE, so a handler that starts the next transfer passes
        // CanTransfer.
        m_slot->bSending = 0;
        SendLinkMessage(m_hWnd, WM_LINK_DONE, 0, m_slot);
        return true;
    }

    void Fail(LinkErrorKind kind, std::string text, int code = 0) {
        // Set even after the claim has ended, so Run stays silent; only a live claim gets the
        // report.
        m_failed = true;
        if (!Active())
            return;
        m_slot->bSending = 0;
        ReportLinkError(m_hWnd, kind, std::move(text), code);
    }

    void FailStalled() {
        const int code = platform::TimedOutError();
        // With a 30 000 ms limit, the cause reads "the printer took no data for 30 s".
        Fail(LinkErrorKind::Stalled, WriteFailedText(code, StallCause(m_stallMs)), code);
    }

    void FailSource(int code) {
        // A changed file reports the system's text for kErrFileChanged plus a period; any other
        // read error gets the fixed text.
        if (code == platform::kErrFileChanged)
            return Fail(LinkErrorKind::FileError, platform::ErrorText(code) + ".", code);
        Fail(LinkErrorKind::FileError, "Reading the data to send failed.", code);
    }

    CONNECTION_SLOT* m_slot;
    std::uint32_t m_claim;
    HWND_NOTIFY m_hWnd;
    std::shared_ptr<ITransferSource> m_source;
    int m_sliceMs;
    // Initialised from m_slot, which is declared earlier and so is already set when this runs.
    unsigned m_stallMs = SlotOptions(m_slot).nStallTimeoutMs;
    bool m_failed = false;
    bool m_parallel;
    platform::Handle m_port;
};

}  // namespace

std::string WriteFailedText(int code, const std::string& cause) {
    return "Write failed with error code " + std::to_string(code) + ": " +
           (cause.empty() ? platform::ErrorText(code) : cause);
}

std::string StallCause(unsigned limitMs) {
    // Whole seconds print as seconds: 30 000 gives "30 s", and 1 500 gives "1500 ms".
    const std::string span = limitMs % 1000 == 0 ? std::to_string(limitMs / 1000) + " s"
                                                 : std::to_string(limitMs) + " ms";
    return "the printer took no data for " + span;
}

bool StalledFor(const CONNECTION_SLOT* slot, unsigned limitMs) {
    if (slot->nHeldSinceMs.load() != 0)
        return false;
    const std::int64_t last = slot->nLastTakenMs.load();
    // Never stalled while the window holds the transfer. A zero limit turns the check off, and an
    // unstamped slot never stalls. With limit 30 000 and last taken at 100 000, it is stalled at
    // 130 001 but not at 130 000.
    return limitMs != 0 && last != 0 && SteadyMs() - last > static_cast<std::int64_t>(limitMs);
}

void HandOverReceived(CONNECTION_SLOT* slot, HWND_NOTIFY hWnd) {
    // fetch_add returns the earlier total, so talk plus nRxLen is the total including this block.
    const std::int64_t talk = slot->nTalkSinceTaken.fetch_add(slot->nRxLen.load());
    if (talk + slot->nRxLen.load() > kHeldTalkLimit) {
        SendLinkMessage(hWnd, WM_LINK_DATA, 0, slot);
        return;
    }
    const std::int64_t since = SteadyMs();
    slot->nHeldSinceMs.store(since);
    SendLinkMessage(hWnd, WM_LINK_DATA, 0, slot);
    const std::int64_t held = SteadyMs() - since;
    // The clock moves on by the time held, unless a byte was taken meanwhile (it restarted).
    std::int64_t last = slot->nLastTakenMs.load();
    // Only a stamp older than the hold moves; a failed exchange keeps the newer value. Last 1 000,
    // held from 5 000 for 3 000: last becomes 4 000.
    if (last != 0 && last < since)
        slot->nLastTakenMs.compare_exchange_strong(last, last + held);
    slot->nHeldSinceMs.store(0);
}

void DrainBackChannel(platform::Handle device) {
    unsigned char discard[kLinkBufferSize];
    // Bounded: a device that keeps talking is drained again at the next look.
    for (int i = 0; i < 64; ++i) {
        std::uint32_t got = 0;
        // Reads without waiting and stops at the first failure or empty read; at most 64 × 1 024 =
        // 65 536 bytes per call.
        if (!platform::Read(device, discard, sizeof discard, &got, 0) || got == 0)
            return;
    }
}

CTransferFile::~CTransferFile() {
    platform::Close(m_handle);
}

// Release leaves the source holding an invalid handle, so its destructor does not close the handle
// moved here.
CTransferFile::CTransferFile(CTransferFile&& other) noexcept
    : m_handle(other.Release()), m_size(other.m_size) {}

CTransferFile& CTransferFile::operator=(CTransferFile&& other) noexcept {
    if (this != &other) {
        platform::Close(m_handle);
        m_size = other.m_size;
        m_handle = other.Release();
    }
    return *this;
}

// A failure returns a file holding kInvalidHandle; error, when given, carries the system's last
// error.
CTransferFile CTransferFile::Open(const std::string& path, LINK_ERROR* error) {
    CTransferFile file;
    file.m_handle = platform::OpenFileForReading(path);
    if (file.m_handle == platform::kInvalidHandle) {
        if (error)
            *error = MakeLinkError(LinkErrorKind::FileError,
                                   "Cannot open the file \"" + path + "\".", platform::LastError());
        return file;
    }
    file.m_size = platform::FileSize(file.m_handle);
    return file;
}

platform::Handle CTransferFile::Release() {
    platform::Handle h = m_handle;
    m_handle = platform::kInvalidHandle;
    return h;
}

bool CConnectionManager::CanTransfer(CONNECTION_SLOT* slot) {
    // A null slot reports to no receiver, so nothing is posted.
    if (!slot || slot->pManager.load() != this || slot->bActive.load() == 0) {
        ReportLinkError(slot ? slot->hWndNotify : nullptr, LinkErrorKind::BadRequest,
                        "The connection is not open.");
        return false;
    }
    // A USB send thread owns the file until it closes it, so a new transfer is refused even after
    // bSending has dropped.
    if (slot->bSending.load() != 0 || slot->nSourceOwner.load() != 0) {
        ReportLinkError(slot->hWndNotify, LinkErrorKind::Busy,
                        "A transfer is already running on this connection.");
        return false;
    }
    return true;
}

bool CConnectionManager::StartTransfer(CONNECTION_SLOT* slot, CTransferFile file) {
    if (!file.IsOpen() || !CanTransfer(slot))
        return false;
    const std::int64_t size = file.Size();
    // Other kinds read the file as a stream; the size is stored after that path, because that path
    // sets it to -1.
    if (slot->nType != CONN_USB) {
        if (!StartTransfer(slot, std::make_unique<FileSource>(file.Release())))
            return false;
        slot->nSourceSize.store(size);
        return true;
    }
    // USB starts no feeder: the slot's send thread takes the file under this claim. bSending is
    // stored last, after the file and its owner.
    slot->nSourceSize.store(size);
    slot->nTotalSent.store(0);
    NoteTaken(slot);
    slot->bCancel = 0;
    slot->hSourceFile.store(file.Release(), std::memory_order_release);
    slot->nSourceOwner.store(slot->nClaim.load());
    slot->bSending = 1;
    return true;
}

bool CConnectionManager::StartTransfer(CONNECTION_SLOT* slot,
                                       std::unique_ptr<ITransferSource> source) {
    if (!CanTransfer(slot))
        return false;
    if (slot->nType == CONN_USB || !source) {
        ReportLinkError(slot->hWndNotify, LinkErrorKind::BadRequest,
                        "This connection sends files only.");
        return false;
    }
    if (slot->nType == CONN_PARALLEL)
        SharePortHandle(slot->hDevice.load(), 1);
    slot->nBytesSent.store(0);
    slot->nTotalSent.store(0);
    NoteTaken(slot);
    slot->nJobEnd.store(JOB_RUNNING);
    slot->nSourceSize.store(-1);
    slot->bCancel = 0;
    slot->bSending = 1;
    std::shared_ptr<ITransferSource> shared(std::move(source));
    const bool parallel = slot->nType == CONN_PARALLEL;
    const platform::Handle port = slot->hDevice.load();
    const bool started = StartWorker(
        [this, slot, shared, parallel, port] {
            Feeder(slot, shared).Run();
            if (parallel)
                ReleasePortHandle(port);
        },
        slot);
    if (!started) {
        // No worker started: undo the share and the sending flag, then report.
        if (parallel)
            ReleasePortHandle(port);
        slot->bSending = 0;
        ReportLinkError(slot->hWndNotify, LinkErrorKind::OpenFailed, kNoWorkerText);
    }
    return started;
}

void CConnectionManager::CancelTransfer(CONNECTION_SLOT* slot) {
    // Only raises the flag, whose store wakes waiters; the feeder or the slot's worker ends the
    // transfer and reports.
    if (slot && slot->pManager.load() == this && slot->bActive.load() != 0)
        slot->bCancel = 1;
}
