// pellmar-cli port: a terminal on a serial or parallel port: standard input to the port, the
// port's bytes to standard output, until the end of standard input or Ctrl+C.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/args.h"
#include "cli/cli_window.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/stall_option.h"
#include "cli/verbs.h"
#include "platform/console.h"
#include "platform/serial.h"

namespace cli {
namespace {

constexpr int kInputSliceMs = 20;
// After the end of input the port's answer is still shown until it has been quiet this long.
constexpr double kQuietAfterEnd = 1.0;
constexpr double kMaxLingerAfterEnd = 10.0;
constexpr std::uint32_t kSerialWriteLimitS = 20;

bool IsParallelName(const std::string& name) {
    std::string head = name.substr(0, 3);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return head == "LPT";
}

// Reads the line settings the user gave; false (with *error) on a bad value.
bool LineSettings(const ParsedArgs& args, platform::SerialSettings* s, std::string* error) {
    long long n = 0;
    if (args.Has("baud")) {
        if (!ParseNumber(args.Value("baud"), 50, 4000000, &n)) {
            *error = "--baud takes a speed in bits per second, e.g. 9600 or 115200";
            return false;
        }
        s->baudRate = static_cast<std::uint32_t>(n);
    }
    if (args.Has("data")) {
        if (!ParseNumber(args.Value("data"), 7, 8, &n)) {
            *error = "--data takes 7 or 8";
            return false;
        }
        s->dataBits = static_cast<std::uint8_t>(n);
    }
    if (args.Has("stop")) {
        if (!ParseNumber(args.Value("stop"), 1, 2, &n)) {
            *error = "--stop takes 1 or 2";
            return false;
        }
        s->stopBits = n == 2 ? platform::StopBits::Two : platform::StopBits::One;
    }
    if (args.Has("parity")) {
        std::string p = args.Value("parity");
        if (p == "none")
            s->parity = platform::Parity::None;
        else if (p == "even")
            s->parity = platform::Parity::Even;
        else if (p == "odd")
            s->parity = platform::Parity::Odd;
        else {
            *error = "--parity takes none, even or odd";
            return false;
        }
    }
    return true;
}

// Shows what the port sent; a Ctrl+C cuts a write that a reader holds up.
void WriteOut(const std::vector<std::uint8_t>& data) {
    platform::WriteStandardOutput(data.data(), data.size());
}

// Standard input as the stream the port is fed from; a failed read ends the input. Counts the
// bytes it has read, to tell how many were not delivered when the user stops.
class StdinSource final : public ITransferSource {
public:
    explicit StdinSource(std::shared_ptr<std::atomic<std::int64_t>> taken)
        : m_taken(std::move(taken)) {}
    Status Read(void* buffer, std::uint32_t size, std::uint32_t* got, int waitMs) override {
        switch (platform::ReadStandardInput(buffer, size, got, waitMs)) {
            case platform::InputStatus::Data:
                m_taken->fetch_add(*got);
                return Status::Data;
            case platform::InputStatus::NoData:
                return Status::NoData;
            default:
                return Status::End;
        }
    }

private:
    std::shared_ptr<std::atomic<std::int64_t>> m_taken;
};

// Says why the port failed; returns the exit code.
int PortFailed(const std::string& name, bool parallel, const LINK_ERROR& failure) {
    if (parallel &&
        (failure.kind == LinkErrorKind::WriteFailed || failure.kind == LinkErrorKind::Stalled))
        PrintError(PortLabel(name) + ": " + failure.text,
                   "Check that the printer is switched on, online and has paper.");
    else
        PrintError(PortLabel(name) + ": " + failure.text,
                   "Check the cable and the line settings, then try again.");
    return ExitCodeFor(failure.kind);
}

// What Ctrl+C means for the stream: fine when every byte of the input so far went out (a session
// at the keyboard ends so). Otherwise the device got part of it: what was read and not delivered,
// and what standard input still held unread. Returns the exit code.
int Interrupted(const std::string& name, const CONNECTION_SLOT* slot, std::int64_t inputRead,
                bool inputEnded) {
    const std::int64_t notSent = std::max<std::int64_t>(0, inputRead - slot->nTotalSent.load());
    const std::int64_t unread =
        inputEnded ? 0 : std::max<std::int64_t>(0, platform::StandardInputPending());
    if (notSent + unread == 0)
        return kExitOk;
    PrintError("stopped by the user: " + std::to_string(notSent + unread) +
                   " bytes of input were not delivered to " + PortLabel(name) +
                   (unread ? " (" + std::to_string(unread) + " of them were not read yet)." : "."),
               "The device received an incomplete stream.");
    return kExitFailed;
}

// Shows what the port sends until standard input has ended and the port has been quiet for a
// while, a failure, or Ctrl+C. Returns the exit code.
int FollowPort(const std::string& name, bool parallel, const CONNECTION_SLOT* slot,
               const std::atomic<std::int64_t>& inputRead) {
    bool inputEnded = false;
    double endedAt = 0, lastData = 0;
    for (;;) {
        if (platform::InterruptRequested())
            return Interrupted(name, slot, inputRead.load(), inputEnded);
        if (auto event = Window().Next(std::chrono::milliseconds(kInputSliceMs))) {
            if (event->message == WM_LINK_DATA) {
                WriteOut(event->data);
                lastData = SteadySeconds();
                if (std::ferror(stdout))
                    return kExitFailed;  // what the port sends can no longer be shown
            } else if (event->message == WM_LINK_ERROR) {
                return PortFailed(name, parallel, event->failure);
            } else if (event->message == WM_LINK_DONE) {
                inputEnded = true;
                endedAt = SteadySeconds();
            }
        }
        const double now = SteadySeconds();
        if (inputEnded && (now - std::max(endedAt, lastData) >= kQuietAfterEnd ||
                           now - endedAt >= kMaxLingerAfterEnd))
            return kExitOk;
    }
}

// Opens the port; null when that failed (said on stderr, with *code the exit code).
CONNECTION_SLOT* OpenPort(CConnectionManager& manager, const std::string& name, bool parallel,
                          const platform::SerialSettings* settings, int* code) {
    CONNECTION_REQUEST request;
    request.nType = parallel ? CONN_PARALLEL : CONN_SERIAL;
    request.strPort = name;
    request.pDcb = settings;
    request.nMode = 0;  // no channel handshake on a parallel port
    request.nIdleTimeout = kSerialWriteLimitS;
    request.hWndNotify = &Window();
    CONNECTION_SLOT* slot = manager.OpenConnection(request);
    if (slot)
        return slot;
    const LINK_ERROR failure = TakeOpenError();
    *code = ExitCodeFor(failure.kind);
    PrintError(PortLabel(name) + ": " + failure.text,
               *code == kExitUsage
                   ? "The ports are named COM1:, COM2:, LPT1: and LPT2:, exactly so. Run "
                     "'pellmar-cli port --help' for the usage."
                   : "Check that the port exists (PELLMAR_COM1 and its siblings name its "
                     "device), that no other program uses it and that you may open it.");
    return nullptr;
}

}  // namespace

int RunPort(const Args& args) {
    std::string error;
    auto parsed = ParseArgs(args,
                            {{"baud", true, false},
                             {"parity", true, false},
                             {"data", true, false},
                             {"stop", true, false},
                             kStallTimeoutOption},
                            &error);
    if (!parsed)
        return UsageError("port", error);
    if (parsed->help)
        return PrintVerbHelp("port");
    if (parsed->positional.size() != 1)
        return UsageError("port", "give one port: COM1:, COM2:, LPT1: or LPT2:");
    const std::string name = parsed->positional.front();
    const bool parallel = IsParallelName(name);
    const bool anySetting =
        parsed->Has("baud") || parsed->Has("parity") || parsed->Has("data") || parsed->Has("stop");
    if (parallel && anySetting)
        return UsageError("port", "line settings apply to COM ports only");
    platform::SerialSettings settings;
    if (!LineSettings(*parsed, &settings, &error))
        return UsageError("port", error);

    MANAGER_OPTIONS options;
    if (!ApplyStallTimeout(*parsed, &options, &error))
        return UsageError("port", error);

    platform::CatchInterrupt();
    platform::SetBinaryStandardStreams();
    auto manager = StartModule({}, false, options);
    int result = kExitOk;
    CONNECTION_SLOT* slot =
        OpenPort(*manager, name, parallel, anySetting ? &settings : nullptr, &result);
    if (!slot)
        return result;
    auto inputRead = std::make_shared<std::atomic<std::int64_t>>(0);
    if (manager->StartTransfer(slot, std::make_unique<StdinSource>(inputRead)))
        result = FollowPort(name, parallel, slot, *inputRead);
    else
        result = PortFailed(name, parallel, TakeOpenError());
    StopModule(*manager);
    // What the port sent last is written out, unless the user stopped the run (a reader that
    // takes nothing must not hold it up): then it is counted.
    long long notWritten = 0;
    Window().Drain([&](const LinkEvent& event) {
        if (event.message != WM_LINK_DATA)
            return;
        if (platform::InterruptRequested())
            notWritten += static_cast<long long>(event.data.size());
        else
            WriteOut(event.data);
    });
    if (notWritten != 0)
        std::fprintf(stderr, "%s: %lld bytes that %s sent were not written out.\n", kProgramName,
                     notWritten, PortLabel(name).c_str());
    return result;
}

}  // namespace cli
