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
#include "cli/verbs.h"
#include "connection/display_text.h"
#include "platform/console.h"

namespace cli {
namespace {

constexpr int kSliceMs = 20;
constexpr long long kDefaultJobPort = 9100;
constexpr long long kDefaultIdleTimeout = 20;
// The job's connection closes in the first pass with more than the idle limit counted in whole
// seconds since the last traffic: at most one second more, plus a pass.
constexpr double kCloseMargin = 1.25;

int SendFailed(const std::string& host, const LINK_ERROR& failure) {
    if (failure.kind == LinkErrorKind::NotFound) {
        PrintError(host + ": " + failure.text, "Check the printer's name or address.");
        return ExitCodeFor(failure.kind);
    }
    PrintError("the print job to " + host + " failed: " + failure.text,
               "Check that the printer is on the network and accepts jobs on that port.");
    return ExitCodeFor(failure.kind);
}

void WriteOut(const std::vector<std::uint8_t>& data) {
    std::fwrite(data.data(), 1, data.size(), stdout);
    std::fflush(stdout);
}

// Follows one print job through its messages until its connection has closed, it failed or the
// user stopped it.
struct JobRun {
    std::int64_t size = 0;
    double idle = 0;
    std::int64_t sent = 0, received = 0;
    bool fileEnded = false, interrupted = false, failed = false;
    LINK_ERROR failure;
    double start = 0, lastActivity = 0;

    // Applies one event; false when the job has failed.
    bool Apply(const LinkEvent& event, ProgressView& view, int row) {
        if (event.message == WM_LINK_DATA) {
            WriteOut(event.data);
            received += static_cast<std::int64_t>(event.data.size());
            lastActivity = SteadySeconds();
        } else if (event.message == WM_LINK_ERROR) {
            failure = event.failure;
            failed = true;
            return false;
        } else if (event.message == WM_LINK_PROGRESS) {
            sent = event.bytesSent;  // the worker has sent the block
            lastActivity = SteadySeconds();
            view.Update(row, sent);
        } else if (event.message == WM_LINK_DONE) {
            fileEnded = true;
            lastActivity = SteadySeconds();
            view.Finish(row, "sent; waiting for the printer until the connection closes");
        }
        return true;
    }

    void Follow(ProgressView& view, int row) {
        start = lastActivity = SteadySeconds();
        for (;;) {
            if (platform::InterruptRequested()) {
                interrupted = true;
                return;
            }
            if (auto event = Window().Next(std::chrono::milliseconds(kSliceMs)))
                if (!Apply(*event, view, row))
                    return;
            if (fileEnded && SteadySeconds() - lastActivity > idle + kCloseMargin)
                return;  // the job's connection has closed by now
            view.Tick();
        }
    }

    int Report(const std::string& host, double seconds) const {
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
        return kExitOk;
    }
};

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
    std::string error;
    auto parsed = ParseArgs(args, {{"port", true, false}, {"idle-timeout", true, false}}, &error);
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
    const std::string host = parsed->positional[0];
    CTransferFile file = OpenSourceFile(parsed->positional[1], "file");
    if (!file.IsOpen())
        return kExitNotFound;

    platform::CatchInterrupt();
    platform::SetBinaryStandardStreams();
    MANAGER_OPTIONS options;
    options.nJobPort = static_cast<std::uint16_t>(port);
    auto manager = StartModule({}, false, options);
    JobRun run;
    run.size = file.Size();
    run.idle = static_cast<double>(idle);
    int code = kExitOk;
    if (!StartJob(*manager, host, idle, std::move(file), &code))
        return code;

    ProgressView view(platform::IsTerminal(platform::StdStream::Error), stderr);
    const int row = view.Add(host, run.size);
    run.Follow(view, row);
    const double seconds = SteadySeconds() - run.start;
    StopModule(*manager);
    Window().Drain([&](const LinkEvent& event) {
        if (event.message == WM_LINK_DATA)
            run.Apply(event, view, row);
    });
    std::fflush(stdout);
    view.Finish(row, run.interrupted ? "stopped" : run.failed ? "failed" : "done");
    view.Close();
    return run.Report(host, seconds);
}

}  // namespace cli
