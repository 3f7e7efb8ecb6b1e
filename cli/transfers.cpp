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

Transfer* BySlot(std::vector<Transfer>& transfers, CONNECTION_SLOT* slot) {
    for (auto& t : transfers)
        if (t.slot == slot && t.slot != nullptr && !IsOver(t))
            return &t;
    return nullptr;
}

// The failure an open or a start has just reported to the transfer's receiver.
LINK_ERROR TakeFailureOf(Transfer& t) {
    if (!t.window)
        return TakeOpenError();
    auto failure = t.window->TakeFailure();
    return failure ? *failure : g_strLinkError.GetError();
}

void Fail(Transfer& t, const LINK_ERROR& failure) {
    t.state = State::Failed;
    t.error = failure.text;
    t.kind = failure.kind;
    t.exitCode = ExitCodeFor(failure.kind);
}

// A transfer that ended early: its count becomes what the worker settled on (what the printer
// took, less what never left this system), never more than the last progress said.
void SettleBytes(Transfer& t) {
    if (t.slot && t.slot->nClaim.load() == t.claim)
        t.bytes = std::min(t.bytes, t.slot->nTotalSent.load());
}

// A running transfer failed. A file that changed or could not be read mid-way is a failed
// transfer (exit 1), not a file that could not be opened (3).
void FailRunning(Transfer& t, const LINK_ERROR& failure) {
    Fail(t, failure);
    if (failure.kind == LinkErrorKind::FileError)
        t.exitCode = kExitFailed;
    SettleBytes(t);
}

// A failure: the message does not say which slot failed. A transfer with a receiver of its own
// has it stored there; otherwise the failed one is the one whose slot was freed by the failure.
void ApplyError(std::vector<Transfer>& transfers, ProgressView& view, const LinkEvent& event) {
    for (auto& t : transfers) {
        if (t.state != State::Running)
            continue;
        std::optional<LINK_ERROR> failure;
        if (t.window)
            failure = t.window->TakeFailure();
        else if (!t.slot->IsActiveFor(t.claim))
            failure = event.failure;
        if (!failure)
            continue;
        FailRunning(t, *failure);
        t.seconds = SteadySeconds() - t.start;
        view.Finish(t.progressRow, "failed");
    }
}

// Applies one message to the transfer it belongs to.
void Apply(std::vector<Transfer>& transfers, ProgressView& view, const LinkEvent& event) {
    if (event.message == WM_LINK_ERROR)
        return ApplyError(transfers, view, event);
    Transfer* t = BySlot(transfers, event.slot);
    if (!t)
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

bool IsOver(const Transfer& t) {
    return t.state == State::Done || t.state == State::Failed || t.state == State::Stopped;
}

bool AnyRunning(const std::vector<Transfer>& transfers) {
    for (const auto& t : transfers)
        if (t.state == State::Running)
            return true;
    return false;
}

void OpenTransfer(CConnectionManager& manager, const std::string& filePath, Transfer& t) {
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
    request.hWndNotify = t.window ? static_cast<INotifyWindow*>(t.window) : &Window();
    t.slot = manager.OpenConnection(request);
    if (!t.slot)
        return Fail(t, TakeFailureOf(t));
    t.claim = t.slot->nClaim.load();
}

void BeginTransfer(CConnectionManager& manager, Transfer& t, ProgressView& view) {
    t.progressRow = view.Add(t.name, t.size);
    t.state = State::Running;
    t.start = t.lastTaken = SteadySeconds();
    if (!manager.StartTransfer(t.slot, std::move(t.file))) {
        Fail(t, TakeFailureOf(t));
        t.exitCode = kExitFailed;
        view.Finish(t.progressRow, "failed");
    }
}

void FollowTransfers(CConnectionManager& manager, std::vector<Transfer>& transfers,
                     ProgressView& view) {
    // Asleep until a transfer ends or fails, or the progress is due to be drawn; the totals of
    // the chunks in between are only stored by the workers.
    Window().WaitUntil(std::min(view.NextDrawDue(), Clock::now() + kInterruptCheck));
    Window().Drain([&](const LinkEvent& event) { Apply(transfers, view, event); });
    MarkStalled(transfers, view, manager.Options().nChunkPauseMs);
    view.Tick();
}

void StopTransfers(std::vector<Transfer>& transfers, ProgressView& view) {
    // A pass that was under way when the slots were released may still have reported a chunk.
    // (An error at this point belongs to a transfer that the user has stopped anyway.)
    Window().Drain([&](const LinkEvent& event) {
        if (event.message != WM_LINK_ERROR)
            Apply(transfers, view, event);
    });
    for (auto& t : transfers) {
        // A transfer released from outside ends quietly: a failure its own receiver holds came
        // before the stop.
        std::optional<LINK_ERROR> failure;
        if (t.state == State::Running && t.window)
            failure = t.window->TakeFailure();
        if (failure) {
            FailRunning(t, *failure);
            t.seconds = SteadySeconds() - t.start;
            view.Finish(t.progressRow, "failed");
        } else if (t.state == State::Running) {
            SettleBytes(t);
            t.state = State::Stopped;
            t.seconds = SteadySeconds() - t.start;
            view.Finish(t.progressRow, "stopped");
        }
        t.file = CTransferFile();
    }
}

bool RunTransfers(CConnectionManager& manager, const std::string& filePath,
                  std::vector<Transfer>& transfers) {
    ProgressView view(platform::IsTerminal(platform::StdStream::Error), stderr);
    for (auto& t : transfers)
        if (t.state == State::Waiting)
            OpenTransfer(manager, filePath, t);
    // Every printer is open before any starts, so they all run side by side.
    for (auto& t : transfers)
        if (t.state == State::Waiting)
            BeginTransfer(manager, t, view);

    bool interrupted = false;
    while (AnyRunning(transfers)) {
        if (platform::InterruptRequested()) {
            interrupted = true;
            break;
        }
        FollowTransfers(manager, transfers, view);
    }
    StopModule(manager);
    StopTransfers(transfers, view);
    view.Close();
    return !interrupted;
}

}  // namespace cli
