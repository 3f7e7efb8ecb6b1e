// The parallel and serial port workers: readers that hand received bytes to the window, and the
// serial writer that writes what a producer put into TxBuf.
#include <string>

#include "connection/workers.h"

namespace {

// What a port worker keeps of its claim: the slot's set-up does not change while the claim lasts,
// and a later claim of the slot must not change it under a worker that is still ending.
struct PortWorker {
    explicit PortWorker(CONNECTION_SLOT* s)
        : slot(s),
          claim(s->nClaim.load(std::memory_order_acquire)),
          port(s->hDevice.load()),
          hWnd(s->hWndNotify),
          name(s->strPort),
          timeouts(s->timeouts),
          manager(s->pManager.load()),
          sliceMs(SlotOptions(s).nWriteSliceMs) {}

    bool Active() const { return slot->IsActiveFor(claim); }

    // Pauses between passes; a released slot ends the pause at once.
    void Pause() const {
        g_slotSignal.WaitFor(std::chrono::milliseconds(kPortPassPauseMs),
                             [this] { return !Active(); });
    }

    // One read into RxBuf; a read that brought bytes is handed to the window while the reader
    // waits.
    void ReadPass() const {
        slot->nRxLen.store(0);
        std::uint32_t got = 0;
        // A failed read brings nothing; the next pass reads again.
        if (!platform::Read(port, slot->RxBuf, kLinkBufferSize, &got))
            got = 0;
        slot->nRxLen.store(got);
        if (got != 0)
            HandOverReceived(slot, hWnd);
    }

    // Writes TxBuf[0, n) completely, within the port's total write time-out (0: none), stopping
    // early only when the slot is released. A failure or a time-out is reported.
    void WriteBuffer(std::uint32_t n) const {
        using Clock = std::chrono::steady_clock;
        const auto limitMs =
            std::uint64_t{timeouts.writeTotalMultiplier} * n + timeouts.writeTotalConstant;
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        bool timedOut = false;
        std::uint32_t written = 0, seen = 0;
        auto keepGoing = [&] {
            if (written != seen) {
                seen = written;
                NoteTaken(slot);
            }
            timedOut = limitMs != 0 && Clock::now() >= deadline;
            return !timedOut && Active();
        };
        if (!platform::WriteAll(port, slot->TxBuf, n, &written, sliceMs, keepGoing)) {
            const int code = platform::LastError();
            ReportLinkError(hWnd, LinkErrorKind::WriteFailed, WriteFailedText(code), code);
        } else if (written < n && timedOut) {
            ReportLinkError(hWnd, LinkErrorKind::TimedOut,
                            "Write to " + name + " timed out: " + std::to_string(written) + " of " +
                                std::to_string(n) + " bytes were sent.");
        } else if (written == n) {
            NoteTaken(slot);
        }
    }

    // Lets go of the port: the last of the workers that share it closes it.
    void ReleasePort() const {
        if (manager)
            manager->ReleasePortHandle(port);
        else
            platform::Close(port);
    }

    CONNECTION_SLOT* slot;
    std::uint32_t claim;
    platform::Handle port;
    HWND_NOTIFY hWnd;
    std::string name;
    platform::SerialTimeouts timeouts;
    CConnectionManager* manager;
    int sliceMs;
};

}  // namespace

unsigned ParallelReadThread(CONNECTION_SLOT* slot) {
    const PortWorker w(slot);
    while (w.Active()) {
        if (slot->bRxPaused.load() == 0)
            w.ReadPass();
        w.Pause();
    }
    w.ReleasePort();
    return 0;
}

unsigned SerialReadThread(CONNECTION_SLOT* slot) {
    const PortWorker w(slot);
    while (w.Active()) {
        w.ReadPass();
        w.Pause();
    }
    w.ReleasePort();
    return 0;
}

unsigned SerialWriteThread(CONNECTION_SLOT* slot) {
    const PortWorker w(slot);
    while (w.Active()) {
        // nTxLen is read before TxBuf, and cleared only when the whole buffer has been written.
        if (const std::uint32_t n = slot->nTxLen.load(); n != 0) {
            w.WriteBuffer(n > kLinkBufferSize ? kLinkBufferSize : n);
            slot->nTxLen = 0;
        }
        w.Pause();
    }
    w.ReleasePort();
    return 0;
}
