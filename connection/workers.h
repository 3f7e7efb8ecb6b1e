// Worker threads of the connection module. Each takes its slot as its only parameter and runs
// while the slot is held by the claim it was started for; the slot's manager owns and joins it.
#pragma once

#include <string>

#include "connection/manager.h"
#include "connection/slots.h"

// USB: streams hSourceFile to hDevice in chunks.
unsigned UsbSendThread(CONNECTION_SLOT* slot);

// Parallel and serial ports: the readers hand what the port delivers to the window; the serial
// writer writes what a producer put into TxBuf. The reader and writer of a serial port share one
// handle (the manager's SharePortHandle); it is closed by whichever of them ends last.
unsigned ParallelReadThread(CONNECTION_SLOT* slot);
unsigned SerialReadThread(CONNECTION_SLOT* slot);
unsigned SerialWriteThread(CONNECTION_SLOT* slot);

// Pause between the passes of the port and network workers.
inline constexpr unsigned kPortPassPauseMs = 10;

// Network: one connection for the slot's life (mode 1), or one connection per burst of outgoing
// bytes, closed after the idle limit (mode 2).
unsigned NetSessionThread(CONNECTION_SLOT* slot);
unsigned NetJobThread(CONNECTION_SLOT* slot);

// The options of the slot's manager (the defaults for a slot that no manager claimed).
const MANAGER_OPTIONS& SlotOptions(const CONNECTION_SLOT* slot);

// The text of a transfer that its caller stopped.
inline constexpr const char* kTransferCancelledText = "The transfer was cancelled.";

// "Write failed with error code 5: Input/output error": the code of the failed write and the
// system's reason for it, or the cause given in its place.
std::string WriteFailedText(int code, const std::string& cause = {});
// The cause of a stall: "the printer took no data for 60 s".
std::string StallCause(unsigned limitMs);
// Marks that the device or peer has just taken bytes of the slot's transfer.
inline void NoteTaken(CONNECTION_SLOT* slot) {
    slot->nLastTakenMs.store(SteadyMs());
    slot->nTalkSinceTaken.store(0);
}
// A block is offered to the worker: the stall limit counts from here, unless bytes sent before
// still wait for the printer's acknowledgement (its clock runs from the last one).
inline void NoteOffered(CONNECTION_SLOT* slot) {
    if (slot->nUnacknowledged.load() == 0)
        NoteTaken(slot);
}
// True when the slot's transfer has gone without a byte taken for longer than limitMs (0: never).
// The time a worker waits for the window to take what the device sent is not counted.
bool StalledFor(const CONNECTION_SLOT* slot, unsigned limitMs);
// Hands what the device sent (RxBuf) to the window while the worker waits. The window's time (a
// slow reader of the output holds it) is our side's, not the device's: the stall clock stands
// still meanwhile, for as long as the device has sent at most kHeldTalkLimit bytes since it last
// took one. A device blocked on its answer to us has sent little; one that talks on without end
// and takes nothing is stalled, however slowly its talk is read.
void HandOverReceived(CONNECTION_SLOT* slot, HWND_NOTIFY hWnd);
inline constexpr std::int64_t kHeldTalkLimit = 256 * 1024;
// Reads and throws away what a printer sent back on its own: a printer that waits until its
// answer has been read would otherwise stop taking data. Never waits.
void DrainBackChannel(platform::Handle device);

// Starts a worker for the slot, owned by the slot's manager. False when the system gave no thread:
// the caller fails with kNoWorkerText.
bool StartSlotWorker(unsigned (*entry)(CONNECTION_SLOT*), CONNECTION_SLOT* slot);
inline constexpr const char* kNoWorkerText =
    "Could not start a worker thread: the system is out of threads or memory. Close other "
    "programs and try again.";
