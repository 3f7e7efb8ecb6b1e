// The connection manager: hands out connection slots (OpenConnection), sends files and streams
// over them (StartTransfer), takes them all back (CloseAllConnections) and owns every worker
// thread it starts. Its construction finds the attached USB printers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connection/discovery.h"
#include "connection/slots.h"
#include "connection/transfer.h"

// The printer table (USB_PRINTER_ENTRY, g_UsbPrinters) is declared in connection/discovery.h.
// Guards the printer table while discovery replaces it (connection/discovery.h reads it under
// this lock); a front end that runs discovery again on another thread reads it through
// UsbPrintersSnapshot.
std::mutex& PrinterTableMutex();

// CloseAllConnections waits this long after releasing the slots.
inline constexpr unsigned kCloseAllSettleMs = 200;
// Pause after each chunk of the USB send thread, and the chunk size.
inline constexpr unsigned kUsbChunkPauseMs = 12;
inline constexpr std::uint32_t kUsbChunkSize = 4096;
// The TCP ports of the network kinds: a session (mode 1) and jobs (mode 2).
inline constexpr std::uint16_t kNetSessionPort = 9500;
inline constexpr std::uint16_t kNetJobPort = 9100;
// A blocked device write is looked at this often to see whether the transfer was stopped.
inline constexpr int kWriteSliceMs = 100;
// How long CloseAllConnections waits, at most, for the workers to end.
inline constexpr unsigned kWorkerStopLimitMs = 5000;
// A transfer whose device has taken no byte for this long fails as stalled (0: never).
inline constexpr unsigned kStallTimeoutMs = 60000;

// What a manager is made with. The defaults are the system's own values; a test or a front end
// changes what it needs. Nothing here is process-wide: two managers may differ.
struct MANAGER_OPTIONS {
    bool bDiscover = true;                      // run USB printer discovery when made
    std::vector<std::string> userDevicePaths;   // --device PATHs, before PELLMAR_DEVICES
    unsigned nChunkPauseMs = kUsbChunkPauseMs;  // USB: pause after each chunk
    std::uint16_t nSessionPort = kNetSessionPort;
    std::uint16_t nJobPort = kNetJobPort;
    int nWriteSliceMs = kWriteSliceMs;            // a stopped write ends within this
    unsigned nCloseSettleMs = kCloseAllSettleMs;  // CloseAllConnections' pause
    unsigned nStopLimitMs = kWorkerStopLimitMs;   // bound on waiting for workers to end
    unsigned nStallTimeoutMs = kStallTimeoutMs;   // a transfer taking nothing this long fails
    // Once a network job was ended on our side, how long the printer has to close the connection
    // (0: the slot's idle limit, at least a second).
    unsigned nJobCloseWaitS = 0;
};

// The close wait a network job gets under these options when its slot's idle limit is given.
inline unsigned JobCloseWaitSeconds(const MANAGER_OPTIONS& options, unsigned idleSeconds) {
    return options.nJobCloseWaitS ? options.nJobCloseWaitS : std::max(idleSeconds, 1u);
}

// Each program creates its one manager explicitly at the start of main, before any window: its
// construction runs discovery once (unless the options say not to), so merely linking the module
// never touches a device. The slot table and the printer table are shared by every manager; a
// manager releases and waits for only the slots it opened.
class CConnectionManager {
public:
    // Marks every slot free, then discovers the USB printers.
    CConnectionManager();
    // Marks every slot free and leaves the printer table alone (tests and tools).
    struct NoDiscovery {};
    explicit CConnectionManager(NoDiscovery);
    explicit CConnectionManager(MANAGER_OPTIONS options);
    // Releases this manager's slots and joins every worker, however long that takes.
    virtual ~CConnectionManager();

    CConnectionManager(const CConnectionManager&) = delete;
    CConnectionManager& operator=(const CConnectionManager&) = delete;

    const MANAGER_OPTIONS& Options() const { return m_options; }

    // Claims the first free slot, opens the requested port or printer and starts its workers.
    // Returns null on failure, after reporting it to the request's window.
    CONNECTION_SLOT* OpenConnection(CONNECTION_REQUEST request);

    // Sends a file over a slot this manager opened: the one transfer call (connection/transfer.h
    // tells the messages that follow). The transfer takes the file and closes it when it ends.
    // False when it could not start (reported to the slot's window: BadRequest for a slot that is
    // not open, Busy while a transfer runs on it).
    bool StartTransfer(CONNECTION_SLOT* slot, CTransferFile file);
    // The same for a stream (not on USB slots, which send files only).
    bool StartTransfer(CONNECTION_SLOT* slot, std::unique_ptr<ITransferSource> source);
    // Stops the slot's transfer; WM_LINK_ERROR with kind Cancelled follows. The slot stays open
    // and takes a new transfer once the cancellation has been reported.
    void CancelTransfer(CONNECTION_SLOT* slot);

    // Releases every slot this manager opened, waits until their workers have ended (at most
    // nStopLimitMs; a worker blocked in a message handler of the calling thread is not waited
    // for), joins them, then pauses so that nCloseSettleMs have passed since the release.
    void CloseAllConnections();

    // Releases one slot this manager opened, if the claim still holds it (a failed transfer has
    // released it already), and waits until its workers have ended, at most `limit`, so that the
    // device is closed when it returns true. The slot may be claimed again at once. The other
    // slots are left alone.
    bool CloseConnection(CONNECTION_SLOT* slot, std::uint32_t claim,
                         std::chrono::milliseconds limit);

    // Waits until every worker of this manager has ended, at most `limit`, and joins those that
    // have. True when none is left.
    bool WaitForWorkers(std::chrono::milliseconds limit);
    int RunningWorkers() const;
    // The workers started and not joined yet, ended or not (each keeps its thread's stack).
    std::size_t WorkersNotJoined() const;

    void EnumerateUsbPrinters();
    // Runs discovery again, from any thread, and returns the new table. The printers that an open
    // USB slot of this manager holds are not asked (their device is busy) and keep their rows.
    // Calls are taken one at a time.
    std::vector<USB_PRINTER_ENTRY> RediscoverUsbPrinters();
    // The device paths the last discovery was offered and did not list, with why.
    const std::vector<DISCOVERY_NOTE>& DiscoveryNotes() const { return m_discoveryNotes; }

    // Internal to the module: starts a worker owned by this manager, and the use counts of a
    // port handle that more than one worker uses (SharePortHandle adds users; the last
    // ReleasePortHandle closes it, as does a release of a handle that was never shared).
    // A worker given its slot is counted in the slot's nWorkers while it runs. False when the
    // system gave no thread (nothing runs then).
    bool StartWorker(std::function<void()> body, CONNECTION_SLOT* slot = nullptr);
    void SharePortHandle(platform::Handle h, int users);
    void ReleasePortHandle(platform::Handle h);

private:
    struct Worker;
    void ClearSlots();
    bool CanTransfer(CONNECTION_SLOT* slot);
    void ReleaseSlots();
    std::size_t JoinEnded();

    MANAGER_OPTIONS m_options;
    mutable std::mutex m_mutex;
    std::mutex m_discoveryMutex;
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::unordered_map<platform::Handle, int> m_portUsers;
    std::vector<DISCOVERY_NOTE> m_discoveryNotes;
};
