// OpenConnection: claims the first free slot, dispatches by kind, and the USB branch.
#include <cstring>

#include "connection/discovery.h"
#include "connection/manager.h"
#include "connection/open_connection.h"
#include "connection/workers.h"

// Milliseconds OpenUsbConnection sleeps after setting up the slot and before it starts the send
// worker.
inline constexpr unsigned kUsbStartPauseMs = 10;

CONNECTION_SLOT* FailOpen(CONNECTION_SLOT* slot, LINK_ERROR error) {
    // Taken before the release: once the slot is free, a new claim sets its own receiver.
    const HWND_NOTIFY hWnd = slot->hWndNotify;
    // Freeing the slot and posting WM_LINK_ERROR are not done here directly; they are handed to
    // Report together with the error, as one callback.
    g_strLinkError.Report(std::move(error), [&] {
        slot->bActive = 0;
        PostLinkMessage(hWnd, WM_LINK_ERROR, 0, nullptr);
    });
    return nullptr;
}

// Access denied is tested before busy, so a code that matches both counts as AccessDenied. Any
// other code, 0 included, is NotFound.
LinkErrorKind DeviceOpenKind(int code) {
    if (platform::IsAccessDenied(code))
        return LinkErrorKind::AccessDenied;
    if (platform::IsDeviceBusy(code))
        return LinkErrorKind::Busy;
    return LinkErrorKind::NotFound;
}

// Starts from the system text for the code and adds a hint only for access denied or busy. The
// tests run in the same order as DeviceOpenKind, so the hint always matches the kind.
std::string DeviceOpenReason(int code) {
    std::string reason = platform::ErrorText(code);
    if (platform::IsAccessDenied(code))
        reason += std::string(" (you need access to the printer devices, e.g. ") +
                  platform::PrinterAccessHint() + ")";
    else if (platform::IsDeviceBusy(code))
        reason += " (another program is using the printer; close it and try again)";
    return reason;
}

CONNECTION_SLOT* OpenUsbConnection(CONNECTION_SLOT* slot) {
    // Every failure in this branch puts this text on its first line. Failures of the device itself
    // add the system reason as a second line.
    const std::string notFound = "USB Printer <<" + slot->strPort + ">> could not be found!";
    std::string path;
    if (!FindUsbPrinterPath(slot->strPort, &path))
        return FailOpen(slot, LinkErrorKind::NotFound, notFound);

    // A path that names a regular file is refused before any open, and is reported with the text
    // and code of kErrNotADevice.
    if (NamesRegularFile(path))
        return FailOpen(slot, LinkErrorKind::OpenFailed,
                        notFound + "\n" + platform::ErrorText(platform::kErrNotADevice),
                        platform::kErrNotADevice);
    // The path is recorded on the slot before the open is tried, so it is set whether or not the
    // open succeeds.
    SetSlotDevicePath(slot, path);
    platform::Handle h = platform::OpenDevice(path);
    if (h == platform::kInvalidHandle) {
        // The error is read right after the failed open, before any other call can replace it.
        const int code = platform::LastError();
        return FailOpen(slot, DeviceOpenKind(code), notFound + "\n" + DeviceOpenReason(code), code);
    }
    slot->hDevice.store(h);
    slot->bRxPaused.store(0);
    slot->bSending = 0;
    platform::SleepMs(kUsbStartPauseMs);
    // If no worker starts, the handle is closed and reset to invalid before FailOpen frees the
    // slot. The next claim then never finds a closed handle left in it.
    if (!StartSlotWorker(UsbSendThread, slot)) {
        platform::Close(h);
        slot->hDevice.store(platform::kInvalidHandle);
        return FailOpen(slot, LinkErrorKind::OpenFailed, kNoWorkerText);
    }
    return slot;
}

// Takes the first slot whose bActive is 0. When every slot is busy, the error goes straight to the
// request's window, because FailOpen needs a slot.
CONNECTION_SLOT* CConnectionManager::OpenConnection(CONNECTION_REQUEST request) {
    CONNECTION_SLOT* slot = nullptr;
    for (auto& candidate : g_ConnectionSlots) {
        if (candidate.bActive.load() == 0) {
            slot = &candidate;
            break;
        }
    }
    if (!slot) {
        ReportLinkError(request.hWndNotify, LinkErrorKind::TooManyConnections,
                        "Too Many Connections!");
        return nullptr;
    }

    // Workers of an earlier claim keep the number they started with. The increment sets this claim
    // apart from theirs.
    slot->nClaim.fetch_add(1, std::memory_order_acq_rel);
    slot->pManager.store(this);
    slot->bActive = 1;
    slot->bRxPaused.store(0);
    slot->nType = request.nType;
    slot->strPort = request.strPort;
    slot->nMode = request.nMode;
    slot->nIdleTimeout = request.nIdleTimeout;
    slot->hWndNotify = request.hWndNotify;
    slot->nRxLen.store(0);
    slot->nTxLen = 0;
    SetSlotDevicePath(slot, {});
    // A transfer that a release cut short left its flags behind; the new claim starts without one.
    slot->bSending = 0;
    slot->bCancel = 0;
    slot->nBytesSent.store(0);

    // Each branch returns the slot or FailOpen's null. An unknown type still frees the claimed
    // slot through FailOpen, with BadRequest.
    switch (request.nType) {
        case CONN_PARALLEL:
            return OpenParallelConnection(slot, request);
        case CONN_NETWORK:
            return OpenNetworkConnection(slot, request);
        case CONN_USB:
            return OpenUsbConnection(slot);
        case CONN_SERIAL:
            return OpenSerialConnection(slot, request);
        default:
            return FailOpen(slot, LinkErrorKind::BadRequest, "Invalid connection type!");
    }
}
