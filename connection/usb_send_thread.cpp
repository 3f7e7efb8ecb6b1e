// The USB send thread: streams a file to a printer device in chunks, reporting progress after
// every chunk and "done" at end of file.
#include <string>

#include "connection/workers.h"

namespace {

void FailWrite(CONNECTION_SLOT* slot, std::uint32_t claim, int code) {
    // A transfer already stopped from outside ends quietly; the slot may already serve a new
    // connection, which must not be released by this thread.
    if (!slot->IsActiveFor(claim))
        return;
    g_strLinkError.Set(MakeLinkError(LinkErrorKind::WriteFailed,
                                     "Write failed with error code " + std::to_string(code), code));
    slot->bActive = 0;
    PostLinkMessage(slot->hWndNotify, WM_LINK_ERROR, 0, nullptr);
}

// Ends the transfer of `*current`: closes the file when the manager opened it for the transfer.
void EndSource(CONNECTION_SLOT* slot, platform::Handle* current) {
    platform::Handle h = *current;
    *current = platform::kInvalidHandle;
    if (h == platform::kInvalidHandle || !slot->bOwnsSourceFile.load())
        return;
    if (slot->hSourceFile.compare_exchange_strong(h, platform::kInvalidHandle)) {
        platform::Close(h);
        slot->bOwnsSourceFile.store(false);
    }
}

}  // namespace

unsigned UsbSendThread(CONNECTION_SLOT* slot) {
    const std::uint32_t claim = slot->nClaim.load(std::memory_order_acquire);
    const platform::Handle device = slot->hDevice.load();
    const HWND_NOTIFY hWnd = slot->hWndNotify;
    const MANAGER_OPTIONS& options = SlotOptions(slot);
    auto active = [&] { return slot->IsActiveFor(claim); };
    auto sending = [&] { return active() && slot->bSending.load() != 0; };
    // The file of the transfer under way (none between transfers).
    platform::Handle current = platform::kInvalidHandle;
    // The device was opened for this thread alone; whatever way the thread ends, it lets go of it
    // and of a file the manager opened for it.
    struct CloseOnExit {
        CONNECTION_SLOT* slot;
        platform::Handle h;
        platform::Handle* current;
        ~CloseOnExit() {
            platform::Close(h);
            EndSource(slot, current);
        }
    } closer{slot, device, &current};

    unsigned char chunk[kUsbChunkSize];
    while (active()) {
        if (!slot->bSending.load()) {
            slot->nBytesSent.store(0);
            if (current != platform::kInvalidHandle) {
                // The transfer was cancelled between two chunks.
                EndSource(slot, &current);
                ReportLinkError(hWnd, LinkErrorKind::Cancelled, kTransferCancelledText);
            }
            // Sleep until the caller starts a transfer or releases the slot.
            g_slotSignal.Wait([&] { return !active() || slot->bSending.load() != 0; });
            continue;
        }
        current = slot->hSourceFile.load(std::memory_order_acquire);
        std::uint32_t got = 0;
        if (!platform::Read(current, chunk, kUsbChunkSize, &got) || got == 0) {
            slot->nTxLen = 0;
            slot->nBytesSent.store(0);
            EndSource(slot, &current);
            slot->bSending = 0;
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
        platform::SleepMs(options.nChunkPauseMs);
        SendLinkMessage(hWnd, WM_LINK_PROGRESS, 0, slot);
    }
    return 0;
}
