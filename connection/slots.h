// The connection table: ten slots, the request that opens one, the connection kinds, the four
// link messages with the receiver interface they are delivered through, and the error text.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/serial.h"

// Connection kinds (CONNECTION_SLOT::nType).
inline constexpr std::int32_t CONN_PARALLEL = 1;
inline constexpr std::int32_t CONN_NETWORK = 2;
inline constexpr std::int32_t CONN_USB = 3;
inline constexpr std::int32_t CONN_SERIAL = 4;

// How a network job ended (CONNECTION_SLOT::nJobEnd). A job that failed is reported instead.
inline constexpr std::int32_t JOB_RUNNING = 0;          // running, or none has run
inline constexpr std::int32_t JOB_CLOSED_IN_ORDER = 1;  // the printer closed after the whole job
inline constexpr std::int32_t JOB_NOT_CLOSED = 2;       // the printer kept it open past the wait
inline constexpr std::int32_t JOB_ENDING = 3;  // ended on our side; waiting for the printer's close

// The longest a network job worker takes after the last traffic of a job to end it (shut down its
// sending side): the idle limit counted in whole seconds, one second more, and a pass.
inline double SecondsToEndIdleJob(std::uint32_t idleSeconds) {
    return static_cast<double>(idleSeconds) + 1.25;
}

// How long a printer may go on answering after a job's file (beyond the idle limit), and may take
// to close the connection once the job was ended, unless the user says: two minutes, or twice the
// idle limit and 10 s when that is longer.
inline std::uint32_t DefaultAnswerSeconds(std::uint32_t idleSeconds) {
    return std::max<std::uint32_t>(120, 2 * idleSeconds + 10);
}

// Why a network job failed at those limits, in the words every front end uses.
inline std::string JobNotClosedText(long long seconds) {
    return "the printer did not close the connection within " + std::to_string(seconds) +
           " s after the job was ended; it may not have received all of it";
}
inline std::string JobNotEndedText(long long seconds) {
    return "the job could not be ended within " + std::to_string(seconds) +
           " s after the file was sent (beyond the idle limit): the printer went on sending, or "
           "had not yet taken the whole file; it may not have received all of it";
}

// Link messages, in the application's private message range.
inline constexpr std::uint32_t WM_APP_BASE = 0x8000;
inline constexpr std::uint32_t WM_LINK_DATA = WM_APP_BASE + 11;      // sent; lParam the slot
inline constexpr std::uint32_t WM_LINK_ERROR = WM_APP_BASE + 12;     // posted; lParam 0
inline constexpr std::uint32_t WM_LINK_PROGRESS = WM_APP_BASE + 13;  // sent; lParam the slot
inline constexpr std::uint32_t WM_LINK_DONE = WM_APP_BASE + 14;      // sent; lParam the slot

inline constexpr std::uint32_t kLinkBufferSize = 1024;
inline constexpr int kSlotCount = 10;

struct CONNECTION_SLOT;
class CConnectionManager;

// The receiver of a slot's messages: a window in the GUI, a plain object in the CLI and the tests.
class INotifyWindow {
public:
    virtual ~INotifyWindow() = default;
    // Delivers the message and returns only after the receiver's handler has returned.
    virtual void SendLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                                 CONNECTION_SLOT* lParam) = 0;
    // Queues the message for the receiver's own thread and returns at once.
    virtual void PostLinkMessage(std::uint32_t message, std::uintptr_t wParam,
                                 CONNECTION_SLOT* lParam) = 0;
};
using HWND_NOTIFY = INotifyWindow*;

// Both ignore a null receiver. While a worker waits in SendLinkMessage, the flag its manager gave
// it (SetSendFlag, on the worker's own thread) is raised.
void SetSendFlag(std::atomic<bool>* flag);
void SendLinkMessage(HWND_NOTIFY hWnd, std::uint32_t message, std::uintptr_t wParam,
                     CONNECTION_SLOT* lParam);
void PostLinkMessage(HWND_NOTIFY hWnd, std::uint32_t message, std::uintptr_t wParam,
                     CONNECTION_SLOT* lParam);

// Wakes workers that wait for a slot flag to change, so that waiting costs no CPU. Every store to
// a SlotFlag notifies it; a worker waits until its condition holds or a time limit passes.
class SlotSignal {
public:
    void Notify();
    template <typename Pred>
    bool WaitFor(std::chrono::milliseconds limit, Pred pred) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, pred);
    }
    template <typename Pred>
    void Wait(Pred pred) {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, pred);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
};
extern SlotSignal g_slotSignal;

// An atomic field of a slot whose every store wakes the waiting workers.
template <typename T>
class SlotFlag {
public:
    SlotFlag() = default;
    SlotFlag(const SlotFlag&) = delete;
    SlotFlag& operator=(const SlotFlag&) = delete;
    T load() const { return m_value.load(std::memory_order_acquire); }
    operator T() const { return load(); }
    void store(T v) {
        m_value.store(v, std::memory_order_release);
        g_slotSignal.Notify();
    }
    SlotFlag& operator=(T v) {
        store(v);
        return *this;
    }

private:
    std::atomic<T> m_value{};
};

// One connection. Fields shared between the caller's thread and the workers are atomic; the
// buffers are handed over through their counts (TxBuf before nTxLen, RxBuf before nRxLen).
struct CONNECTION_SLOT {
    SlotFlag<std::int32_t> bActive;
    std::int32_t nType = 0;
    std::string strPort;
    std::int32_t nMode = 0;
    unsigned char RxBuf[kLinkBufferSize] = {};
    unsigned char TxBuf[kLinkBufferSize] = {};
    SlotFlag<std::uint32_t> nTxLen;
    std::atomic<std::uint32_t> nRxLen{0};
    std::uint32_t nIdleTimeout = 0;
    HWND_NOTIFY hWndNotify = nullptr;
    std::atomic<platform::Handle> hDevice{platform::kInvalidHandle};
    std::string strDevicePath;
    std::atomic<std::int32_t> nBytesSent{0};
    platform::SerialSettings dcb{};
    platform::SerialTimeouts timeouts{};
    std::atomic<std::uint8_t> bRxPaused{0};
    std::atomic<std::int32_t> nChannel{0};
    std::atomic<platform::Handle> hSourceFile{platform::kInvalidHandle};
    SlotFlag<std::uint8_t> bSending;

    // Counts the claims of this slot. A worker remembers the claim it serves and ends when the slot
    // is released, even if a later open has claimed the slot again before the worker looked.
    std::atomic<std::uint32_t> nClaim{0};
    // The manager whose OpenConnection claimed the slot; it owns the slot's workers.
    std::atomic<CConnectionManager*> pManager{nullptr};
    // The claim for which the manager opened the file in hSourceFile (0: none). The send thread
    // of that claim closes it when the transfer ends, or when the thread ends.
    std::atomic<std::uint32_t> nSourceOwner{0};
    // Set by CancelTransfer; the slot's worker stops the transfer, clears it and reports.
    SlotFlag<std::uint8_t> bCancel;
    // Size of the file the latest transfer sends (-1: a stream, or not known).
    std::atomic<std::int64_t> nSourceSize{-1};
    // The latest transfer's running total in 64 bits: the bytes the device or peer has taken so
    // far. nBytesSent is its 32-bit counterpart, which wraps past 2 GiB; totals are counted and
    // compared in this one. It keeps its value after the transfer ends, until the next starts.
    std::atomic<std::int64_t> nTotalSent{0};
    // When the device last took a byte of the running transfer (SteadyMs(); 0: no transfer has
    // run). MsSinceLastTaken() tells a front end that the printer is not taking data.
    std::atomic<std::int64_t> nLastTakenMs{0};
    // While a worker waits for the window to take what the device sent (SteadyMs() since then;
    // 0: not waiting): a slow reader of the output holds it up, and the stall clock stands still.
    std::atomic<std::int64_t> nHeldSinceMs{0};
    // What the device has sent since it last took a byte: past kHeldTalkLimit, a device that
    // talks instead of taking the transfer is no longer waiting for us (see HandOverReceived).
    std::atomic<std::int64_t> nTalkSinceTaken{0};
    // Bytes a network worker has sent that the printer had not acknowledged when it last looked
    // (0 for the other kinds of connection): while there are any, only an acknowledgement is
    // the printer taking data.
    std::atomic<std::int64_t> nUnacknowledged{0};
    // How the latest job of a network job slot ended (JOB_*): a send is done only when the
    // printer closed the connection in order after the whole job.
    std::atomic<std::int32_t> nJobEnd{0};
    // When the worker ended the latest job on our side (SteadyMs(); JOB_ENDING from then on).
    std::atomic<std::int64_t> nJobEndingMs{0};

    // Workers still running for this slot, of whichever claim; an ending worker wakes
    // g_slotSignal after its decrement.
    std::atomic<std::int32_t> nWorkers{0};
    // Connections the network job worker has opened on this slot, and the jobs it has ended
    // cleanly (the connection closed after the idle limit without an error), over all claims.
    std::atomic<std::uint32_t> nConnections{0};
    SlotFlag<std::uint32_t> nJobsEnded;

    // True while the slot is still held by the claim `claim`.
    bool IsActiveFor(std::uint32_t claim) const {
        return bActive.load() != 0 && nClaim.load(std::memory_order_acquire) == claim;
    }
};

extern CONNECTION_SLOT g_ConnectionSlots[kSlotCount];

// The monotonic clock in milliseconds, the unit of nLastTakenMs.
std::int64_t SteadyMs();
// How long the slot's running transfer has gone without the device taking a byte, in
// milliseconds (-1 when no transfer runs). A front end shows "not taking data" when this grows
// past a second or two; the transfer fails as stalled at the manager's nStallTimeoutMs.
std::int64_t MsSinceLastTaken(const CONNECTION_SLOT* slot);

// What OpenConnection takes.
struct CONNECTION_REQUEST {
    std::int32_t nType = 0;
    std::string strPort;
    const platform::SerialSettings* pDcb = nullptr;
    std::int32_t nMode = 0;
    std::uint32_t nIdleTimeout = 0;
    HWND_NOTIFY hWndNotify = nullptr;
};

// What kind of failure the module reports. Front ends choose exit codes, icons and hints from the
// kind; the text is for people and is never compared.
enum class LinkErrorKind {
    None,                // no failure yet
    NotFound,            // no such printer, port or host
    Busy,                // another program holds the device
    AccessDenied,        // the user may not open the device
    BadName,             // a port name that is not one of the four
    BadRequest,          // a request the module does not take (an unknown kind, a busy slot)
    TooManyConnections,  // every slot is in use
    OpenFailed,          // the device opened but could not be set up
    WriteFailed,         // the device refused bytes
    Disconnected,        // the peer went away or a socket call failed
    TimedOut,            // a write did not finish within its time limit
    Cancelled,           // the caller stopped the transfer
    Stalled,             // the device took nothing for too long
    FileError,           // the file to send could not be opened or read
};

// Short English name of a kind ("not found"), for logs and tests.
const char* LinkErrorKindName(LinkErrorKind kind);

// One failure: its kind, the text shown to people, and the system's error code and its reason
// (0 and empty when no system call failed).
struct LINK_ERROR {
    LinkErrorKind kind = LinkErrorKind::None;
    std::string text;
    int nSystemCode = 0;
    std::string strReason;
};

// The latest failure. Readers always get a whole record, even while a worker stores a new one.
class LinkErrorText {
public:
    void Set(LINK_ERROR error);
    // A text alone, of no particular kind.
    void Set(std::string text) { Set(LINK_ERROR{LinkErrorKind::None, std::move(text), 0, {}}); }
    LINK_ERROR GetError() const;
    // The text alone.
    std::string Get() const;
    LinkErrorKind Kind() const;

    // Stores the record, then runs `deliver` (which posts WM_LINK_ERROR) before any other report
    // can store its own: a receiver that reads the record when the message arrives reads this one,
    // even while several workers fail at once.
    template <typename Deliver>
    void Report(LINK_ERROR error, Deliver deliver) {
        std::lock_guard lock(m_reportMutex);
        Set(std::move(error));
        deliver();
    }

private:
    mutable std::mutex m_mutex;
    std::mutex m_reportMutex;
    LINK_ERROR m_error;
};
extern LinkErrorText g_strLinkError;

// Builds a record; with a system code its reason is the system's text for it.
LINK_ERROR MakeLinkError(LinkErrorKind kind, std::string text, int systemCode = 0);

// Stores the failure, then posts WM_LINK_ERROR (0, 0) to the window: the module's one failure path.
void ReportLinkError(HWND_NOTIFY hWnd, LINK_ERROR error);
inline void ReportLinkError(HWND_NOTIFY hWnd, LinkErrorKind kind, std::string text,
                            int systemCode = 0) {
    ReportLinkError(hWnd, MakeLinkError(kind, std::move(text), systemCode));
}
