// The USB send thread: streams a file to a printer device in chunks, reporting progress after
// every chunk and "done" at end of file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "connection/workers.h"

namespace {

// Ends the thread's claim with a failure: the slot is free again and WM_LINK_ERROR is posted. A
// transfer already stopped from outside ends quietly; the slot may already serve a new
// connection, which must not be released by this thread.
void FailTransfer(CONNECTION_SLOT* slot, std::uint32_t claim, LINK_ERROR error) {
    if (!slot->IsActiveFor(claim))
        return;
    // Taken while the claim holds: once the slot is free, a new claim sets its own receiver.
    const HWND_NOTIFY hWnd = slot->hWndNotify;
    g_strLinkError.Report(std::move(error), [&] {
        slot->bActive = 0;
        PostLinkMessage(hWnd, WM_LINK_ERROR, 0, nullptr);
    });
}

// When a transfer ends early, its count becomes what the device took: the part of the last chunk
// it took, less what still waits in this system's output queue (which never reached it).
void SettleCount(CONNECTION_SLOT* slot, platform::Handle device, std::uint32_t written) {
    const std::int64_t total = slot->nTotalSent.load() + written;
    const std::int64_t queued = platform::BytesQueuedForDevice(device);
    slot->nTotalSent.store(std::max<std::int64_t>(0, total - queued));
}

void FailWrite(CONNECTION_SLOT* slot, std::uint32_t claim, int code) {
    FailTransfer(slot, claim,
                 MakeLinkError(LinkErrorKind::WriteFailed, WriteFailedText(code), code));
}

// Closes the file of the transfer when the manager opened it for this claim.
void CloseOwnedSource(CONNECTION_SLOT* slot, std::uint32_t claim) {
    if (slot->nSourceOwner.compare_exchange_strong(claim, 0))
        platform::Close(slot->hSourceFile.exchange(platform::kInvalidHandle));
}

// Stops the transfer that CancelTransfer asked to stop (reported), or forgets a request that came
// when none was running.
void Cancel(CONNECTION_SLOT* slot, std::uint32_t claim, HWND_NOTIFY hWnd) {
    const bool running = slot->bSending.load() != 0;
    CloseOwnedSource(slot, claim);
    slot->nBytesSent.store(0);
    slot->bSending = 0;
    slot->bCancel = 0;
    if (running)
        ReportLinkError(hWnd, LinkErrorKind::Cancelled, kTransferCancelledText);
}

// What the thread keeps of the transfer in progress: its file, how the file looked when the
// first chunk was read, and the bytes read from it since.
struct Source {
    platform::Handle handle = platform::kInvalidHandle;
    platform::FileStamp stamp;
    std::int64_t read = 0;

    // A new transfer's file: remembered, and told that it is read in order.
    void Begin(platform::Handle h) {
        handle = h;
        platform::AdviseSequentialRead(h);
        stamp = platform::StampOf(h);
        read = 0;
    }
    // How much of a chunk of `most` bytes to read: never past the size the file had when the
    // transfer began, so that bytes a writer appends meanwhile are never sent.
    std::uint32_t Want(std::uint32_t most) const {
        if (stamp.size < 0)
            return most;
        return static_cast<std::uint32_t>(std::min<std::int64_t>(most, stamp.size - read));
    }
    // At the end of the file (or a failed read, readError): none when the whole file was sent
    // as it was; otherwise the read's failure, or kErrFileChanged when its size or its time of
    // change differ, or the bytes read differ from its size.
    LINK_ERROR Failure(int readError) const {
        if (stamp.size < 0)
            return {};
        if (readError != 0)
            return MakeLinkError(LinkErrorKind::FileError,
                                 "Reading the file to send failed with error code " +
                                     std::to_string(readError) + ": " +
                                     platform::ErrorText(readError),
                                 readError);
        if (read == stamp.size && platform::StampOf(handle) == stamp)
            return {};
        const std::string how =
            read == stamp.size
                ? "its size or time of change is not what it was when the transfer began"
                : std::to_string(read) + " bytes were read, " + std::to_string(stamp.size) +
                      " were expected";
        return MakeLinkError(LinkErrorKind::FileError,
                             platform::ErrorText(platform::kErrFileChanged) + " (" + how + ").",
                             platform::kErrFileChanged);
    }
};

}  // namespace

unsigned UsbSendThread(CONNECTION_SLOT* slot) {
    const std::uint32_t claim = slot->nClaim.load(std::memory_order_acquire);
    const platform::Handle device = slot->hDevice.load();
    const HWND_NOTIFY hWnd = slot->hWndNotify;
    const MANAGER_OPTIONS& options = SlotOptions(slot);
    auto active = [&] { return slot->IsActiveFor(claim); };
    auto sending = [&] {
        return active() && slot->bSending.load() != 0 && slot->bCancel.load() == 0;
    };
    // The device was opened for this thread alone; whatever way the thread ends, it lets go of it
    // and of a file the manager opened for it.
    struct CloseOnExit {
        CONNECTION_SLOT* slot;
        std::uint32_t claim;
        platform::Handle h;
        ~CloseOnExit() {
            platform::Close(h);
            CloseOwnedSource(slot, claim);
        }
    } closer{slot, claim, device};

    unsigned char chunk[kUsbChunkSize];
    Source file;
    while (active()) {
        if (slot->bCancel.load() != 0) {
            Cancel(slot, claim, hWnd);
            file = Source{};
            continue;
        }
        if (!slot->bSending.load()) {
            slot->nBytesSent.store(0);
            // Sleep until the caller starts or cancels a transfer or releases the slot.
            g_slotSignal.Wait([&] {
                return !active() || slot->bSending.load() != 0 || slot->bCancel.load() != 0;
            });
            continue;
        }
        const platform::Handle source = slot->hSourceFile.load(std::memory_order_acquire);
        if (source != file.handle) {
            file.Begin(source);
            slot->nTotalSent.store(0);
            NoteTaken(slot);
        }
        std::uint32_t got = 0;
        const std::uint32_t want = file.Want(kUsbChunkSize);
        const bool readOk = want == 0 || platform::Read(source, chunk, want, &got);
        if (!readOk || got == 0) {
            slot->nTxLen = 0;
            slot->nBytesSent.store(0);
            // A file that could not be read to its end, or that changed while it was sent, did
            // not reach the printer as it is. (A handle that tells nothing of its file ends as
            // a plain end of file.)
            const LINK_ERROR failure = file.Failure(readOk ? 0 : platform::LastError());
            CloseOwnedSource(slot, claim);
            slot->bSending = 0;
            file = Source{};
            if (failure.kind != LinkErrorKind::None) {
                FailTransfer(slot, claim, failure);
                return 0;
            }
            SendLinkMessage(hWnd, WM_LINK_DONE, 0, slot);
            continue;
        }
        file.read += got;
        slot->nTxLen = got;
        slot->nBytesSent.fetch_add(static_cast<std::int32_t>(got));
        std::uint32_t written = 0, seen = 0;
        bool stalled = false;
        // Every byte of the chunk reaches the device before the next chunk is read. While the
        // device takes nothing, what it sends back is read and thrown away, and a device that
        // takes nothing for the stall limit ends the transfer.
        auto keepGoing = [&] {
            DrainBackChannel(device);
            if (written != seen) {
                seen = written;
                NoteTaken(slot);
            }
            stalled = StalledFor(slot, options.nStallTimeoutMs);
            return !stalled && sending();
        };
        NoteTaken(slot);  // the stall limit counts from the offer of each chunk
        if (!platform::WriteAll(device, chunk, got, &written, options.nWriteSliceMs, keepGoing)) {
            const int code = platform::LastError();
            SettleCount(slot, device, written);
            FailWrite(slot, claim, code);
            return 0;
        }
        if (written < got)
            SettleCount(slot, device, written);
        if (stalled && written < got) {
            FailTransfer(slot, claim,
                         MakeLinkError(LinkErrorKind::Stalled,
                                       WriteFailedText(platform::TimedOutError(),
                                                       StallCause(options.nStallTimeoutMs)),
                                       platform::TimedOutError()));
            return 0;
        }
        if (written < got)
            continue;  // released or cancelled in the middle of a chunk
        slot->nTotalSent.fetch_add(got);
        NoteTaken(slot);
        DrainBackChannel(device);
        // The pause is kept against the clock from the end of the write: time lost in going to
        // sleep is not added to it. With no pause there is no sleep call at all.
        if (const unsigned pauseMs = options.nChunkPauseMs; pauseMs != 0)
            platform::SleepUntil(std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(pauseMs));
        SendLinkMessage(hWnd, WM_LINK_PROGRESS, 0, slot);
    }
    return 0;
}
