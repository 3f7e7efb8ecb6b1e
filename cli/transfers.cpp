// Running USB transfers and following their link messages.
#include "cli/transfers.h"

#include <algorithm>
#include <chrono>

#include "cli/cli_window.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "connection/display_text.h"
#include "platform/console.h"

namespace cli {
namespace {

// A printer that has taken nothing for this long, beyond the pause after each chunk, is said to
// be not taking data.
constexpr double kStalledAfter = 2.0;

// Ctrl+C comes as a signal, which cannot wake the main loop: it looks at it at least this often.
constexpr auto kInterruptCheck = std::chrono::milliseconds(100);

using State = Transfer::State;
using Clock = std::chrono::steady_clock;

bool IsOver(const Transfer& t) {
    return t.state == State::Done || t.state == State::Failed || t.state == State::Stopped;
}

Transfer* BySlot(std::vector<Transfer>& transfers, CONNECTION_SLOT* slot) {
    for (auto& t : transfers)
        if (t.slot == slot && t.slot != nullptr)
            return &t;
    return nullptr;
}

void Open(CConnectionManager& manager, const std::string& filePath, Transfer& t) {
    if (!t.file.IsOpen()) {
        LINK_ERROR error;
        t.file = CTransferFile::Open(filePath, &error);
        if (!t.file.IsOpen()) {
            t.state = State::Failed;
            t.exitCode = ExitCodeFor(error.kind);
            t.error = "cannot open " + DisplayText(filePath) + ": " + error.strReason;
            return;
        }
    }
    CONNECTION_REQUEST request;
    request.nType = CONN_USB;
    request.strPort = t.openAs.empty() ? t.name : t.openAs;
    request.nMode = 2;
    request.nIdleTimeout = 20;
    request.hWndNotify = &Window();
    t.slot = manager.OpenConnection(request);
    if (!t.slot) {
        const LINK_ERROR failure = TakeOpenError();
        t.state = State::Failed;
        t.error = failure.text;
        t.kind = failure.kind;
        t.exitCode = ExitCodeFor(failure.kind);
        return;
    }
    t.claim = t.slot->nClaim.load();
}

// A transfer that ended early: its count becomes what the worker settled on (what the printer
// took, less what never left this system), never more than the last progress said.
void SettleBytes(Transfer& t) {
    if (t.slot && t.slot->nClaim.load() == t.claim)
        t.bytes = std::min(t.bytes, t.slot->nTotalSent.load());
}

// Applies one message to the transfer it belongs to.
void Apply(std::vector<Transfer>& transfers, ProgressView& view, const LinkEvent& event) {
    if (event.message == WM_LINK_ERROR) {
        // The message does not say which slot failed: a failed write frees its own slot.
        for (auto& t : transfers) {
            if (t.state == State::Running && !t.slot->IsActiveFor(t.claim)) {
                t.state = State::Failed;
                t.exitCode = ExitCodeFor(event.failure.kind);
                t.kind = event.failure.kind;
                t.error = event.error;
                SettleBytes(t);
                t.seconds = SteadySeconds() - t.start;
                view.Finish(t.progressRow, "failed");
            }
        }
        return;
    }
    Transfer* t = BySlot(transfers, event.slot);
    if (!t || IsOver(*t))
        return;
    if (event.message == WM_LINK_PROGRESS) {
        if (event.bytesSent != t->bytes)
            t->lastTaken = SteadySeconds();
        t->bytes = event.bytesSent;
        view.Update(t->progressRow, t->bytes);
    } else if (event.message == WM_LINK_DONE) {
        t->seconds = SteadySeconds() - t->start;
        if (t->bytes == t->size || t->size < 0) {
            t->state = State::Done;
            view.Finish(t->progressRow, "done");
        } else {
            // The file ended early (it shrank, or could not be read to its end).
            t->state = State::Failed;
            t->exitCode = kExitFailed;
            t->error = "the file could not be read to its end (" + std::to_string(t->bytes) +
                       " of " + std::to_string(t->size) + " bytes were sent)";
            view.Finish(t->progressRow, "failed");
        }
    }
}

// Tells the view which printers have taken nothing for a while.
void MarkStalled(const std::vector<Transfer>& transfers, ProgressView& view, unsigned pauseMs) {
    const double now = SteadySeconds();
    for (const auto& t : transfers)
        if (t.state == State::Running)
            view.SetStalled(t.progressRow, now - t.lastTaken > kStalledAfter + pauseMs / 1000.0);
}

}  // namespace

bool RunTransfers(CConnectionManager& manager, const std::string& filePath,
                  std::vector<Transfer>& transfers) {
    ProgressView view(platform::IsTerminal(platform::StdStream::Error), stderr);
    for (auto& t : transfers)
        if (t.state == State::Waiting)
            Open(manager, filePath, t);
    // Every printer is open before any starts, so they all run side by side.
    for (auto& t : transfers) {
        if (t.state != State::Waiting)
            continue;
        t.progressRow = view.Add(t.name, t.size);
        t.state = State::Running;
        t.start = t.lastTaken = SteadySeconds();
        if (!manager.StartTransfer(t.slot, std::move(t.file))) {
            t.state = State::Failed;
            t.exitCode = kExitFailed;
            t.error = TakeOpenError().text;
            view.Finish(t.progressRow, "failed");
        }
    }

    bool interrupted = false;
    auto running = [&] {
        for (const auto& t : transfers)
            if (t.state == State::Running)
                return true;
        return false;
    };
    while (running()) {
        if (platform::InterruptRequested()) {
            interrupted = true;
            break;
        }
        // Asleep until a transfer ends or fails, or the progress is due to be drawn; the totals
        // of the chunks in between are only stored by the workers.
        Window().WaitUntil(std::min(view.NextDrawDue(), Clock::now() + kInterruptCheck));
        Window().Drain([&](const LinkEvent& event) { Apply(transfers, view, event); });
        MarkStalled(transfers, view, manager.Options().nChunkPauseMs);
        view.Tick();
    }

    StopModule(manager);
    // A pass that was under way when the slots were released may still have reported a chunk.
    // (An error at this point belongs to a transfer that the user has stopped anyway.)
    Window().Drain([&](const LinkEvent& event) {
        if (event.message != WM_LINK_ERROR)
            Apply(transfers, view, event);
    });
    for (auto& t : transfers) {
        if (t.state == State::Running) {
            SettleBytes(t);
            t.state = State::Stopped;
            t.seconds = SteadySeconds() - t.start;
            view.Finish(t.progressRow, "stopped");
        }
        t.file = CTransferFile();
    }
    view.Close();
    return !interrupted;
}

}  // namespace cli
