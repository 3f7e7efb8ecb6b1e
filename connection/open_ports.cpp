// The parallel, serial and network branches of OpenConnection.
#include <limits>

#include "connection/discovery.h"
#include "connection/open_connection.h"
#include "connection/packets.h"
#include "connection/workers.h"
#include "platform/ports.h"
#include "platform/serial.h"
#include "platform/socket.h"

namespace {

constexpr unsigned kParallelStartPauseMs = 10;
constexpr std::uint32_t kNoReadInterval = 0xFFFFFFFF;
constexpr std::uint32_t kParallelWriteTotalMs = 15000;
constexpr std::uint32_t kSerialReadTotalMs = 100;

// The failure of a port open that the system refused: its own text, kind and code.
CONNECTION_SLOT* FailPortOpen(CONNECTION_SLOT* slot) {
    const int code = platform::LastError();
    return FailOpen(slot, DeviceOpenKind(code), platform::ErrorText(code), code);
}

// Reads return at once with whatever has arrived; a write is given 15 seconds in all.
platform::SerialTimeouts ParallelTimeouts() {
    platform::SerialTimeouts t;
    t.readInterval = kNoReadInterval;
    t.writeTotalConstant = kParallelWriteTotalMs;
    return t;
}

// Reads return after at most 100 ms with what has arrived; a write is given nIdleTimeout seconds
// (0: no limit).
platform::SerialTimeouts SerialTimeoutsFor(std::uint32_t idleSeconds) {
    platform::SerialTimeouts t;
    t.readTotalConstant = kSerialReadTotalMs;
    const std::uint64_t ms = std::uint64_t{idleSeconds} * 1000;
    t.writeTotalConstant = static_cast<std::uint32_t>(
        ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : ms);
    return t;
}

// Opens the device of a port name. A regular file is refused before anything is opened or
// written (a port variable naming a file by mistake).
platform::Handle OpenPortDevice(const std::string& name) {
    const std::string path = platform::PortDevicePath(name);
    if (NamesRegularFile(path)) {
        platform::SetLastError(platform::kErrNotADevice);
        return platform::kInvalidHandle;
    }
    return platform::OpenDevice(path);
}

// A port that was opened but could not be set up is let go before the open fails.
// A port opened without the threads it needs: the slot is released first (a worker that did start
// sees that and ends), then the uses of the port that no worker took are given up.
CONNECTION_SLOT* FailNoWorker(CONNECTION_SLOT* slot, platform::Handle port, int unusedShares) {
    FailOpen(slot, LinkErrorKind::OpenFailed, kNoWorkerText);
    for (int i = 0; i < unusedShares; ++i) slot->pManager.load()->ReleasePortHandle(port);
    return nullptr;
}

CONNECTION_SLOT* FailSetUp(CONNECTION_SLOT* slot, platform::Handle port) {
    const int code = platform::LastError();
    platform::Close(port);
    slot->hDevice.store(platform::kInvalidHandle);
    return FailOpen(slot, LinkErrorKind::OpenFailed, platform::ErrorText(code), code);
}

}  // namespace

CONNECTION_SLOT* OpenParallelConnection(CONNECTION_SLOT* slot, const CONNECTION_REQUEST& request) {
    if (request.strPort != "LPT1:" && request.strPort != "LPT2:")
        return FailOpen(slot, LinkErrorKind::BadName, "Invalid Parallel Port Name");
    platform::Handle port = OpenPortDevice(request.strPort);
    if (port == platform::kInvalidHandle)
        return FailPortOpen(slot);
    slot->hDevice.store(port);
    // Not examined: a port that keeps no time-outs still reads and writes.
    (void)platform::SetCommTimeouts(port, ParallelTimeouts());
    if (request.nMode == 1)
        RunChannelHandshake(slot);
    slot->bRxPaused.store(0);
    platform::SleepMs(kParallelStartPauseMs);
    slot->pManager.load()->SharePortHandle(port, 1);
    if (!StartSlotWorker(ParallelReadThread, slot))
        return FailNoWorker(slot, port, 1);
    return slot;
}

CONNECTION_SLOT* OpenSerialConnection(CONNECTION_SLOT* slot, const CONNECTION_REQUEST& request) {
    if (request.strPort != "COM1:" && request.strPort != "COM2:")
        return FailOpen(slot, LinkErrorKind::BadName, "Invalid COM port name.");
    platform::Handle port = OpenPortDevice(request.strPort);
    if (port == platform::kInvalidHandle)
        return FailPortOpen(slot);
    slot->hDevice.store(port);
    if (request.pDcb) {
        slot->dcb = *request.pDcb;
        if (!platform::SetCommState(port, slot->dcb))
            return FailSetUp(slot, port);
    } else {
        // Not examined: the port keeps its present settings either way.
        (void)platform::GetCommState(port, &slot->dcb);
    }
    slot->timeouts = SerialTimeoutsFor(request.nIdleTimeout);
    if (!platform::SetCommTimeouts(port, slot->timeouts))
        return FailSetUp(slot, port);
    slot->pManager.load()->SharePortHandle(port, 2);
    if (!StartSlotWorker(SerialReadThread, slot))
        return FailNoWorker(slot, port, 2);
    if (!StartSlotWorker(SerialWriteThread, slot))
        return FailNoWorker(slot, port, 1);  // the reader lets its own use go as it ends
    return slot;
}

CONNECTION_SLOT* OpenNetworkConnection(CONNECTION_SLOT* slot, const CONNECTION_REQUEST& request) {
    platform::StartSockets();
    bool started = true;
    if (request.nMode == 1)
        started = StartSlotWorker(NetSessionThread, slot);
    else if (request.nMode == 2)
        started = StartSlotWorker(NetJobThread, slot);
    if (!started)
        return FailOpen(slot, LinkErrorKind::OpenFailed, kNoWorkerText);
    return slot;
}
