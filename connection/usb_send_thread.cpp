// The USB send thread: streams a file to a printer device in chunks, reporting progress after
// every chunk and "done" at end of file.
#include <atomic>
#include <chrono>
#include <string>

#include "connection/workers.h"

namespace {

void FailWrite(CONNECTION_SLOT* slot, std::uint32_t claim, int code) {
    // A transfer already stopped from outside ends quietly; the slot may already serve a new
    // connection, which must not be released by this thread.
    if (!slot->IsActiveFor(claim))
        return;
    // The platform may know more than the code: that the printer was disconnected, stalled, ...
    std::string text = "Write failed with error code " + std::to_string(code);
    const std::string detail = platform::ErrorDetail(code);
    g_strLinkError.Set(MakeLinkError(LinkErrorKind::WriteFailed,
                                     detail.empty() ? text : text + ": " + detail, code));
    slot->bActive = 0;
    PostLinkMessage(slot->hWndNotify, WM_LINK_ERROR, 0, nullptr);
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
    platform::Handle advised = platform::kInvalidHandle;  // the source told it is read in order
    while (active()) {
        if (slot->bCancel.load() != 0) {
            Cancel(slot, claim, hWnd);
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
        if (source != advised) {
            platform::AdviseSequentialRead(source);
            advised = source;
        }
        std::uint32_t got = 0;
        if (!platform::Read(source, chunk, kUsbChunkSize, &got) || got == 0) {
            slot->nTxLen = 0;
            slot->nBytesSent.store(0);
            CloseOwnedSource(slot, claim);
            slot->bSending = 0;
            advised = platform::kInvalidHandle;
            SendLinkMessage(hWnd, WM_LINK_DONE, 0, slot);
            continue;
        }
        slot->nTxLen = got;
        slot->nBytesSent.fetch_add(static_cast<std::int32_t>(got));
        std::uint32_t written = 0;
        // Every byte of the chunk reaches the device before the next chunk is read.
        if (!platform::WriteAll(device, chunk, got, &written, options.nWriteSliceMs, sending)) {
            FailWrite(slot, claim, platform::LastError());
            return 0;
        }
        if (written < got)
            continue;  // released or cancelled in the middle of a chunk
        // The pause is kept against the clock from the end of the write: time lost in going to
        // sleep is not added to it. With no pause there is no sleep call at all.
        if (const unsigned pauseMs = options.nChunkPauseMs; pauseMs != 0)
            platform::SleepUntil(std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(pauseMs));
        SendLinkMessage(hWnd, WM_LINK_PROGRESS, 0, slot);
    }
    return 0;
}
