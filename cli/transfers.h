// Runs USB transfers of one file to one or more printers at once, one slot each, and follows
// them through the link messages until each has finished, failed or been stopped by Ctrl+C. The
// steps are open to a front end that adds transfers while others run (the station).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli_window.h"
#include "cli/progress.h"
#include "connection/manager.h"
#include "connection/transfer.h"
#include "platform/platform.h"

namespace cli {

struct Transfer {
    std::string name;    // display name, as the printer table lists it
    std::string path;    // its device path
    std::string openAs;  // what the open asks for: the name, or the path of a namesake
    std::int64_t size = 0;

    enum class State { Waiting, Running, Done, Failed, Stopped };
    State state = State::Waiting;
    std::int64_t bytes = 0;  // bytes the printer has taken, as the last progress message said
    std::string error;       // the module's text, for Failed
    int exitCode = 0;        // for Failed: 1 the transfer failed, 3 the printer could not be opened
    LinkErrorKind kind = LinkErrorKind::None;  // for Failed: what kind of failure
    double seconds = 0;                        // from the start of the transfer to its end

    // The file, opened once for this transfer; a transfer without one opens it itself.
    CTransferFile file;
    // A receiver of its own (it must outlive the slot's workers), so that its failures are told
    // apart from those of transfers that run beside it; none: the process's receiver.
    CUnitWindow* window = nullptr;
    // Internal to the run.
    CONNECTION_SLOT* slot = nullptr;
    std::uint32_t claim = 0;
    int progressRow = -1;
    double start = 0;
    double lastTaken = 0;  // when the printer last took bytes
};

// Opens a slot per transfer (a transfer whose open fails is marked Failed and the others go on),
// starts them together, shows their progress on standard error and returns when every transfer
// is over. Every slot is released and the workers have ended on return. Returns false when the
// user stopped the run with Ctrl+C.
bool RunTransfers(CConnectionManager& manager, const std::string& filePath,
                  std::vector<Transfer>& transfers);

// The steps of a run, for a front end that adds transfers while others run.
// Opens the transfer's slot (and its file when it has none); a failure marks it Failed.
void OpenTransfer(CConnectionManager& manager, const std::string& filePath, Transfer& t);
// Starts an opened transfer and gives it a row in the view.
void BeginTransfer(CConnectionManager& manager, Transfer& t, ProgressView& view);
// Waits, at most until the view is due to be drawn or Ctrl+C is due to be looked at, for link
// messages, applies them to the transfers and draws the view.
void FollowTransfers(CConnectionManager& manager, std::vector<Transfer>& transfers,
                     ProgressView& view);
bool IsOver(const Transfer& t);
bool AnyRunning(const std::vector<Transfer>& transfers);
// After the slots were released: applies what the workers reported meanwhile and marks the
// transfers still running as Stopped.
void StopTransfers(std::vector<Transfer>& transfers, ProgressView& view);

}  // namespace cli
