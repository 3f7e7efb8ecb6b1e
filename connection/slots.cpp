// The connection table's globals and the module's failure path.
#include "connection/slots.h"

LinkErrorText g_strLinkError;
CONNECTION_SLOT g_ConnectionSlots[kSlotCount];

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns -1 unless the slot is active, sending and stamped, and 0 while a worker holds the
// transfer for the window. Example: last taken at 10 000 ms and now 12 500 ms gives 2 500.
std::int64_t MsSinceLastTaken(const CONNECTION_SLOT* slot) {
    const std::int64_t last = slot->nLastTakenMs.load();
    if (slot->bActive.load() == 0 || slot->bSending.load() == 0 || last == 0)
        return -1;
    if (slot->nHeldSinceMs.load() != 0)
        return 0;  // held up by our side, not by the printer
    const std::int64_t since = SteadyMs() - last;
    // A stamp later than this clock reading gives 0, so the result is never negative.
    return since < 0 ? 0 : since;
}
SlotSignal g_slotSignal;

void SlotSignal::Notify() {
    // Taking the lock orders the notification after any waiter's check of its condition.
    { std::lock_guard lock(m_mutex); }
    // Every waiter wakes, whichever slot it watches, because all slots share this one signal; each
    // one rechecks its own condition.
    m_cv.notify_all();
}

namespace {
// There is one per thread. It is null on a thread that never called SetSendFlag, and then sending
// raises nothing.
thread_local std::atomic<bool>* t_sendFlag = nullptr;
}  // namespace

void SetSendFlag(std::atomic<bool>* flag) {
    t_sendFlag = flag;
}

void SendLinkMessage(HWND_NOTIFY hWnd, std::uint32_t message, std::uintptr_t wParam,
                     CONNECTION_SLOT* lParam) {
    if (!hWnd)
        return;
    // Raised before the blocking send and lowered only after the receiver's handler has returned.
    if (t_sendFlag)
        t_sendFlag->store(true);
    hWnd->SendLinkMessage(message, wParam, lParam);
    if (t_sendFlag)
        t_sendFlag->store(false);
}

void PostLinkMessage(HWND_NOTIFY hWnd, std::uint32_t message, std::uintptr_t wParam,
                     CONNECTION_SLOT* lParam) {
    if (hWnd)
        hWnd->PostLinkMessage(message, wParam, lParam);
}

// The switch names every kind; a value outside the enumeration, such as a cast integer, falls
// through to "unknown".
const char* LinkErrorKindName(LinkErrorKind kind) {
    switch (kind) {
        case LinkErrorKind::None:
            return "none";
        case LinkErrorKind::NotFound:
            return "not found";
        case LinkErrorKind::Busy:
            return "busy";
        case LinkErrorKind::AccessDenied:
            return "access denied";
        case LinkErrorKind::BadName:
            return "bad name";
        case LinkErrorKind::BadRequest:
            return "bad request";
        case LinkErrorKind::TooManyConnections:
            return "too many connections";
        case LinkErrorKind::OpenFailed:
            return "open failed";
        case LinkErrorKind::WriteFailed:
            return "write failed";
        case LinkErrorKind::Disconnected:
            return "disconnected";
        case LinkErrorKind::TimedOut:
            return "timed out";
        case LinkErrorKind::Cancelled:
            return "cancelled";
        case LinkErrorKind::Stalled:
            return "stalled";
        case LinkErrorKind::FileError:
            return "file error";
    }
    return "unknown";
}

void LinkErrorText::Set(LINK_ERROR error) {
    std::lock_guard lock(m_mutex);
    // Moved in under the lock, so GetError, Get and Kind never see a half-written record.
    m_error = std::move(error);
}

LINK_ERROR LinkErrorText::GetError() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

std::string LinkErrorText::Get() const {
    std::lock_guard lock(m_mutex);
    return m_error.text;
}

LinkErrorKind LinkErrorText::Kind() const {
    std::lock_guard lock(m_mutex);
    return m_error.kind;
}

LINK_ERROR MakeLinkError(LinkErrorKind kind, std::string text, int systemCode) {
    LINK_ERROR e;
    e.kind = kind;
    e.text = std::move(text);
    e.nSystemCode = systemCode;
    // A zero code leaves strReason empty.
    if (systemCode != 0)
        e.strReason = platform::ErrorText(systemCode);
    return e;
}

void ReportLinkError(HWND_NOTIFY hWnd, LINK_ERROR error) {
    // The post runs inside Report's lock, right after the store. A null receiver still has the
    // record stored, but nothing is posted.
    g_strLinkError.Report(std::move(error),
                          [&] { PostLinkMessage(hWnd, WM_LINK_ERROR, 0, nullptr); });
}
