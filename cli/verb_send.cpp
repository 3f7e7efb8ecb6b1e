// pellmar-cli send: a print job over TCP through a network job slot, fed 1024 bytes at a time;
// the printer's answer goes to standard output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "cli/args.h"
#include "cli/cli_window.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/stall_option.h"
#include "cli/verb_send_hosts.h"
#include "cli/verbs.h"
#include "connection/display_text.h"
#include "connection/host_address.h"
#include "platform/console.h"

namespace cli {
namespace {

constexpr int kSliceMs = 20;
constexpr long long kDefaultJobPort = 9100;
constexpr long long kDefaultIdleTimeout = 20;
// A worker that has ended a job reports on the printer's close at most this much later than the
// answer limit.
constexpr double kBackstopSeconds = 5;

int SendFailed(const std::string& host, const LINK_ERROR& failure) {
    // The host is the user's text and may hold anything, a line break too: it stays in its line.
    if (failure.kind == LinkErrorKind::NotFound) {
        PrintError(ShownText(host + ": " + failure.text, {host}),
                   "Check the printer's name or address.");
        return ExitCodeFor(failure.kind);
    }
    if (failure.kind == LinkErrorKind::FileError) {
        // Opened well, then it changed or could not be read: the job failed (1).
        PrintError(ShownText("the print job to " + host + " failed: " + failure.text, {host}),
                   "The printer received an incomplete job. Let nothing write to the file (or "
                   "copy it first), then send it again.");
        return kExitFailed;
    }
    // A slow printer's network stack takes data in bursts, with pauses of many seconds between
    // them: all that can be seen from here is that it took nothing for the stall limit.
    PrintError(ShownText("the print job to " + host + " failed: " + failure.text, {host}),
               failure.kind == LinkErrorKind::Stalled
                   ? "A printer that takes a job slowly can pause for many seconds between "
                     "bursts: give it a longer --stall-timeout (default 60 s), or check that it is "
                     "ready to print."
                   : "Check that the printer is on the network and accepts jobs on that port.");
    return ExitCodeFor(failure.kind);
}

// Writes a piece of the printer's answer out; a Ctrl+C cuts a write that a reader holds up.
// Returns the bytes written.
std::int64_t WriteOut(const std::vector<std::uint8_t>& data) {
    return static_cast<std::int64_t>(platform::WriteStandardOutput(data.data(), data.size()));
}

// Follows one print job through its messages until its connection has closed, it failed or the
// user stopped it.
struct JobRun {
    CONNECTION_SLOT* slot = nullptr;
    std::int64_t size = 0;
    double answerLimit = 0;
    std::uint32_t idleSeconds = 0;
    std::int64_t sent = 0, received = 0;
    std::int64_t notWritten = 0;  // of the answer, left out after a Ctrl+C
    bool fileEnded = false, interrupted = false, failed = false;
    bool answerCut = false;  // Ctrl+C while the answer of a confirmed job was written out
    LINK_ERROR failure;
    double start = 0, endedAt = 0;
    double writingSeconds = 0;  // spent writing the answer out since the file was sent
    double givenBack = 0;       // of that, given back to the printer

    void Fail(LinkErrorKind kind, std::string text) {
        failed = true;
        failure = LINK_ERROR{kind, std::move(text), 0, {}};
    }

    // A job that ended early: the count becomes what the printer acknowledged, as the worker
    // settled it; never more than the last progress said.
    void Settle(ProgressView& view, int row) {
        sent = std::min(sent, slot->nTotalSent.load());
        view.Update(row, sent);
    }

    // Applies one event; false when the job has failed.
    bool Apply(const LinkEvent& event, ProgressView& view, int row) {
        if (event.message == WM_LINK_DATA) {
            const double writing = SteadySeconds();
            const std::int64_t written = WriteOut(event.data);
            received += written;
            notWritten += static_cast<std::int64_t>(event.data.size()) - written;
            // Time spent on a slow reader of standard output is not the printer's, up to the
            // answer limit once more (a printer that answers without end is still stopped).
            if (fileEnded) {
                const double spent = SteadySeconds() - writing;
                const double back = std::min(spent, answerLimit - givenBack);
                writingSeconds += spent;
                givenBack += back;
                endedAt += back;
            }
        } else if (event.message == WM_LINK_ERROR) {
            failure = event.failure;
            failed = true;
            Settle(view, row);
            return false;
        } else if (event.message == WM_LINK_PROGRESS) {
            sent = event.bytesSent;  // the worker has sent the block
            view.Update(row, sent);
        } else if (event.message == WM_LINK_DONE) {
            EndFile(event.at);
            view.Finish(row, "sent; waiting for the printer to close the connection");
        }
        return true;
    }

    // The file has been sent: the answer limit runs from when it was, not from when the message
    // was taken. It may wait behind much of the printer's answer (a slow reader of the output),
    // so the queue is looked at as well; the time spent writing that answer out is then ours.
    void EndFile(std::chrono::steady_clock::time_point at) {
        if (!fileEnded)
            endedAt = std::chrono::duration<double>(at.time_since_epoch()).count();
        fileEnded = true;
    }

    // Once the file is sent, the job is done only when the printer has closed the connection in
    // order; a printer that keeps it open, or keeps talking, is given answerLimit seconds once
    // the worker has ended the job. A file that went over two connections reached the printer
    // as two jobs: failed. False while the job goes on.
    std::string NotClosedText() const {
        return JobNotClosedText(static_cast<long long>(answerLimit)) + "." + OutputNote();
    }

    // When writing the printer's answer out took long, that is said: the limits gave it back only
    // up to the answer limit.
    std::string OutputNote() const {
        if (writingSeconds < 1)
            return {};
        return " (Standard output took " + std::to_string(static_cast<long long>(writingSeconds)) +
               " s to take the printer's answer: let it be read faster, or send it to a file.)";
    }

    bool JobOver(ProgressView& view, int row) {
        if (slot->nConnections.load() > 1) {
            Fail(LinkErrorKind::Disconnected,
                 "the connection closed in the middle of the file and the rest went over another "
                 "one; the printer got it in parts.");
            return true;
        }
        if (!fileEnded) {
            const auto queued = Window().Queued(WM_LINK_DONE, slot);
            if (!queued)
                return false;
            EndFile(*queued);
        }
        const std::int32_t end = slot->nJobEnd.load();
        if (end == JOB_CLOSED_IN_ORDER) {
            // What came before the close is taken in first: an error there wins. A Ctrl+C stops
            // the writing out of the answer (a slow reader of it must not hold it up); the count
            // and the end of the file among it are still taken in.
            while (auto event = Window().Next(std::chrono::milliseconds(0))) {
                answerCut = answerCut || platform::InterruptRequested();
                if (answerCut && event->message == WM_LINK_DATA)
                    notWritten += static_cast<std::int64_t>(event->data.size());
                else
                    Apply(*event, view, row);
            }
            return true;
        }
        if (end == JOB_NOT_CLOSED) {
            Fail(LinkErrorKind::TimedOut, NotClosedText());
            return true;
        }
        if (end == JOB_ENDING) {
            // The worker waits answerLimit for the close, then says so; this is its backstop.
            const double ending = static_cast<double>(SteadyMs() - slot->nJobEndingMs.load());
            if (ending / 1000 > answerLimit + kBackstopSeconds) {
                Fail(LinkErrorKind::TimedOut, NotClosedText());
                return true;
            }
            return false;
        }
        // The file sent, the worker ends the job once it has been idle, counted from the printer's
        // latest byte: it may take long to take in what waits in the connection.
        const double lastTaken = static_cast<double>(slot->nLastTakenMs.load()) / 1000;
        if (SteadySeconds() - std::max(endedAt, lastTaken) >
            SecondsToEndIdleJob(idleSeconds) + answerLimit) {
            Fail(LinkErrorKind::TimedOut,
                 JobNotEndedText(static_cast<long long>(answerLimit)) + "." + OutputNote());
            return true;
        }
        return false;
    }

    // Ctrl+C. The messages that wait behind the printer's answer (the end of the file, the
    // count, a failure) are taken in first; the answer among them is left out. A job the printer
    // has confirmed stays done: only its answer is cut short.
    void Interrupt(ProgressView& view, int row) {
        const double until = SteadySeconds() + 1;  // a printer that floods is not waited for
        while (auto event = Window().Next(std::chrono::milliseconds(0))) {
            if (event->message == WM_LINK_DATA)
                notWritten += static_cast<std::int64_t>(event->data.size());
            else
                Apply(*event, view, row);
            if (SteadySeconds() > until)
                break;
        }
        const bool confirmed = fileEnded && slot->nJobEnd.load() == JOB_CLOSED_IN_ORDER &&
                               slot->nConnections.load() <= 1;
        (confirmed ? answerCut : interrupted) = true;
    }

    void Follow(ProgressView& view, int row) {
        start = SteadySeconds();
        for (;;) {
            if (platform::InterruptRequested()) {
                Interrupt(view, row);
                return;
            }
            if (auto event = Window().Next(std::chrono::milliseconds(kSliceMs)))
                if (!Apply(*event, view, row))
                    return;
            if (JobOver(view, row))
                return;
            view.Tick();
        }
    }

    int Report(const std::string& host, double seconds) const {
        // A failed job claims no bytes: the printer cannot be known to have taken them.
        if (failed)
            return SendFailed(host, failure);
        if (interrupted) {
            PrintError("stopped by the user after " + std::to_string(sent) + " of " +
                           std::to_string(size) + " bytes.",
                       "The printer received an incomplete job.");
            return kExitFailed;
        }
        std::fprintf(stderr, "Sent %lld bytes to %s in %.1f s; received %lld bytes\n",
                     static_cast<long long>(sent), DisplayText(host).c_str(), seconds,
                     static_cast<long long>(received));
        if (answerCut) {
            PrintError("stopped by the user before the printer's whole answer was written out.",
                       "The printer received the whole job and closed the connection in order.");
            return kExitFailed;
        }
        return kExitOk;
    }
};

// Once the workers have ended: the answer still waiting is written out, unless the user stopped
// the run (a slow reader of it must not hold a Ctrl+C up); what is left out is counted.
void WriteOutTheRest(JobRun& run, ProgressView& view, int row) {
    Window().Drain([&](const LinkEvent& event) {
        if (event.message != WM_LINK_DATA)
            return;
        if (run.interrupted || run.answerCut || platform::InterruptRequested())
            run.notWritten += static_cast<std::int64_t>(event.data.size());
        else
            run.Apply(event, view, row);
    });
    std::fflush(stdout);
    if (run.notWritten > 0)
        std::fprintf(stderr, "%s: %lld bytes of the printer's answer were not written out.\n",
                     kProgramName, static_cast<long long>(run.notWritten));
}

// Opens the job's slot and starts the file on it; null when either failed (said on stderr).
CONNECTION_SLOT* StartJob(CConnectionManager& manager, const std::string& host, long long idle,
                          CTransferFile file, int* code) {
    CONNECTION_REQUEST request;
    request.nType = CONN_NETWORK;
    request.strPort = host;
    request.nMode = 2;  // one connection per burst of bytes
    request.nIdleTimeout = static_cast<std::uint32_t>(idle);
    request.hWndNotify = &Window();
    CONNECTION_SLOT* slot = manager.OpenConnection(request);
    if (!slot || !manager.StartTransfer(slot, std::move(file))) {
        *code = SendFailed(host, TakeOpenError());
        return nullptr;
    }
    return slot;
}

}  // namespace

int RunSend(const Args& args) {
    if (NamesHostList(args))
        return RunSendHosts(args);
    std::string error;
    auto parsed = ParseArgs(args,
                            {{"port", true, false},
                             {"idle-timeout", true, false},
                             {"answer-timeout", true, false},
                             kStallTimeoutOption},
                            &error);
    if (!parsed)
        return UsageError("send", error);
    if (parsed->help)
        return PrintVerbHelp("send");
    if (parsed->positional.size() != 2)
        return UsageError("send", "give the printer's host and the file to send");
    long long port = kDefaultJobPort, idle = kDefaultIdleTimeout;
    if (parsed->Has("port") && !ParseNumber(parsed->Value("port"), 1, 65535, &port))
        return UsageError("send", "--port takes a TCP port number from 1 to 65535");
    if (parsed->Has("idle-timeout") && !ParseNumber(parsed->Value("idle-timeout"), 0, 3600, &idle))
        return UsageError("send", "--idle-timeout takes a number of seconds from 0 to 3600");
    long long answer = DefaultAnswerSeconds(static_cast<std::uint32_t>(idle));
    if (parsed->Has("answer-timeout") &&
        !ParseNumber(parsed->Value("answer-timeout"), 1, 86400, &answer))
        return UsageError("send", "--answer-timeout takes a number of seconds from 1 to 86400");
    MANAGER_OPTIONS options;
    if (!ApplyStallTimeout(*parsed, &options, &error))
        return UsageError("send", error);
    const std::string host = parsed->positional[0];
    HostAddress address;
    if (const HostAddressError bad = ParseHostAddress(host, &address);
        bad != HostAddressError::None)
        return UsageError("send", "\"" + DisplayText(host) +
                                      "\" is no printer address: " + HostAddressErrorText(bad) +
                                      " (give HOST, HOST:PORT or [IPV6]:PORT)");
    CTransferFile file = OpenJobFile(parsed->positional[1]);
    if (!file.IsOpen())
        return kExitNotFound;

    platform::CatchInterrupt();
    platform::SetBinaryStandardStreams();
    options.nJobPort = static_cast<std::uint16_t>(port);
    options.nJobCloseWaitS = static_cast<unsigned>(answer);
    auto manager = StartModule({}, false, options);
    JobRun run;
    run.size = file.Size();
    run.answerLimit = static_cast<double>(answer);
    run.idleSeconds = static_cast<std::uint32_t>(idle);
    int code = kExitOk;
    run.slot = StartJob(*manager, host, idle, std::move(file), &code);
    if (!run.slot)
        return code;

    ProgressView view(platform::IsTerminal(platform::StdStream::Error), stderr);
    const int row = view.Add(host, run.size);
    run.Follow(view, row);
    const double seconds = SteadySeconds() - run.start;
    StopModule(*manager);
    WriteOutTheRest(run, view, row);
    if (run.interrupted || run.failed)
        run.Settle(view, row);  // the workers have ended: their count is final
    view.Finish(row, run.interrupted ? "stopped" : run.failed ? "failed" : "done");
    view.Close();
    return run.Report(host, seconds);
}

}  // namespace cli
